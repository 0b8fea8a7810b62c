// A server that answers every reply in two writes with Nagle's algorithm on, so that the second
// write waits for the client's acknowledgement of the first: Debian's GNU Mailutils pop3d, and
// the fixture server told to do the same. Ours against the poplib script, and against poplib
// with TCP_QUICKACK after every read, which shows what that alone changes. And the CPU a status
// line costs that never ends, trickled in small pieces until the reply's cap cuts it off, at two
// caps: scanning only what arrives, four times the cap costs four times the CPU, not sixteen.
#include "common/BenchEnvironment.h"
#include "common/MailutilsPop3d.h"
#include "common/Measure.h"
#include "common/OurProgram.h"
#include "common/ReferenceClient.h"
#include "common/Table.h"
#include "mail/CheckCycle.h"
#include "mail/Pop3Session.h"
#include "support/ChildProcess.h"
#include "support/MailboxServer.h"
#include "support/MessageFactory.h"
#include "ui/frmMail.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>

namespace {

// One server to measure against: the label its table rows carry, the login and port that all three
// clients are given, and which CPU clock our own passes are read with.
struct Server
{
    QString name;
    Account account;
    quint16 port = 0;
    // The process-wide clock suits a server that runs as a process of its own. One on a thread of
    // this process would have its CPU counted as ours, so that case has to pass ThisThread.
    OurProgram::Cpu cpu = OurProgram::Cpu::Process;
};

// Times three clients on one mailbox in rotating order and writes three rows. `messages` has to be
// the true size of the mailbox: it is both the row count expected of each pass of ours and the
// divisor of every per-message figure.
void Measure(const Server& server, int messages, int rounds, const ReferenceClient& reference)
{
    OurProgram ours(server.account, server.port);
    Table::Progress(
        QStringLiteral("slow server: %1 rounds against %2").arg(rounds).arg(server.name));
    // The sample is taken before the rows are checked, so the check costs nothing in the figures.
    const auto ourPass = [&] {
        const Sample s = ours.Pass(server.cpu);
        ours.ExpectRows(messages);
        return s;
    };
    // The results keep the order of this list, whichever pass a round begins with: runs[0] is
    // ours, runs[1] plain poplib, runs[2] poplib with TCP_QUICKACK.
    const QList<QList<Sample>> runs = Rotate(
        rounds, {ourPass, [&] { return reference.Pass(server.account, server.port, messages); },
                 [&] { return reference.Pass(server.account, server.port, messages, true); }});
    // Seconds per message: a median pass of 0.5 s over 200 messages gives 0.0025, shown as 2.5 ms.
    const double o = Median(runs[0]).wall / messages;
    const double r = Median(runs[1]).wall / messages;
    const double q = Median(runs[2]).wall / messages;
    const QString item = QStringLiteral("2 slow server, %1, N=%2").arg(server.name).arg(messages);
    // The ratio is formed from the paired rounds, not from the two medians beside it, so it can
    // differ slightly from their quotient.
    Table::Row(item, QStringLiteral("wall per message (ms)"), Table::Number(o * 1e3, 2),
               Table::Number(r * 1e3, 2), Table::RoundRatio(Walls(runs[0]), Walls(runs[1])),
               QStringLiteral("no stall"));
    // Our own column stays empty because the row above has it; the ratio is still ours against
    // this variant.
    Table::Row(item, QStringLiteral("… poplib with TCP_QUICKACK (ms)"), {},
               Table::Number(q * 1e3, 2), Table::RoundRatio(Walls(runs[0]), Walls(runs[2])));
    Table::Row(item, QStringLiteral("CPU per message (µs)"),
               Table::Number(Median(runs[0]).cpu / messages * 1e6, 1),
               Table::Number(Median(runs[1]).cpu / messages * 1e6, 1),
               Table::RoundRatio(Cpus(runs[0]), Cpus(runs[1])));
}

// One pass against a STAT line that never ends, cut off at the given reply cap.
double EndlessStatusCpu(qsizetype cap)
{
    QProcess server;
    DieWithParent(server);
    // Errors of the script appear on the benchmark's own error output, while its standard output
    // stays readable here for the port.
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QFileInfo::exists(QStringLiteral("/usr/bin/python3"))
                     ? QStringLiteral("/usr/bin/python3")
                     : QStringLiteral("python3"),
                 {QStringLiteral(MIROBU_BENCH_SOURCE_DIR "/hostile_pop3.py"),
                  QStringLiteral("--endless"), QStringLiteral("256")});
    // The first output is the line with the port, so waiting for it also waits until there is a
    // port to connect to.
    if (!server.waitForStarted() || !server.waitForReadyRead(10000))
        Fail(QStringLiteral("the hostile server did not start"));
    const quint16 port = quint16(server.readLine().trimmed().toUInt());
    OurProgram ours(
        {QStringLiteral("127.0.0.1"), QStringLiteral("bench"), QStringLiteral("bench-pw")}, port);
    // To be set before the pass: the server never ends the line, so this cap is what ends it.
    ours.Window().Cycle().Options().replyLimit = cap;
    const Sample pass = ours.Pass();
    // Proves that the cap ended the pass. One that broke off early for another reason would
    // otherwise count as a very cheap one.
    if (!ours.Log().contains(QStringLiteral("受信データが大きすぎる")))
        Fail(QStringLiteral("the endless status line was not cut off:\n") + ours.Log());
    StopChild(server);
    return pass.cpu;
}

