#include "platform/SettingsStore.h"

#include "platform/MessageDialogs.h"
#include "platform/ProgramInfo.h"
#include "platform/Twips.h"

#include <QDir>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWidget>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr QFileDevice::Permissions OwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const QString LeftKey = SettingsKeys::Left;
const QString TopKey = SettingsKeys::Top;
const QString WidthKey = SettingsKeys::Width;
const QString HeightKey = SettingsKeys::Height;
const QString ShownKey = SettingsKeys::Shown;

// Each reason a save fails for is told once, for every store of the run: every later write would
// fail the same way. A save that succeeds lets the next failure be told again.
QSet<QString>& FailuresTold()
{
    static QSet<QString> told;
    return told;
}

QByteArray Native(const QString& path) { return QFile::encodeName(path); }

// Why the file at the path must not be written, if it must not. A missing file is created; the
// user's own regular file is replaced through a temporary one; a link is followed only to the
// user's own regular file.
std::optional<QString> WriteRefusal(const QString& path)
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
        if (!S_ISREG(target.st_mode) || target.st_uid != ::geteuid())
            return QStringLiteral("リンク先がユーザーのファイルではありません");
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

} // namespace

SettingsStore::SettingsStore(QObject* parent) : QObject(parent) {}

SettingsStore::~SettingsStore() = default;

void SettingsStore::AttachForm(QWidget* form)
{
    Trace(QStringLiteral("AttachForm"));
    if (m_form)
        m_form->removeEventFilter(this);
    m_form = form;
    if (!form)
        return;
    if (!form->objectName().isEmpty())
        m_section = form->objectName();
    form->installEventFilter(this);
}

void SettingsStore::SetAppName(const QString& name)
{
    Trace(QStringLiteral("SetAppName"), name);
    if (name == m_appName)
        return;
    m_appName = name;
    m_settings.reset();
}

void SettingsStore::SetFirstFlag(bool rememberPlace)
{
    Trace(QStringLiteral("SetFirstFlag"), QString::number(rememberPlace));
    m_rememberPlace = rememberPlace;
    if (rememberPlace)
        RestorePlace();
}

void SettingsStore::SetSecondFlag(bool rememberSize)
{
    Trace(QStringLiteral("SetSecondFlag"), QString::number(rememberSize));
    m_rememberSize = rememberSize;
    if (rememberSize)
        RestoreSize();
}

void SettingsStore::SetTwipsValue(qint32 twips)
{
    Trace(QStringLiteral("SetTwipsValue"), QString::number(twips));
    m_minimumHeightTwips = qMax(0, twips);
}

void SettingsStore::SetShown(bool shown)
{
    Trace(QStringLiteral("SetShown"), QString::number(shown));
    const Untraced untraced(*this);
    SetValue(ShownKey, shown);
}

qint32 SettingsStore::GetValue(const QString& key, qint32 defaultValue)
{
    const auto n = ParseNumber(Read(key));
    if (!n)
        return defaultValue;
    return qint32(std::clamp<qint64>(*n, std::numeric_limits<qint32>::min(),
                                     std::numeric_limits<qint32>::max()));
}

bool SettingsStore::GetValue(const QString& key, bool defaultValue)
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

QString SettingsStore::GetValue(const QString& key, const QString& defaultValue)
{
    const QVariant stored = Read(key);
    if (!stored.isValid())
        return defaultValue;
    // An unquoted value with commas, as a hand-edited file may hold, reads as a list.
    if (stored.typeId() == QMetaType::QStringList)
        return stored.toStringList().join(QLatin1String(", "));
    return stored.toString();
}

void SettingsStore::SetValue(const QString& key, qint32 value)
{
    Write(key, QString::number(value));
}

void SettingsStore::SetValue(const QString& key, bool value)
{
    Write(key, QString::number(value ? -1 : 0));
}

void SettingsStore::SetValue(const QString& key, const QString& value) { Write(key, value); }

