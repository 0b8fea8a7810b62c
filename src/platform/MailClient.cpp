#include "platform/MailClient.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace {

const QString MailtoHandler = QStringLiteral("x-scheme-handler/mailto");

struct DesktopEntry
{
    QString exec;
    QString name;
    QString icon;
    bool terminal = false;
};

// The string escapes of the desktop entry format (\s, \n, \t, \r, \\).
QString Unescaped(const QString& value)
{
    QString text;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] != u'\\' || i + 1 == value.size()) {
            text += value[i];
            continue;
        }
        const QChar next = value[++i];
        text += next == u's'   ? QChar(u' ')
                : next == u'n' ? QChar(u'\n')
                : next == u't' ? QChar(u'\t')
                : next == u'r' ? QChar(u'\r')
                               : next;
    }
    return text;
}

// The keys of the [Desktop Entry] group that starting the program needs; a name in the user's
// language is not needed for %c.
DesktopEntry ReadEntry(const QString& path)
{
    DesktopEntry entry;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return entry;
    bool inGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine(64 * 1024)).trimmed();
        if (line.startsWith(u'[')) {
            inGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (!inGroup || equals < 0)
            continue;
        const QString key = line.left(equals).trimmed();
        const QString value = Unescaped(line.mid(equals + 1).trimmed());
        if (key == QLatin1String("Exec"))
            entry.exec = value;
        else if (key == QLatin1String("Name"))
            entry.name = value;
        else if (key == QLatin1String("Icon"))
            entry.icon = value;
        else if (key == QLatin1String("Terminal"))
            entry.terminal = value == QLatin1String("true");
    }
    return entry;
}

// The Exec value split as the format quotes it: double quotes around an argument, in which a
// backslash keeps the next character as it is.
QStringList SplitExec(const QString& exec)
{
    QStringList words;
    QString word;
    bool inWord = false;
    bool quoted = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (quoted) {
            if (c == u'\\' && i + 1 < exec.size())
                word += exec[++i];
            else if (c == u'"')
                quoted = false;
            else
                word += c;
        } else if (c == u'"') {
            quoted = true;
            inWord = true;
        } else if (c == u' ' || c == u'\t') {
            if (inWord)
                words.append(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.append(word);
    return words;
}

} // namespace

void MailClient::Open(const QString& command)
{
    if (command.trimmed().isEmpty()) {
        StartDefault();
        return;
    }
    Start(QProcess::splitCommand(command));
}

void MailClient::StartDefault()
{
    auto* query = new QProcess(this);
    query->setProgram(QStringLiteral("xdg-mime"));
    query->setArguments({QStringLiteral("query"), QStringLiteral("default"), MailtoHandler});
    query->setStandardInputFile(QProcess::nullDevice());
    connect(query, &QProcess::errorOccurred, this, [this, query](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return; // a failure after the start ends in finished()
        query->deleteLater();
        Q_EMIT Failed(QStringLiteral("既定のメールソフトを調べられません (xdg-mime: %1)")
                          .arg(query->errorString()));
    });
    connect(query, &QProcess::finished, this, [this, query] {
        query->deleteLater();
        // The answer may name several entries, the preferred first.
        const QString answer = QString::fromUtf8(query->readAllStandardOutput()).trimmed();
        const QString id = answer.section(u';', 0, 0).section(u'\n', 0, 0).trimmed();
        if (id.isEmpty()) {
            Q_EMIT Failed(QStringLiteral("既定のメールソフトが設定されていません"));
            return;
        }
        StartEntry(id);
    });
    query->start();
}

QString MailClient::FindDesktopEntry(const QString& id)
{
    if (id.contains(u'/') || !id.endsWith(QLatin1String(".desktop")))
        return {};
    // An id whose dashes stand for folders ("vendor-mail.desktop" in vendor/mail.desktop).
    QString relative = id;
    for (;;) {
        const QString path = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, relative);
        if (!path.isEmpty())
            return path;
        const qsizetype dash = relative.indexOf(u'-');
        if (dash < 0)
            return {};
        relative[dash] = u'/';
    }
}

void MailClient::StartEntry(const QString& id)
{
    const QString path = FindDesktopEntry(id);
    const DesktopEntry entry = path.isEmpty() ? DesktopEntry{} : ReadEntry(path);
    QStringList arguments = ExecArguments(entry.exec, entry.name, entry.icon, path);
    if (arguments.isEmpty() || arguments.first().isEmpty()) {
        Q_EMIT Failed(QStringLiteral("既定のメールソフト (%1) の起動方法がわかりません").arg(id));
        return;
    }
    // A program for a terminal gets one; Debian names the user's choice of terminal so.
    if (entry.terminal)
        arguments =
            QStringList{QStringLiteral("x-terminal-emulator"), QStringLiteral("-e")} + arguments;
    Start(arguments);
}

QStringList MailClient::ExecArguments(const QString& exec, const QString& name, const QString& icon,
                                      const QString& file)
{
    QStringList arguments;
    for (const QString& word : SplitExec(exec)) {
        // A code that stands for files or addresses stands alone in its argument, and a
        // program given none gets no argument for it.
        static const QStringList dropped = {"%f", "%F", "%u", "%U", "%d",
                                            "%D", "%n", "%N", "%v", "%m"};
        if (dropped.contains(word))
            continue;
        if (word == QLatin1String("%i")) {
            if (!icon.isEmpty())
                arguments << QStringLiteral("--icon") << icon;
            continue;
        }
        QString argument;
        for (qsizetype i = 0; i < word.size(); ++i) {
            if (word[i] != u'%' || i + 1 == word.size()) {
                argument += word[i];
                continue;
            }
            const QChar code = word[++i];
            if (code == u'%')
                argument += u'%';
            else if (code == u'c')
                argument += name;
            else if (code == u'k')
                argument += file;
            // Any other code, inside an argument, stands for nothing here.
        }
        arguments.append(argument);
    }
    return arguments;
}

void MailClient::Start(QStringList arguments)
{
    if (arguments.isEmpty()) {
        Q_EMIT Failed(QStringLiteral("メールソフトのコマンドが空です"));
        return;
    }
    QProcess process;
    process.setProgram(arguments.takeFirst());
    process.setArguments(arguments);
    process.setWorkingDirectory(QDir::homePath());
    process.setStandardInputFile(QProcess::nullDevice());
    if (!process.startDetached()) {
        Q_EMIT Failed(QStringLiteral("メールソフトを起動できません: %1").arg(process.program()));
        return;
    }
    Q_EMIT Started();
}
