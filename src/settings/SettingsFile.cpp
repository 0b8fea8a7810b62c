#include "settings/SettingsFile.h"

#include "platform/ProgramInfo.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <ctime>
#include <limits>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr QFileDevice::Permissions OwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Each reason a save fails for is told once, for every store of the run: every later write would
// fail the same way. A save that succeeds lets the next failure be told again.
QSet<QString>& FailuresTold()
{
    static QSet<QString> told;
    return told;
}

QByteArray Native(const QString& path) { return QFile::encodeName(path); }

// Why the file at the path must not be read or written, if it must not: only a regular file is,
// reached through a link or not, and a link is followed for writing only to the user's own file.
// A missing file is created. Opening a named pipe or a device would wait for whoever writes to
// it, or read what is no settings file.
std::optional<QString> Refusal(const QString& path, bool writing)
{
    struct stat entry
    {};
    if (::lstat(Native(path).constData(), &entry) != 0)
        return std::nullopt;
    if (S_ISLNK(entry.st_mode)) {
        struct stat target
        {};
        if (::stat(Native(path).constData(), &target) != 0)
            return QStringLiteral("リンク先がありません");
        if (writing && (!S_ISREG(target.st_mode) || target.st_uid != ::geteuid()))
            return QStringLiteral("リンク先がユーザーのファイルではありません");
        if (!S_ISREG(target.st_mode))
            return QStringLiteral("リンク先がファイルではありません");
        return std::nullopt;
    }
    if (!S_ISREG(entry.st_mode))
        return QStringLiteral("ファイルではありません");
    return std::nullopt;
}

// Narrows the permissions of the settings file to its owner, only when it is the user's own
// regular file (reached through a link or not): nothing else ever has its mode changed.
void NarrowPermissions(const QString& path)
{
    const int fd = ::open(Native(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat info
    {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & 07777) != 0600)
        ::fchmod(fd, 0600);
    ::close(fd);
}

std::optional<qint64> ParseNumber(const QVariant& stored)
{
    if (stored.typeId() == QMetaType::Bool)
        return stored.toBool() ? -1 : 0;
    bool ok = false;
    const qint64 n = stored.toString().trimmed().toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return n;
}

// Whether the file is text in a wide encoding: its mark, or the zero bytes that such text has
// between the ASCII letters of every key. A UTF-8 file never holds a zero byte.
bool WideText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray start = file.read(4096);
    return start.startsWith("\xff\xfe") || start.startsWith("\xfe\xff") || start.contains('\0');
}

// What a save killed half-way leaves beside the file: the INI writer saves through a temporary
// file named after it with six letters or digits added ("mirobu.ini.a1B2c3"), and renames it
// over the file once written. Those left by an earlier run go, and nothing else: only the
// user's own regular files of that name, older than now, and only while no save holds the
// writer's lock, which it takes for every save.
void RemoveLeftoverSaves(const QString& path)
{
    const QFileInfo file(path);
    QDir folder = file.absoluteDir();
    const QStringList leftovers = folder.entryList({file.fileName() + QStringLiteral(".??????")},
                                                   QDir::Files | QDir::Hidden | QDir::System);
    if (leftovers.isEmpty())
        return;
    QLockFile saving(path + QStringLiteral(".lock"));
    if (!saving.tryLock(0))
        return; // a save runs now; what is there may be its file
    const QRegularExpression shape(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(file.fileName()) + QStringLiteral("\\.[A-Za-z0-9]{6}")));
    const time_t now = ::time(nullptr);
    for (const QString& name : leftovers) {
        if (!shape.match(name).hasMatch())
            continue;
        const QString leftover = folder.filePath(name);
        struct stat info
        {};
        if (::lstat(Native(leftover).constData(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::geteuid() || info.st_mtime >= now)
            continue;
        ::unlink(Native(leftover).constData());
    }
}

} // namespace

SettingsFile::SettingsFile(QObject* parent) : QObject(parent) {}

SettingsFile::~SettingsFile() = default;

void SettingsFile::SetAppName(const QString& name)
{
    Trace(QStringLiteral("SetAppName"), name);
    if (name == m_appName)
        return;
    m_appName = name;
    m_settings.reset();
}

qint32 SettingsFile::GetValue(const QString& key, qint32 defaultValue)
{
    const auto n = ParseNumber(Read(key));
    if (!n)
        return defaultValue;
    return qint32(std::clamp<qint64>(*n, std::numeric_limits<qint32>::min(),
                                     std::numeric_limits<qint32>::max()));
}

bool SettingsFile::GetValue(const QString& key, bool defaultValue)
{
    const QVariant stored = Read(key);
    if (const auto n = ParseNumber(stored))
        return *n != 0;
    const QString text = stored.toString().trimmed();
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;
    return defaultValue;
}

QString SettingsFile::GetValue(const QString& key, const QString& defaultValue)
{
    const QVariant stored = Read(key);
    if (!stored.isValid())
        return defaultValue;
    // An unquoted value with commas, as a hand-edited file may hold, reads as a list.
    if (stored.typeId() == QMetaType::QStringList)
        return stored.toStringList().join(QLatin1String(", "));
    return stored.toString();
}

void SettingsFile::SetValue(const QString& key, qint32 value)
{
    Write(key, QString::number(value));
}

void SettingsFile::SetValue(const QString& key, bool value)
{
    Write(key, QString::number(value ? -1 : 0));
}

void SettingsFile::SetValue(const QString& key, const QString& value) { Write(key, value); }

void SettingsFile::DeleteValue(const QString& key)
{
    Trace(QStringLiteral("DeleteValue"), key);
    if (m_readOnly) {
        m_unsaved = true;
        return;
    }
    QSettings& settings = Settings();
    settings.beginGroup(m_section);
    const bool present = settings.contains(key);
    settings.remove(key);
    settings.endGroup();
    if (present)
        Sync();
}

