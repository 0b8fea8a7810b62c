#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// A notification service on a test's bus, on a connection of its own: it records every Notify
// call, answers with ids of its own counting, and can send the signal of a clicked action.
class NotificationServer : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Call
    {
        QString appName;
        uint replacesId = 0;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout = 0;
        uint id = 0; // the id answered
    };

    // Registers the service on a new connection to the bus at the address.
    NotificationServer(const QString& address, const QStringList& capabilities);
    ~NotificationServer() override;

    bool IsRegistered() const { return m_registered; }
    const QList<Call>& Calls() const { return m_calls; }
    int CapabilityRequests() const { return m_capabilityRequests; }
    void InvokeAction(uint id, const QString& key);
    // The notification went (reason 2: the user dismissed it), as the service tells its clients.
    void Close(uint id, uint reason = 2);

public Q_SLOTS:
    QStringList GetCapabilities();
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int expireTimeout);
    void CloseNotification(uint id);

Q_SIGNALS:
    void Notified();

private:
    QString m_name;
    QDBusConnection m_bus;
    QStringList m_capabilities;
    QList<Call> m_calls;
    int m_capabilityRequests = 0;
    uint m_lastId = 0;
    bool m_registered = false;
};