void SettingsStore::DeleteValue(const QString& key)
{
    Trace(QStringLiteral("DeleteValue"), key);
    if (m_readOnly)
        return;
    QSettings& settings = Settings();
    settings.beginGroup(m_section);
    const bool present = settings.contains(key);
    settings.remove(key);
    settings.endGroup();
    if (present)
        Sync();
}

void SettingsStore::SetFilePath(const QString& path)
{
    m_filePath = path;
    m_settings.reset();
}

QString SettingsStore::FilePath() const
{
    if (!m_filePath.isEmpty())
        return m_filePath;
    const QString name = m_appName.isEmpty() ? ProgramInfo::ProgramName() : m_appName;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + u'/' + name +
           u'/' + name + QStringLiteral(".ini");
}

QSettings& SettingsStore::Settings()
{
    if (!m_settings) {
        const QString path = FilePath();
        if (!m_readOnly)
            QDir().mkpath(QFileInfo(path).absolutePath());
        m_refusal = SetAsideIfTooLarge(path);
        if (!m_refusal && !m_readOnly)
            m_refusal = WriteRefusal(path);
        if (m_refusal) {
            // What can be read is read; every change stays in a private copy, and the path is
            // never written.
            m_detached = std::make_unique<QTemporaryDir>();
            const QString copy = m_detached->path() + QStringLiteral("/settings.ini");
            struct stat info
            {};
            if (::stat(Native(path).constData(), &info) == 0 && S_ISREG(info.st_mode) &&
                info.st_size <= MaxFileSize)
                QFile::copy(path, copy);
            m_settings = std::make_unique<QSettings>(copy, QSettings::IniFormat);
        } else {
            // Created for its owner alone before anything is written to it; later writes
            // replace the file through a temporary one and keep these permissions.
            QFile file(path);
            if (!m_readOnly && !file.exists())
                file.open(QIODevice::WriteOnly | QIODevice::NewOnly, OwnerOnly);
            m_settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
        }
    }
    return *m_settings;
}

std::optional<QString> SettingsStore::SetAsideIfTooLarge(const QString& path)
{
    struct stat info
    {};
    if (::stat(Native(path).constData(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size <= MaxFileSize)
        return std::nullopt;
    // Parsing it would stall every start, and every write would rewrite all of it. It is kept,
    // under a name of its own, for whoever wants to look into it; a read-only store leaves it
    // where it is and reads nothing.
    if (m_readOnly)
        return QStringLiteral("設定ファイルが大きすぎます");
    QString aside = path + QStringLiteral(".too-large");
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n)
        aside = path + QStringLiteral(".too-large-") + QString::number(n);
    const QString size = QString::number(info.st_size / (1024 * 1024));
    if (::rename(Native(path).constData(), Native(aside).constData()) != 0) {
        MessageDialogs::Instance().ShowMessage(
            m_form,
            QStringLiteral("設定ファイルが大きすぎる(%1 MB)ため読み込みませんでした。\r\n%2")
                .arg(size, path),
            MessageDialogs::Warning, ProgramInfo::ProgramName());
        return QStringLiteral("大きすぎる設定ファイルを移せません");
    }
    MessageDialogs::Instance().ShowMessage(
        m_form,
        QStringLiteral(
            "設定ファイルが大きすぎる(%1 MB)ため読み込まず、次の名前で残しました。\r\n%2")
            .arg(size, aside),
        MessageDialogs::Warning, ProgramInfo::ProgramName());
    return std::nullopt;
}

void SettingsStore::ReportFailedSave(const QString& why)
{
    if (FailuresTold().contains(why))
        return;
    FailuresTold().insert(why);
    MessageDialogs::Instance().ShowMessage(
        m_form, QStringLiteral("設定を保存できませんでした(%1)。\r\n%2").arg(why, FilePath()),
        MessageDialogs::Warning, ProgramInfo::ProgramName());
}

QVariant SettingsStore::Read(const QString& key)
{
    Trace(QStringLiteral("GetValue"), key);
    QSettings& settings = Settings();
    settings.beginGroup(m_section);
    QVariant value = settings.value(key);
    settings.endGroup();
    return value;
}

void SettingsStore::Write(const QString& key, const QVariant& value)
{
    Trace(QStringLiteral("SetValue"), key);
    if (m_readOnly)
        return;
    QSettings& settings = Settings();
    settings.beginGroup(m_section);
    settings.setValue(key, value);
    settings.endGroup();
    Sync();
}

SettingsStore::Batch::~Batch()
{
    if (--m_store.m_batchDepth == 0 && m_store.m_dirty)
        m_store.Sync();
}

void SettingsStore::Sync()
{
    // Every change goes to disk at once (or at the end of its batch): a program killed later
    // loses nothing it has stored. The settings file is replaced atomically, so a kill during the
    // write loses nothing either.
    if (m_batchDepth > 0) {
        m_dirty = true;
        return;
    }
    m_dirty = false;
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
    FailuresTold().clear();
    NarrowPermissions(m_settings->fileName());
}

void SettingsStore::Trace(const QString& operation, const QString& key)
{
    if (m_tracer && m_untraced == 0)
        m_tracer(key.isEmpty() ? operation : operation + u' ' + key);
}

bool SettingsStore::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_form && event->type() == QEvent::Hide)
        RememberGeometry();
    return QObject::eventFilter(watched, event);
}

