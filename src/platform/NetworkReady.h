#pragma once

#include <QNetworkInformation>
#include <QObject>
#include <QTimer>

#include <functional>

// Holds a job back until the network is up, for at most a while: the check at login would
// otherwise run before the desktop has brought the connection up, and fail for every account.
// Where the platform cannot tell (no backend, or it does not know), nothing waits.
class NetworkReady : public QObject
{
    Q_OBJECT

public:
    using Reachability = QNetworkInformation::Reachability;
    static constexpr int DefaultWaitMs = 30000;

    // Asks the platform's network information.
    explicit NetworkReady(QObject* parent = nullptr);
    // A seam for tests: starts from `reachability`, and hears of changes only through
    // ReachabilityChanged.
    explicit NetworkReady(Reachability reachability, QObject* parent = nullptr);

    void SetWait(int ms) { m_limit.setInterval(ms); }
    bool IsWaiting() const { return bool(m_ready); }
    // Runs `ready` at once when the network is up or nobody can tell, else once it comes up or
    // the wait has passed, whichever is first. A second call replaces a waiting job.
    void WhenReady(std::function<void()> ready);
    void ReachabilityChanged(Reachability reachability);

Q_SIGNALS:
    // The job has been held back, or has been let go.
    void WaitingChanged(bool waiting);

private:
    static bool IsUp(Reachability reachability);
    void Release();

    Reachability m_reachability = Reachability::Unknown;
    QTimer m_limit;
    std::function<void()> m_ready;
};
