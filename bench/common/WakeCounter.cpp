/*
 * Between Start and Stop, an event filter on the application object tallies events while clock and
 * context switch readings taken at both ends become differences.
 */
#include "common/WakeCounter.h"

#include "common/Measure.h"

#include <QCoreApplication>
#include <QEvent>

#include <sys/resource.h>

namespace {

qint64 ThreadSwitches()
{
    // RUSAGE_THREAD covers the calling thread alone, so Start and Stop must run on the same thread
    // for their difference to mean anything.
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

} // namespace

WakeCounter::WakeCounter() { QCoreApplication::instance()->installEventFilter(this); }

WakeCounter::~WakeCounter() { QCoreApplication::instance()->removeEventFilter(this); }

void WakeCounter::Start()
{
    m_timers.clear();
    m_other = 0;
    m_running = true;
    m_startWall = WallSeconds();
    m_startCpu = ProcessCpuSeconds();
    m_startSwitches = ThreadSwitches();
}

void WakeCounter::Stop()
{
    m_running = false;
    m_seconds = WallSeconds() - m_startWall;
    m_cpu = ProcessCpuSeconds() - m_startCpu;
    m_switches = ThreadSwitches() - m_startSwitches;
}

bool WakeCounter::eventFilter(QObject* watched, QEvent* event)
{
    if (m_running) {
        if (event->type() == QEvent::Timer) {
            const QString name = watched->objectName();
            ++m_timers[name.isEmpty() ? QString::fromLatin1(watched->metaObject()->className())
                                      : name];
        } else {
            ++m_other;
        }
    }
    // The base class returns false, so a counted event still reaches its receiver.
    return QObject::eventFilter(watched, event);
}
