/*
 * Holds at most one job, and m_ready being filled is itself the waiting state. A held job is let
 * go by a reachability change or by the m_limit timeout, both through Release. WaitingChanged is
 * sent only when that state flips.
 */
#include "platform/NetworkReady.h"

#include <utility>

// Delegates first, so the timer is ready even when no backend loads; Unknown then stays, and
// nothing waits.
NetworkReady::NetworkReady(QObject* parent) : NetworkReady(Reachability::Unknown, parent)
{
    if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
        return;
    QNetworkInformation* network = QNetworkInformation::instance();
    m_reachability = network->reachability();
    connect(network, &QNetworkInformation::reachabilityChanged, this,
            &NetworkReady::ReachabilityChanged);
}

NetworkReady::NetworkReady(Reachability reachability, QObject* parent)
    : QObject(parent), m_reachability(reachability)
{
    m_limit.setSingleShot(true);
    m_limit.setInterval(DefaultWaitMs);
    connect(&m_limit, &QTimer::timeout, this, &NetworkReady::Release);
}

bool NetworkReady::IsUp(Reachability reachability)
{
    // Only a known lack of the way out waits: a mail server is rarely on the local network alone,
    // and Unknown is a backend that cannot tell.
    return reachability != Reachability::Disconnected && reachability != Reachability::Local &&
           reachability != Reachability::Site;
}

void NetworkReady::WhenReady(std::function<void()> ready)
{
    if (IsUp(m_reachability)) {
        const bool wasWaiting = IsWaiting();
        m_ready = nullptr;
        m_limit.stop();
        if (wasWaiting)
            Q_EMIT WaitingChanged(false);
        ready();
        return;
    }
    const bool wasWaiting = IsWaiting();
    m_ready = std::move(ready);
    // Restarts the full wait: a job replaced 20 s into a 30 s wait gives the new one until 50 s.
    m_limit.start();
    if (!wasWaiting)
        Q_EMIT WaitingChanged(true);
}

void NetworkReady::ReachabilityChanged(Reachability reachability)
{
    m_reachability = reachability;
    if (IsWaiting() && IsUp(reachability))
        Release();
}

void NetworkReady::Release()
{
    m_limit.stop();
    // Emptied before the signal and the call, so listeners see no waiting and the job may itself
    // call WhenReady.
    std::function<void()> ready = std::exchange(m_ready, nullptr);
    if (!ready)
        return;
    Q_EMIT WaitingChanged(false);
    ready();
}
