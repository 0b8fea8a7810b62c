/*
 * Plays the desktop notification service over D-Bus for a test. Incoming calls reach the exported
 * slots, which record them and answer; the test reads the records and sends the service's signals
 * back over the same connection.
 */
#include "support/NotificationServer.h"

#include <QDBusMessage>

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");

// Qt looks connections up by name, so a repeated name would share one connection between two
// servers, and the first destructor would close it for both.
QString NextName()
{
    static int count = 0;
    return QStringLiteral("test-notification-server-%1").arg(++count);
}

} // namespace

NotificationServer::NotificationServer(const QString& address, const QStringList& capabilities)
    : m_name(NextName()), m_bus(QDBusConnection::connectToBus(address, m_name)),
      m_capabilities(capabilities)
{
    // The object goes first, so that a client that sees the service name finds something behind
    // it. A failed step skips the rest.
    m_registered = m_bus.isConnected() &&
                   m_bus.registerObject(Path, this, QDBusConnection::ExportAllSlots) &&
                   m_bus.registerService(Service);
}

NotificationServer::~NotificationServer()
{
    m_bus.unregisterService(Service);
    m_bus.unregisterObject(Path);
    QDBusConnection::disconnectFromBus(m_name);
}

QStringList NotificationServer::GetCapabilities()
{
    ++m_capabilityRequests;
    return m_capabilities;
}

uint NotificationServer::Notify(const QString& appName, uint replacesId, const QString& appIcon,
                                const QString& summary, const QString& body,
                                const QStringList& actions, const QVariantMap& hints,
                                int expireTimeout)
{
    // As a real service does: a known id is replaced, anything else gets a new one.
    const uint id = replacesId != 0 && replacesId <= m_lastId ? replacesId : ++m_lastId;
    // Recorded before the signal, so that a slot on Notified finds this call last in Calls().
    m_calls.append(
        {appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout, id});
    Q_EMIT Notified();
    return id;
}

// Reason 3 means closed by a call to CloseNotification.
void NotificationServer::CloseNotification(uint id) { Close(id, 3); }

void NotificationServer::Close(uint id, uint reason)
{
    QDBusMessage signal =
        QDBusMessage::createSignal(Path, Service, QStringLiteral("NotificationClosed"));
    signal << id << reason;
    m_bus.send(signal);
}

void NotificationServer::InvokeAction(uint id, const QString& key)
{
    QDBusMessage signal =
        QDBusMessage::createSignal(Path, Service, QStringLiteral("ActionInvoked"));
    signal << id << key;
    m_bus.send(signal);
}
