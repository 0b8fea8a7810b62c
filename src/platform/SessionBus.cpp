#include "platform/SessionBus.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

namespace SessionBus {

void PreventAutolaunch()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return;
    // A login session's user bus listens at this known place, where the libraries look before
    // they launch anything.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    struct stat bus
    {};
    if (!runtime.isEmpty() &&
        ::stat(QFile::encodeName(runtime + QStringLiteral("/bus")).constData(), &bus) == 0 &&
        S_ISSOCK(bus.st_mode) && bus.st_uid == ::geteuid())
        return;
    // A transport that no D-Bus library knows: connecting fails at once, with nothing launched.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
}

} // namespace SessionBus
