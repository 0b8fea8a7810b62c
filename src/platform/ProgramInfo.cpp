#include "platform/ProgramInfo.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace ProgramInfo {

QString ProgramName()
{
    const QString path = QCoreApplication::applicationFilePath();
    if (path.isEmpty())
        return QStringLiteral("mirobu");
    return QFileInfo(path).completeBaseName();
}

QString Description()
{
    return QStringLiteral("POP3・IMAPサーバーに届いているメールを通知領域から知らせます。");
}

QString EnglishDescription()
{
    return QStringLiteral(
        "Tells you from the notification area what mail waits on your POP3 and IMAP servers");
}

QString DesktopId() { return QStringLiteral("jp.mirobu.Mirobu"); }

QString IconName() { return QStringLiteral("mirobu"); }

} // namespace ProgramInfo
