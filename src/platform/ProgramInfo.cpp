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
    return QStringLiteral("POP3サーバーに届いているメールを通知領域から知らせます。");
}

} // namespace ProgramInfo