void SettingsFile::SetFilePath(const QString& path)
{
    m_filePath = path;
    m_settings.reset();
}

QString SettingsFile::FilePath() const
{
    if (!m_filePath.isEmpty())
        return m_filePath;
    const QString name = m_appName.isEmpty() ? ProgramInfo::ProgramName() : m_appName;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + u'/' + name +
           u'/' + name + QStringLiteral(".ini");
}

QSettings& SettingsFile::Settings()
{
    if (!m_settings) {
        const QString path = FilePath();
        if (!m_readOnly)
            QDir().mkpath(QFileInfo(path).absolutePath());
        m_notRead.clear();
        // A read-only store never opens what is not a regular file: a named pipe would hold it.
        m_refusal = m_readOnly ? Refusal(path, false) : std::nullopt;
        if (!m_refusal)
            m_refusal = SetAsideIfTooLarge(path);
        if (m_refusal && m_readOnly)
            m_notRead = *m_refusal;
        if (!m_refusal && !m_readOnly)
            m_refusal = Refusal(path, true);
        const bool wide = m_readOnly && !m_refusal && WideText(path);
        if (wide) {
            m_notRead = QStringLiteral("UTF-16 か UTF-32 で書かれています");
            m_refusal = m_notRead;
        }
        if (m_refusal) {
            // What can be read is read; every change stays in a private copy, and the path is
            // never written.
            m_detached = std::make_unique<QTemporaryDir>();
            const QString copy = m_detached->path() + QStringLiteral("/settings.ini");
            struct stat info
            {};
            if (!wide && ::stat(Native(path).constData(), &info) == 0 && S_ISREG(info.st_mode) &&
                info.st_size <= MaxFileSize)
                QFile::copy(path, copy);
            m_settings = std::make_unique<QSettings>(copy, QSettings::IniFormat);
        } else {
            // Created for its owner alone before anything is written to it; later writes
            // replace the file through a temporary one and keep these permissions.
            if (!m_readOnly)
                RemoveLeftoverSaves(path);
            QFile file(path);
            if (!m_readOnly && !file.exists())
                file.open(QIODevice::WriteOnly | QIODevice::NewOnly, OwnerOnly);
            m_settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
        }
    }
    return *m_settings;
}

std::optional<QString> SettingsFile::SetAsideIfTooLarge(const QString& path)
{
    struct stat info
    {};
    if (::stat(Native(path).constData(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size <= MaxFileSize)
        return std::nullopt;
    // Parsing it would stall every start, and every write would rewrite all of it. It is kept,
    // under a name of its own, for whoever wants to look into it; a read-only store leaves it
    // where it is and reads nothing.
    const QString size = QString::number(info.st_size / (1024 * 1024));
    if (m_readOnly)
        return QStringLiteral("大きすぎます: %1 MB").arg(size);
    QString aside = path + QStringLiteral(".too-large");
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n)
        aside = path + QStringLiteral(".too-large-") + QString::number(n);
    if (::rename(Native(path).constData(), Native(aside).constData()) != 0) {
        Tell(QStringLiteral("設定ファイルが大きすぎる(%1 MB)ため読み込みませんでした。\r\n%2")
                 .arg(size, path));
        return QStringLiteral("大きすぎる設定ファイルを移せません");
    }
    Tell(QStringLiteral(
             "設定ファイルが大きすぎる(%1 MB)ため読み込まず、次の名前で残しました。\r\n%2")
             .arg(size, aside));
    return std::nullopt;
}

QString SettingsFile::NotRead()
{
    Settings();
    return m_notRead;
}

void SettingsFile::ReportFailedSave(const QString& why)
{
    if (FailuresTold().contains(why))
        return;
    FailuresTold().insert(why);
    Tell(QStringLiteral("設定を保存できませんでした(%1)。\r\n%2").arg(why, FilePath()));
}

QVariant SettingsFile::Read(const QString& key)
{
    Trace(QStringLiteral("GetValue"), key);
    QSettings& settings = Settings();
    settings.beginGroup(m_section);
    QVariant value = settings.value(key);
    settings.endGroup();
    return value;
}

void SettingsFile::Write(const QString& key, const QVariant& value)
{
    Trace(QStringLiteral("SetValue"), key);
    if (m_readOnly) {
        m_unsaved = true;
        return;
    }
    QSettings& settings = Settings();
    settings.beginGroup(m_section);
    settings.setValue(key, value);
    settings.endGroup();
    Sync();
}

SettingsFile::Batch::~Batch()
{
    if (--m_store.m_batchDepth == 0 && m_store.m_dirty)
        m_store.Sync();
}

void SettingsFile::Sync()
{
    // Every change goes to disk at once (or at the end of its batch): a program killed later
    // loses nothing it has stored. The settings file is replaced atomically, so a kill during the
    // write loses nothing either.
    if (m_batchDepth > 0) {
        m_dirty = true;
        return;
    }
    m_dirty = false;
    m_unsaved = true;
    if (m_refusal) {
        ReportFailedSave(*m_refusal);
        return;
    }
    m_settings->sync();
    ++m_writes;
    if (m_settings->status() != QSettings::NoError) {
        ReportFailedSave(QStringLiteral("書き込めません"));
        return;
    }
    m_unsaved = false;
    FailuresTold().clear();
    NarrowPermissions(m_settings->fileName());
}

void SettingsFile::Tell(const QString& text) { qWarning().noquote() << text; }

void SettingsFile::Trace(const QString& operation, const QString& key)
{
    if (m_tracer && m_untraced == 0)
        m_tracer(key.isEmpty() ? operation : operation + u' ' + key);
}
