// What a start costs: the CPU of a one-shot check of an empty mailbox (the program itself,
// `mirobu --list`, against a private Dovecot over plain POP3) against that of `mirobu --version`,
// which loads nothing; and how often the program in the tray wakes up while idle with nothing to
// blink, with an empty mailbox and with mail listed and the list seen.
#include "common/BenchEnvironment.h"
#include "common/Measure.h"
#include "common/OurProgram.h"
#include "common/ProgramRun.h"
#include "common/Table.h"
#include "common/WakeCounter.h"
#include "platform/SettingsStore.h"
#include "support/DovecotFixture.h"
#include "support/MailboxServer.h"
#include "support/MessageFactory.h"
#include "ui/frmMail.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <memory>

namespace {

const QString EndTimer = QStringLiteral("benchmarkEnd");

Sample RunProgram(const QStringList& arguments, bool expectOutput)
{
    return ProgramRun::Run(QStringLiteral(MIROBU_BINARY), arguments, expectOutput);
}

// The CPU of `--list` on an empty mailbox against `--version`, in alternating rounds. The
// settings hold one plain POP3 account; the password is in the file, as the keyring has no bus
// here.
void OneShot(int rounds)
{
    DovecotFixture dovecot;
    dovecot.AddUser("empty", "empty-pw");
    if (!dovecot.Start())
        Fail(dovecot.Error());
    OurProgram::WriteSettings(
        {{{QStringLiteral("127.0.0.1"), QStringLiteral("empty"), QStringLiteral("empty-pw")},
          dovecot.Port()}},
        false, 60);
    ProgramRun::ShareSettings();
    // A run of each before counting, so that both find the libraries in the page cache.
    RunProgram({QStringLiteral("--version")}, true);
    RunProgram({QStringLiteral("--list")}, false);
    Table::Progress(QStringLiteral("start: %1 rounds of --list and --version").arg(rounds));
    const Comparison runs = Alternate(
        rounds, [] { return RunProgram({QStringLiteral("--list")}, false); },
        [] { return RunProgram({QStringLiteral("--version")}, true); });
    const QString item =
        QStringLiteral("10 one-shot check, empty mailbox, Dovecot, plain POP3, against --version");
    const auto ms = [](double s) { return Table::Number(s * 1e3, 1); };
    Table::Row(item, QStringLiteral("CPU per run (ms)"), ms(Median(Cpus(runs.ours))),
               ms(Median(Cpus(runs.reference))),
               Table::RoundRatio(Cpus(runs.ours), Cpus(runs.reference)), QStringLiteral("≤ 1.6"));
    Table::Row(item, QStringLiteral("wall per run (ms)"), ms(Median(Walls(runs.ours))),
               ms(Median(Walls(runs.reference))),
               Table::RoundRatio(Walls(runs.ours), Walls(runs.reference)));
}

// Runs the event loop for a while, so that what a new window posts to itself once is over
// before anything is counted.
void Settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Counts the main thread's wake-ups for this long with nothing to do but wait.
void CountIdle(const QString& item, int seconds)
{
    Table::Progress(QStringLiteral("start: idle, %1").arg(item));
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
    int timerEvents = 0;
    for (auto it = counter.Timers().cbegin(); it != counter.Timers().cend(); ++it)
        if (it.key() != EndTimer)
            timerEvents += it.value();
    // The end of the measurement wakes the thread once more.
    Table::Row(item, QStringLiteral("main-thread wake-ups per second"),
               Table::Number((counter.ContextSwitches() - 1) / counter.Seconds(), 3), {}, {},
               QStringLiteral("≤ 0.1"));
    Table::Row(item, QStringLiteral("timer events, other events in %1 s").arg(seconds),
               QStringLiteral("%1, %2").arg(timerEvents).arg(counter.OtherEvents()));
}

// The program in the tray after its first pass, the check timer running (once a minute).
void Idle(int seconds)
{
    {
        auto server = std::make_unique<MailboxServer>(MailboxServer::Threading::OwnThread);
        server->SetUser("bench", "bench-pw", {});
        OurProgram ours(
            {QStringLiteral("127.0.0.1"), QStringLiteral("bench"), QStringLiteral("bench-pw")},
            server->Port(), OurProgram::Start::Checking);
        ours.ExpectRows(0);
        server.reset();
        Settle(1000);
        CountIdle(QStringLiteral("10 idle in the tray, empty mailbox"), seconds);
    }
    auto server = std::make_unique<MailboxServer>(MailboxServer::Threading::OwnThread);
    server->SetUser("bench", "bench-pw", MessageFactory(5).RawMessages(50));
    OurProgram ours(
        {QStringLiteral("127.0.0.1"), QStringLiteral("bench"), QStringLiteral("bench-pw")},
        server->Port(), OurProgram::Start::Checking);
    ours.ExpectRows(50);
    server.reset();
    // The user opens the list from the tray and puts it away again: the mail is seen.
    ours.Window().ShowList();
    Settle(1000);
    ours.Window().hide();
    Settle(1000);
    CountIdle(QStringLiteral("10 idle in the tray, 50 rows listed and seen"), seconds);
}

} // namespace

int main(int argc, char* argv[])
{
    BenchEnvironment environment;
    QApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("What a start and an idle tray cost."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("rounds"), QStringLiteral("Rounds of the one-shot check."),
                      QStringLiteral("n")});
    parser.addOption({QStringLiteral("idle-seconds"), QStringLiteral("Length of each idle count."),
                      QStringLiteral("s")});
    parser.process(application);
    OneShot(IntOption(parser, QStringLiteral("rounds"), 15));
    Idle(IntOption(parser, QStringLiteral("idle-seconds"), 30));
    return 0;
}
