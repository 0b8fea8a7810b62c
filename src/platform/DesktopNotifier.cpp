#include "platform/DesktopNotifier.h"

#include "platform/SessionBus.h"

#include <QDBusArgument>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QStandardPaths>

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");
const QString ConnectionName = QStringLiteral("mirobu-notifications");
const QString DefaultAction = QStringLiteral("default");
const QString ListAction = QStringLiteral("show-list");
const QString ClientAction = QStringLiteral("open-client");

// The picture as the service's raw image hint holds it: width, height, row stride, alpha, bits per
// sample, channels and the RGBA bytes.
QVariant ImageHint(const QImage& picture)
{
    const QImage rgba = picture.convertToFormat(QImage::Format_RGBA8888);
    QDBusArgument image;
    image.beginStructure();
    image << rgba.width() << rgba.height() << int(rgba.bytesPerLine()) << true << 8 << 4
          << QByteArray(reinterpret_cast<const char*>(rgba.constBits()), rgba.sizeInBytes());
    image.endStructure();
    return QVariant::fromValue(image);
}

bool ThemeHasIcon(const QString& name)
{
    return !name.isEmpty() &&
           !QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                   QStringLiteral("icons/hicolor/scalable/apps/") + name +
                                       QStringLiteral(".svg"))
                .isEmpty();
}

} // namespace

DesktopNotifier::DesktopNotifier(QObject* parent) : QObject(parent) {}

DesktopNotifier::DesktopNotifier(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), m_busLookedUp(true)
{
    m_bus = bus;
    ListenToService();
}

void DesktopNotifier::ListenToService()
{
    m_bus->connect(Service, Path, Interface, QStringLiteral("ActionInvoked"), this,
                   SLOT(OnActionInvoked(uint, QString)));
    m_bus->connect(Service, Path, Interface, QStringLiteral("NotificationClosed"), this,
                   SLOT(OnNotificationClosed(uint, uint)));
    WatchServer();
}

DesktopNotifier::~DesktopNotifier()
{
    if (m_ownConnection)
        QDBusConnection::disconnectFromBus(ConnectionName);
}

void DesktopNotifier::SetIcon(const QString& themeName, const QImage& picture)
{
    m_iconName = themeName;
    m_picture = picture;
}

bool DesktopNotifier::EnsureBus()
{
    if (!m_busLookedUp) {
        // Looked up again at each call until found: a session may get its bus after the program.
        m_bus = SessionBus::Connect(ConnectionName);
        if (!m_bus)
            return false;
        m_busLookedUp = true;
        m_ownConnection = true;
        ListenToService();
    }
    return m_bus->isConnected();
}

void DesktopNotifier::WatchServer()
{
    m_watcher =
        new QDBusServiceWatcher(Service, *m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            &DesktopNotifier::ServerChanged);
}

void DesktopNotifier::ServerChanged()
{
    // A server started after the program, or one that replaced another, may read the body
    // otherwise; it also knows nothing of the last one's notification.
    ++m_serverChanges;
    m_capabilities.reset();
    m_server.clear();
    m_id = 0;
}

void DesktopNotifier::Show(const QString& summary, const QStringList& lines)
{
    m_pendingSummary = summary;
    m_pendingLines = lines;
    m_hasPending = true;
    if (!EnsureBus()) {
        m_hasPending = false;
        Failed(QStringLiteral("セッションバスがありません"));
        Q_EMIT Settled();
        return;
    }
    if (m_busy)
        return; // sent when the call on its way is answered
    if (m_capabilities)
        SendPending();
    else
        AskCapabilities();
}

