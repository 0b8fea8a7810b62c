/*
 * Tells the rest of the program its own path, name, version, descriptions and desktop names. The
 * only state is the path TakeLauncherPath stores; ProgramPath and ProgramName read it, so it has
 * to be taken before they are called.
 */
#include "platform/ProgramInfo.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace ProgramInfo {

namespace {

QString& LauncherPath()
{
    static QString path;
    return path;
}

} // namespace

void TakeLauncherPath(const char* variable)
{
    LauncherPath() = qEnvironmentVariable(variable);
    // The value is already copied into a QString, so removing the variable does not lose it.
    qunsetenv(variable);
}

QString ProgramPath()
{
    const QString& launcher = LauncherPath();
    return launcher.isEmpty() ? QCoreApplication::applicationFilePath() : launcher;
}

QString ProgramName()
{
    const QString path = ProgramPath();
    if (path.isEmpty())
        return QStringLiteral("mirobu");
    // Cuts only the last extension: "mirobu.test.bin" gives "mirobu.test".
    return QFileInfo(path).completeBaseName();
}

void NameTheApplication()
{
    QCoreApplication::setApplicationName(QStringLiteral("Mirobu"));
    QCoreApplication::setApplicationVersion(QStringLiteral(MIROBU_VERSION));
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
