#pragma once

#include <QHash>
#include <QObject>
#include <QString>

// Counts what wakes the program's main thread: the events it handles, timer events by the name
// of the timer, and the thread's voluntary context switches (each one a sleep that ended).
class WakeCounter : public QObject
{
public:
    WakeCounter();
    ~WakeCounter() override;

    void Start();
    void Stop();

    double Seconds() const { return m_seconds; }
    double CpuSeconds() const { return m_cpu; }
    qint64 ContextSwitches() const { return m_switches; }
    // Timer events by the object name of the receiver (its class name when it has none).
    const QHash<QString, int>& Timers() const { return m_timers; }
    int OtherEvents() const { return m_other; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool m_running = false;
    double m_startWall = 0;
    double m_startCpu = 0;
    qint64 m_startSwitches = 0;
    double m_seconds = 0;
    double m_cpu = 0;
    qint64 m_switches = 0;
    QHash<QString, int> m_timers;
    int m_other = 0;
};
