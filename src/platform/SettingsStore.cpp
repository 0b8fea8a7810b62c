#include "platform/SettingsStore.h"

#include "platform/ProgramInfo.h"
#include "platform/Twips.h"

#include <QDir>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QWidget>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace {

constexpr QFileDevice::Permissions OwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const QString LeftKey = QStringLiteral("Left");
const QString TopKey = QStringLiteral("Top");
const QString WidthKey = QStringLiteral("Width");
const QString HeightKey = QStringLiteral("Height");
const QString ShownKey = QStringLiteral("Shown");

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
        if (!m_readOnly) {
            QDir().mkpath(QFileInfo(path).absolutePath());
            // Created for its owner alone before anything is written to it; later writes
            // replace the file through a temporary one and keep these permissions.
            QFile file(path);
            if (!file.exists())
                file.open(QIODevice::WriteOnly | QIODevice::NewOnly, OwnerOnly);
        }
        m_settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    }
    return *m_settings;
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
    m_settings->sync();
    QFile file(m_settings->fileName());
    if (file.exists() && file.permissions() != OwnerOnly)
        file.setPermissions(OwnerOnly);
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
    const QPoint place(Twips::ToPixelsX(left, m_form), Twips::ToPixelsY(top, m_form));
    // A place on a screen that is no longer attached would put the window out of reach.
    if (QGuiApplication::screenAt(place + QPoint(20, 20)))
        m_form->move(place);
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
}