// Runs both caps in every round and takes the ratio within the round, so that a change in the
// machine's load between rounds hardly touches it. Needs at least one round, as the range is read
// from the first and last ratio.
void EndlessStatusLine(int rounds)
{
    // In pieces of 256 bytes the small cap is reached after about 4096 pieces, the large one after
    // about 16384. Rescanning the whole line at each piece would make the work grow with the
    // square of that count, hence 16 times.
    constexpr qsizetype small = 1024 * 1024;
    constexpr qsizetype large = 4 * small;
    Table::Progress(QStringLiteral("slow server: a status line that never ends"));
    QList<double> smallCpu;
    QList<double> largeCpu;
    QList<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        smallCpu << EndlessStatusCpu(small);
        largeCpu << EndlessStatusCpu(large);
        ratios << largeCpu.last() / smallCpu.last();
    }
    // Sorted so that first() and last() are the lowest and highest ratio; from here on the entries
    // no longer match the rounds in smallCpu and largeCpu.
    std::sort(ratios.begin(), ratios.end());
    const QString item =
        QStringLiteral("2 slow server, a status line that never ends, in pieces of 256 bytes");
    Table::Row(item, QStringLiteral("CPU of the pass, cut off at 1 Mi (ms)"),
               Table::Number(Median(smallCpu) * 1e3, 0));
    Table::Row(item, QStringLiteral("CPU of the pass, cut off at 4 Mi (ms)"),
               Table::Number(Median(largeCpu) * 1e3, 0));
    Table::Row(item, QStringLiteral("CPU at 4 Mi / at 1 Mi, median of rounds (range)"),
               QStringLiteral("%1 (%2–%3)")
                   .arg(Table::Number(Median(ratios), 2), Table::Number(ratios.first(), 2),
                        Table::Number(ratios.last(), 2)),
               {}, {}, QStringLiteral("≈ 4 (linear), not 16"));
}

} // namespace

int main(int argc, char* argv[])
{
    BenchEnvironment environment;
    QApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Passes against servers that stall."));
    parser.addHelpOption();
    AddReferenceOptions(parser);
    parser.addOption({QStringLiteral("messages"), QStringLiteral("Messages in the mailbox."),
                      QStringLiteral("n")});
    parser.addOption(
        {QStringLiteral("rounds"), QStringLiteral("Timed rounds per side."), QStringLiteral("n")});
    parser.process(application);
    // Stalls add up: at a delayed acknowledgement of 40 ms, usual on Linux, 200 stalled replies
    // take 8 s in a single pass.
    const int messages = IntOption(parser, QStringLiteral("messages"), 200);
    const int rounds = IntOption(parser, QStringLiteral("rounds"), 3);
    const ReferenceClient reference(ReadReferenceOptions(parser));
    // Both servers get this same list, so their rows differ by server and not by mail.
    const QList<QByteArray> mail = MessageFactory(2027).RawMessages(messages);

    // Without pop3d only its rows are left out; the fixture server and the endless line are still
    // measured.
    if (MailutilsPop3d::Binary().isEmpty()) {
        Table::Note(QStringLiteral("GNU Mailutils pop3d is not installed (Debian package "
                                   "mailutils-pop3d): its rows are missing."));
    } else {
        MailutilsPop3d pop3d;
        pop3d.SetUser("bench", "bench-pw", mail);
        if (!pop3d.Start())
            Fail(pop3d.Error());
        // The login comes from the fixture and not from the name given to SetUser, as the two need
        // not be the same.
        const Account account{QStringLiteral("127.0.0.1"), pop3d.LoginName(),
                              QStringLiteral("bench-pw")};
        Measure({QStringLiteral("Mailutils pop3d"), account, pop3d.Port()}, messages, rounds,
                reference);
    }

    // On a thread of its own, so that only the client's thread is timed for CPU.
    MailboxServer split(MailboxServer::Threading::OwnThread);
    split.SetUser("bench", "bench-pw", mail);
    split.SetSplitReplies(true);
    // There is no Start() whose result could be checked here; a port of 0 is the sign that
    // listening failed.
    if (split.Port() == 0)
        Fail(QStringLiteral("the fixture server does not listen"));
    const Account account{QStringLiteral("127.0.0.1"), QStringLiteral("bench"),
                          QStringLiteral("bench-pw")};
    Measure(
        {QStringLiteral("split-reply server"), account, split.Port(), OurProgram::Cpu::ThisThread},
        messages, rounds, reference);
    EndlessStatusLine(rounds);
    return 0;
}
