#include "platform/SessionBus.h"

#include <QFile>

#include <sys/stat.h>

namespace SessionBus {

QString Address()
{
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty())
        return address;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return {};
    const QString socket = runtime + QStringLiteral("/bus");
    struct stat info
    {};
    if (::stat(QFile::encodeName(socket).constData(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return {};
    return QStringLiteral("unix:path=") + socket;
}

std::optional<QDBusConnection> Connect(const QString& connectionName)
{
    const QString address = Address();
    if (address.isEmpty())
        return std::nullopt;
    // By address rather than QDBusConnection::sessionBus(): without an address, libdbus would
    // start a bus of its own for an X display, which outlives the program.
    QDBusConnection bus = QDBusConnection::connectToBus(address, connectionName);
    if (!bus.isConnected()) {
        QDBusConnection::disconnectFromBus(connectionName);
        return std::nullopt;
    }
    return bus;
}

void PreventAutolaunch()
{
    if (!Address().isEmpty())
        return;
    // A transport that no D-Bus library knows: connecting fails at once, with nothing launched.
    qputenv("DBUS_SESSION_BUS_ADDRESS", NoBusAddress);
}

} // namespace SessionBus
