#pragma once

#include <QDBusConnection>
#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

// Notifications on the desktop through the session bus's notification service. One notification
// at a time: each new one replaces the last, so a later call updates what is on screen instead of
// stacking another. Calls never block: without a bus or a service nothing is shown, the failure
// is logged once, and nothing is retried until the next call.
//
// Whether the body is read as markup is a property of the server, so its capabilities are asked of
// the server that then gets the notification (sent to that server's own connection), and asked
// again whenever another server takes the service's name.
class DesktopNotifier : public QObject
{
    Q_OBJECT

public:
    // Reaches the user's session bus when it is first needed.
    explicit DesktopNotifier(QObject* parent = nullptr);
    // A seam for tests: the bus to use (a private one).
    explicit DesktopNotifier(const QDBusConnection& bus, QObject* parent = nullptr);
    ~DesktopNotifier() override;

    // The icon: a name in the icon theme, used when the theme holds it, else the picture itself.
    void SetIcon(const QString& themeName, const QImage& picture);
    // The program's desktop entry, without ".desktop", by which the service may group and
    // badge its notifications.
    void SetDesktopEntry(const QString& id) { m_desktopEntry = id; }
    // The text of the action besides the default one (a click on the notification).
    void SetActionText(const QString& text) { m_actionText = text; }
    // The text of the action that opens the mail program; none is offered without one.
    void SetClientActionText(const QString& text) { m_clientActionText = text; }

    // Shows a notification: the summary, and the body's lines as plain text.
    void Show(const QString& summary, const QStringList& lines);
    // The id the service gave the notification on screen (0: none yet).
    uint NotificationId() const { return m_id; }

Q_SIGNALS:
    // The user clicked the notification or its action: once per notification shown, whatever
    // number of signals the service sends.
    void Activated();
    // The user chose the action that opens the mail program, once per notification shown.
    void ClientChosen();
    // A call has been answered or has failed (for tests; nothing else waits for it).
    void Settled();

private Q_SLOTS:
    // QtDBus delivers bus signals only to slots it finds by name.
    void OnActionInvoked(uint id, const QString& key);
    void OnNotificationClosed(uint id, uint reason);

private:
    bool EnsureBus();
    void WatchServer();
    void ServerChanged();
    void AskCapabilities();
    void SendPending();
    void Failed(const QString& what);
    void ListenToService();

    std::optional<QDBusConnection> m_bus;
    bool m_busLookedUp = false;
    bool m_ownConnection = false;
    QDBusServiceWatcher* m_watcher = nullptr;
    // The server whose capabilities are held: its unique name on the bus, and a count of the
    // changes of the service's owner, by which a reply tells whether it came from the server now
    // in place.
    QString m_server;
    int m_serverChanges = 0;
    std::optional<QStringList> m_capabilities;
    bool m_busy = false; // a call is on its way
    bool m_reported = false;
    bool m_hasPending = false;
    QString m_pendingSummary;
    QStringList m_pendingLines;
    uint m_id = 0;
    // The notification with m_id is on screen and has not been acted on yet.
    bool m_live = false;
    QString m_iconName;
    QImage m_picture;
    QString m_desktopEntry;
    QString m_actionText;
    QString m_clientActionText;
};
