/*
 * Builds a list of candidate commands and starts them in order until one launches, with the
 * desktop's opener as the last resort.
 */
#include "platform/WebBrowser.h"

#include <QProcess>
#include <QStringList>

namespace WebBrowser {

bool Open(const QUrl& url)
{
    const QString address = url.toString(QUrl::FullyEncoded);
    QList<QStringList> commands;
    for (const QString& entry : qEnvironmentVariable("BROWSER").split(u':', Qt::SkipEmptyParts)) {
        // Split before the address goes in, so nothing in the address can act as a space or quote.
        // An entry of blanks alone yields no words and is skipped, since first() below needs one.
        QStringList command = QProcess::splitCommand(entry);
        if (command.isEmpty())
            continue;
        bool placed = false;
        for (QString& argument : command) {
            if (argument.contains(QLatin1String("%s"))) {
                argument.replace(QLatin1String("%s"), address);
                placed = true;
            }
        }
        if (!placed)
            command.append(address);
        commands.append(command);
    }
    commands.append({QStringLiteral("xdg-open"), address});
    for (const QStringList& command : commands)
        if (QProcess::startDetached(command.first(), command.mid(1)))
            return true;
    return false;
}

} // namespace WebBrowser
