#pragma once

#include <QDBusConnection>
#include <QNetworkInformation>
#include <QObject>

// Tells when a check should not wait for the next tick: the machine has woken from sleep (the
// login manager's PrepareForSleep(false) on the system bus), or the network has come back (the
// reachability Qt reports turning online). Where neither source exists, nothing is ever told.
class WakeSignals : public QObject
{
    Q_OBJECT

public:
    // Listens on the system bus and to the network information of the platform.
    explicit WakeSignals(QObject* parent = nullptr);
    // A seam for tests: the bus the login manager speaks on (a private one); the network's
    // changes are handed in through ReachabilityChanged.
    explicit WakeSignals(const QDBusConnection& systemBus, QObject* parent = nullptr);

    // A change of the network's reachability; only a return from a known offline state wakes.
    void ReachabilityChanged(QNetworkInformation::Reachability reachability);

Q_SIGNALS:
    void Woke();

private Q_SLOTS:
    // QtDBus delivers bus signals only to slots it finds by name.
    void OnPrepareForSleep(bool sleeping);

private:
    void Listen(QDBusConnection bus);

    QNetworkInformation::Reachability m_reachability = QNetworkInformation::Reachability::Unknown;
};