void DesktopNotifier::AskCapabilities()
{
    m_busy = true;
    const QDBusMessage call =
        QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(m_bus->asyncCall(call), this);
    const int changes = m_serverChanges;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, changes] {
        watcher->deleteLater();
        m_busy = false;
        const QDBusPendingReply<QStringList> reply = *watcher;
        if (!reply.isError() && changes != m_serverChanges) {
            // The server changed while it answered: ask the one now in place.
            Show(m_pendingSummary, m_pendingLines);
            return;
        }
        if (reply.isError()) {
            // No service, or one that does not answer: this notification is dropped, and the
            // next one asks again.
            m_hasPending = false;
            Failed(reply.error().message());
            Q_EMIT Settled();
            return;
        }
        m_capabilities = reply.value();
        m_server = watcher->reply().service(); // the unique name of the server that answered
        SendPending();
    });
}

void DesktopNotifier::SendPending()
{
    if (!m_hasPending) {
        Q_EMIT Settled();
        return;
    }
    m_hasPending = false;
    m_busy = true;

    // The body may hold markup where the service reads it, so the values are escaped there.
    const bool markup = m_capabilities->contains(QStringLiteral("body-markup"));
    QStringList lines = m_pendingLines;
    if (markup)
        for (QString& line : lines)
            line = line.toHtmlEscaped();

    QVariantMap hints;
    hints.insert(QStringLiteral("category"), QStringLiteral("email.arrived"));
    if (!m_desktopEntry.isEmpty())
        hints.insert(QStringLiteral("desktop-entry"), m_desktopEntry);
    QString icon;
    if (ThemeHasIcon(m_iconName)) {
        icon = m_iconName;
    } else if (!m_picture.isNull()) {
        hints.insert(QStringLiteral("image-data"), ImageHint(m_picture));
    }
    QStringList actions = {DefaultAction, m_actionText, ListAction, m_actionText};
    if (!m_clientActionText.isEmpty())
        actions << ClientAction << m_clientActionText;

    // To the server whose capabilities were read, not to whichever holds the name by now.
    QDBusMessage call = QDBusMessage::createMethodCall(m_server.isEmpty() ? Service : m_server,
                                                       Path, Interface, QStringLiteral("Notify"));
    call << QStringLiteral("Mirobu") << m_id << icon << m_pendingSummary
         << lines.join(QLatin1Char('\n')) << actions << hints << qint32(-1);
    auto* watcher = new QDBusPendingCallWatcher(m_bus->asyncCall(call), this);
    const int changes = m_serverChanges;
    const QString summary = m_pendingSummary;
    const QStringList plainLines = m_pendingLines;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [=, this] {
        watcher->deleteLater();
        m_busy = false;
        const QDBusPendingReply<uint> reply = *watcher;
        if (changes != m_serverChanges) {
            // The server went while the call was on its way: a failed notice goes to the one
            // now in place (unless a newer one waits), and an id is the old server's.
            if (reply.isError() && !m_hasPending) {
                m_pendingSummary = summary;
                m_pendingLines = plainLines;
                m_hasPending = true;
            }
        } else if (reply.isError()) {
            m_capabilities.reset(); // a service that comes back may be another one
            m_server.clear();
            Failed(reply.error().message());
        } else {
            m_id = reply.value();
            m_live = m_id != 0;
            m_reported = false; // a later failure is news again
        }
        if (m_hasPending)
            Show(m_pendingSummary, m_pendingLines);
        else
            Q_EMIT Settled();
    });
}

void DesktopNotifier::Failed(const QString& what)
{
    if (m_reported)
        return;
    m_reported = true;
    qWarning("デスクトップ通知を表示できません: %s", qUtf8Printable(what));
}

void DesktopNotifier::OnActionInvoked(uint id, const QString& key)
{
    // A service that repeats the signal (a buggy or hostile one: thousands for one click) gets
    // one activation; other programs' notifications and closed ones get none.
    if (!m_live || id != m_id ||
        (key != DefaultAction && key != ListAction &&
         (key != ClientAction || m_clientActionText.isEmpty())))
        return;
    m_live = false;
    if (key == ClientAction)
        Q_EMIT ClientChosen();
    else
        Q_EMIT Activated();
}

void DesktopNotifier::OnNotificationClosed(uint id, uint)
{
    if (id == m_id)
        m_live = false;
}
