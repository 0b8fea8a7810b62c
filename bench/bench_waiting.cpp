// What the program costs while it waits: a reply wait against a server that says nothing, and
// the idle time between passes with the tray refresh and the check timer running.
#include "common/BenchEnvironment.h"
#include "common/OurProgram.h"
#include "common/ProcStatus.h"
#include "common/SilentServer.h"
#include "common/Table.h"
#include "common/WakeCounter.h"
#include "support/MailboxServer.h"
#include "support/MessageFactory.h"
#include "ui/frmMail.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

const QString EndTimer = QStringLiteral("benchmarkEnd");

// Runs the event loop for a while, so that what a new window posts to itself once (polish,
// layout and the item views' delayed layout) is over before anything is counted.
void Settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

QString Percent(double part, double whole) { return Table::Number(100 * part / whole, 3); }

// "timIcon 2.00/s, timTimeOut once", busiest first: a rate for a timer that fired at least
// every other second, a count for the others. The benchmark's own timer is left out.
QString TimerRates(const WakeCounter& counter)
{
    QList<std::pair<QString, int>> timers;
    for (auto it = counter.Timers().cbegin(); it != counter.Timers().cend(); ++it)
        if (it.key() != EndTimer)
            timers.append({it.key(), it.value()});
    std::sort(timers.begin(), timers.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    QStringList parts;
    for (const auto& [name, count] : timers) {
        const double rate = count / counter.Seconds();
        parts << (rate >= 0.5 ? QStringLiteral("%1 %2/s").arg(name, Table::Number(rate, 2))
                              : QStringLiteral("%1 ×%2").arg(name).arg(count));
    }
    return parts.isEmpty() ? QStringLiteral("none") : parts.join(QStringLiteral(", "));
}

void Report(const QString& item, const WakeCounter& counter, const QString& cpuTarget,
            const QString& wakeTarget, int ownWakes)
{
    Table::Row(item, QStringLiteral("CPU, % of one core"),
               Percent(counter.CpuSeconds(), counter.Seconds()), {}, {}, cpuTarget);
    Table::Row(item, QStringLiteral("main-thread wake-ups per second"),
               Table::Number((counter.ContextSwitches() - ownWakes) / counter.Seconds(), 2), {}, {},
               wakeTarget);
    Table::Row(item, QStringLiteral("timer events per second"), TimerRates(counter));
    Table::Row(item, QStringLiteral("other events handled"),
               QString::number(counter.OtherEvents()));
}

void ReplyWait(int seconds)
{
    SilentServer silent;
    if (silent.Port() == 0)
        Fail(QStringLiteral("cannot listen on 127.0.0.1"));
    OurProgram ours({QStringLiteral("127.0.0.1"), QStringLiteral("bench"), QStringLiteral("pw")},
                    silent.Port());
    // The reply time-out is the window's own timer; here it ends the wait after the time asked.
    ours.Window().SetReplyTimeOut(seconds * 1000);
    Settle(1000);
    Table::Progress(QStringLiteral("waiting: a %1 s reply wait").arg(seconds));
    WakeCounter counter;
    counter.Start();
    ours.Pass();
    counter.Stop();
    if (!ours.Log().contains(QStringLiteral("タイムアウト")))
        Fail(QStringLiteral("the wait did not end by its time-out:\n") + ours.Log());
    Report(QStringLiteral("3 waiting, %1 s reply wait, silent server").arg(seconds), counter,
           QStringLiteral("< 1 %"), QStringLiteral("2 (tray refresh)"), 0);
}

void Idle(int seconds)
{
    // The first pass at start lists some mail, so the tray refresh blinks as it does all day.
    auto server = std::make_unique<MailboxServer>(MailboxServer::Threading::OwnThread);
    server->SetUser("bench", "bench-pw", MessageFactory(5).RawMessages(50));
    OurProgram ours(
        {QStringLiteral("127.0.0.1"), QStringLiteral("bench"), QStringLiteral("bench-pw")},
        server->Port(), OurProgram::Start::Checking);
    ours.ExpectRows(50);
    server.reset(); // its thread goes too
    if (!ours.Window().timIcon->isActive() || !ours.Window().timCheck->isActive())
        Fail(QStringLiteral("the tray refresh or the check timer is not running"));
    Settle(1000);

    Table::Progress(QStringLiteral("waiting: %1 s idle").arg(seconds));
    QEventLoop loop;
    QTimer end;
    end.setObjectName(EndTimer);
    end.setSingleShot(true);
    end.setInterval(seconds * 1000);
    QObject::connect(&end, &QTimer::timeout, &loop, &QEventLoop::quit);
    WakeCounter counter;
    counter.Start();
    end.start();
    loop.exec();
    counter.Stop();
    // The end of the measurement wakes the thread once more.
    Report(
        QStringLiteral("3 idle %1 s, tray refresh and check timer running, 50 rows").arg(seconds),
        counter, QStringLiteral("< 0.5 %"), QStringLiteral("2 (tray refresh)"), 1);
    Table::Note(QStringLiteral("Idle: threads in the process: %1; the check timer's tick comes "
                               "once a minute and counts minutes only.")
                    .arg(ProcStatus::ThreadCount()));
}

} // namespace

int main(int argc, char* argv[])
{
    BenchEnvironment environment;
    QApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("CPU and wake-ups while waiting."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("wait-seconds"), QStringLiteral("Length of the reply wait."),
                      QStringLiteral("s")});
    parser.addOption({QStringLiteral("idle-seconds"), QStringLiteral("Length of the idle time."),
                      QStringLiteral("s")});
    parser.process(application);
    ReplyWait(IntOption(parser, QStringLiteral("wait-seconds"), 10));
    // A minute and a bit, so that one tick of the check timer falls inside.
    Idle(IntOption(parser, QStringLiteral("idle-seconds"), 62));
    return 0;
}