void SettingsStore::RememberGeometry()
{
    const Untraced untraced(*this);
    if (!m_form || m_form->isMinimized())
        return;
    // Four keys, one write of the file.
    const Batch batch(*this);
    auto store = [this](const QString& key, int twips) {
        if (GetValue(key, std::numeric_limits<qint32>::min()) != twips)
            SetValue(key, qint32(twips));
    };
    if (m_rememberPlace) {
        const QPoint place = m_form->pos();
        store(LeftKey, int(Twips::FromPixelsX(place.x(), m_form)));
        store(TopKey, int(Twips::FromPixelsY(place.y(), m_form)));
    }
    if (m_rememberSize) {
        store(WidthKey, int(Twips::FromPixelsX(m_form->width(), m_form)));
        store(HeightKey, int(Twips::FromPixelsY(m_form->height(), m_form)));
    }
}

void SettingsStore::RestorePlace()
{
    const Untraced untraced(*this);
    if (!m_form)
        return;
    constexpr qint32 none = std::numeric_limits<qint32>::min();
    const qint32 left = GetValue(LeftKey, none);
    const qint32 top = GetValue(TopKey, none);
    if (left == none || top == none)
        return;
    m_form->move(Twips::ToPixelsX(left, m_form), Twips::ToPixelsY(top, m_form));
    KeepOnScreen();
}

void SettingsStore::RestoreSize()
{
    const Untraced untraced(*this);
    if (!m_form)
        return;
    const qint32 width = GetValue(WidthKey, qint32(0));
    const qint32 height = GetValue(HeightKey, qint32(0));
    if (width <= 0 || height <= 0)
        return;
    m_form->resize(Twips::ToPixelsX(width, m_form),
                   Twips::ToPixelsY(qMax(height, m_minimumHeightTwips), m_form));
    KeepOnScreen();
}

void SettingsStore::KeepOnScreen()
{
    // A place on a screen that is no longer attached, or a size beyond any screen (a window of
    // 32767 pixels square costs gigabytes to paint), would put the window out of reach.
    QScreen* screen = QGuiApplication::screenAt(m_form->geometry().center());
    if (!screen)
        screen = QGuiApplication::screenAt(m_form->pos() + QPoint(20, 20));
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QSize size = m_form->size().boundedTo(area.size());
    if (size != m_form->size())
        m_form->resize(size);
    const int x = std::clamp(m_form->x(), area.left(), area.left() + area.width() - size.width());
    const int y = std::clamp(m_form->y(), area.top(), area.top() + area.height() - size.height());
    if (QPoint(x, y) != m_form->pos())
        m_form->move(x, y);
}
