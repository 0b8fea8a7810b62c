/*
 * Turns two sources, the login manager's sleep signal and Qt's reachability changes, into the one
 * signal Woke. The constructors subscribe, and the event loop then drives the handlers. The last
 * reachability is kept so that a change can be judged against the state before it.
 */
#include "platform/WakeSignals.h"

WakeSignals::WakeSignals(QObject* parent) : QObject(parent)
{
    Listen(QDBusConnection::systemBus());
    if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        QNetworkInformation* network = QNetworkInformation::instance();
        // Taken before any change arrives, so a start while offline followed by coming online
        // counts as a return.
        m_reachability = network->reachability();
        connect(network, &QNetworkInformation::reachabilityChanged, this,
                &WakeSignals::ReachabilityChanged);
    }
}

WakeSignals::WakeSignals(const QDBusConnection& systemBus, QObject* parent) : QObject(parent)
{
    Listen(systemBus);
}

void WakeSignals::Listen(QDBusConnection bus)
{
    if (!bus.isConnected())
        return;
    bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                this, SLOT(OnPrepareForSleep(bool)));
}

void WakeSignals::OnPrepareForSleep(bool sleeping)
{
    if (!sleeping)
        Q_EMIT Woke();
}

void WakeSignals::ReachabilityChanged(QNetworkInformation::Reachability reachability)
{
    using R = QNetworkInformation::Reachability;
    // Unknown before online is the backend finding its feet at start, not a return; a check then
    // would only repeat the first one.
    const bool wasOffline = m_reachability == R::Disconnected || m_reachability == R::Local ||
                            m_reachability == R::Site;
    // Stored on every change, after wasOffline is read from the old value: Disconnected, Local,
    // Online wakes once, at the last step.
    m_reachability = reachability;
    if (wasOffline && reachability == R::Online)
        Q_EMIT Woke();
}
