/*
 * Turns starting with the desktop session on and off by writing or removing one desktop entry, and
 * reads that entry back to tell the state. SetEnabled and IsEnabled both take the path from
 * EntryPath, so they work on the same file. The program's path passes through ExecValue, which
 * applies the quoting of the command line and then the escapes of the file format.
 */
#include "platform/Autostart.h"

#include "platform/ProgramInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace Autostart {

namespace {

// An argument with any of these characters goes in double quotes.
bool NeedsQuotes(const QString& argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    for (QChar c : argument)
        if (reserved.contains(c))
            return true;
    // An empty argument needs quotes too, or it would vanish from the command line.
    return argument.isEmpty();
}

// The escapes of a desktop entry's string values.
QString EscapeValue(const QString& text)
{
    QString escaped;
    for (QChar c : text) {
        switch (c.unicode()) {
        case '\\': escaped += QLatin1String("\\\\"); break;
        case '\n': escaped += QLatin1String("\\n"); break;
        case '\t': escaped += QLatin1String("\\t"); break;
        case '\r': escaped += QLatin1String("\\r"); break;
        default: escaped += c;
        }
    }
    return escaped;
}

} // namespace

QString EntryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/") + ProgramInfo::DesktopId() + QStringLiteral(".desktop");
}

// A missing or unreadable entry counts as off. An entry that sets neither key counts as on, since
// its presence is enough.
bool IsEnabled()
{
    QFile entry(EntryPath());
    if (!entry.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    bool inMainGroup = false;
    while (!entry.atEnd()) {
        const QString line = QString::fromUtf8(entry.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            // Keys in other groups, such as those of an action, do not decide the state.
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (!inMainGroup || equals < 0)
            continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if ((key == QLatin1String("Hidden") && value == QLatin1String("true")) ||
            (key == QLatin1String("X-GNOME-Autostart-enabled") && value == QLatin1String("false")))
            return false;
    }
    return true;
}

// Two layers apply, and their order matters: the reader of the entry undoes the string escapes
// first and the quoting after that. A single backslash in the path becomes two inside the quotes
// and four in the file. A path such as /opt/my app/50% becomes "/opt/my app/50%%", with the
// quotes.
QString ExecValue(const QString& program)
{
    QString argument = program;
    if (NeedsQuotes(argument)) {
        QString quoted = QStringLiteral("\"");
        for (QChar c : argument) {
            if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
                quoted += u'\\';
            quoted += c;
        }
        argument = quoted + u'"';
    }
    argument.replace(QLatin1String("%"), QLatin1String("%%")); // % starts a field code
    return EscapeValue(argument);
}

bool SetEnabled(bool enabled, const QString& program)
{
    const QString path = EntryPath();
    // Switching off succeeds when there is no entry to remove.
    if (!enabled)
        return !QFile::exists(path) || QFile::remove(path);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    // The text goes to a temporary file that commit() puts in place, so a failed write leaves an
    // earlier entry as it was. commit() also reports errors from the write before it, whose own
    // result is therefore not checked.
    QSaveFile entry(path);
    if (!entry.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=Mirobu\n"
                                        "Comment=") +
                         ProgramInfo::EnglishDescription() + QStringLiteral("\nComment[ja]=") +
                         ProgramInfo::Description() + QStringLiteral("\nExec=") +
                         ExecValue(program) + QStringLiteral("\nIcon=") + ProgramInfo::IconName() +
                         QStringLiteral("\nTerminal=false\n"
                                        "StartupNotify=false\n"
                                        "X-GNOME-Autostart-enabled=true\n");
    entry.write(text.toUtf8());
    return entry.commit();
}

} // namespace Autostart
