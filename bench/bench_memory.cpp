// Resident memory: after passes that list 1,000 and 10,000 rows, the peak of a pass whose one TOP
// reply comes close to the size cap, the worst a hostile server can make of a pass: a count of
// 2^31 - 1 messages, every value of every row far longer than the list shows; and the peak of the
// program's one-shot `--list` against poplib and a fully pipelined client.
#include "common/BenchEnvironment.h"
#include "common/Measure.h"
#include "common/OurProgram.h"
#include "common/ProcStatus.h"
#include "common/ProgramRun.h"
#include "common/ReferenceClient.h"
#include "common/Table.h"
#include "mail/CheckCycle.h"
#include "mail/MailRow.h"
#include "mail/Pop3Session.h"
#include "support/ChildProcess.h"
#include "support/DovecotFixture.h"
#include "support/MessageFactory.h"
#include "ui/frmMail.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QProcess>

namespace {

// Each case logs in with this account. The name and password must stay equal to those given to
// AddUser below, or Dovecot refuses the login and the pass lists nothing.
const Account Bench{QStringLiteral("127.0.0.1"), QStringLiteral("bench"),
                    QStringLiteral("bench-pw")};

// The kernel's kB are units of 1024 bytes, so a table's MB is 2^20 bytes: 262144 kB prints as
// 256.0.
QString Megabytes(qint64 kilobytes) { return Table::Number(kilobytes / 1024.0, 1); }

// Needs small < large, which main checks: the figures per row divide by large - small. The program
// runs inside this process, so ProcStatus reads the size of the bench and the program together.
// That is why the rows are reported as differences between two readings as well as totals.
void Rows(int small, int large)
{
    Table::Progress(QStringLiteral("memory: %1 then %2 rows").arg(small).arg(large));
    // One factory makes both batches. The second is asked for large - small messages with small as
    // its second argument; with 1000 and 10000 that is 9000 more on top of 1000, which the second
    // ExpectRows relies on.
    const MessageFactory factory(2028);
    DovecotFixture dovecot;
    dovecot.AddUser("bench", "bench-pw", factory.RawMessages(small));
    if (!dovecot.Start())
        Fail(dovecot.Error());
    OurProgram ours(Bench, dovecot.Port());
    // Read after the program has loaded and before its first pass, so it holds the fixed cost
    // without rows.
    const qint64 loaded = ProcStatus::Kilobytes("VmRSS");

    ours.Pass();
    ours.ExpectRows(small);
    const qint64 afterSmall = ProcStatus::Kilobytes("VmRSS");
    // Resident size can stay high after memory is freed, because the allocator keeps pages. The
    // heap in use is read at the same two points to show what the rows themselves hold.
    const qint64 heapSmall = ProcStatus::HeapInUse();
    // The rest of the mail arrives while the program runs, as it does during a day.
    for (const QByteArray& raw : factory.RawMessages(large - small, small))
        if (!dovecot.AddMessage("bench", raw))
            Fail(dovecot.Error());
    ours.Pass();
    ours.ExpectRows(large);
    const qint64 afterLarge = ProcStatus::Kilobytes("VmRSS");
    const qint64 heapLarge = ProcStatus::HeapInUse();
    // The high-water mark is not reset in this function, so this is the peak of everything the
    // process has done up to here, making the test messages included. It is read before the extra
    // passes so that they cannot raise it.
    const qint64 peak = ProcStatus::Kilobytes("VmHWM");
    // A day of passes over the same mail must not make the program grow.
    constexpr int morePasses = 3;
    for (int i = 0; i < morePasses; ++i) {
        ours.Pass();
        ours.ExpectRows(large);
    }
    // To be compared with the reading taken after the first pass over the large mailbox: the rows
    // are the same, so a clearly higher figure means that passes leave memory behind.
    const qint64 later = ProcStatus::Kilobytes("VmRSS");

    const QString item =
        QStringLiteral("4 memory, passes listing %1 and %2 rows").arg(small).arg(large);
    Table::Row(item, QStringLiteral("resident after loading, no rows (MB)"), Megabytes(loaded));
    Table::Row(item, QStringLiteral("resident with %1 rows (MB)").arg(small),
               Megabytes(afterSmall));
    Table::Row(item, QStringLiteral("resident with %1 rows (MB)").arg(large),
               Megabytes(afterLarge));
    Table::Row(item, QStringLiteral("peak resident (MB)"), Megabytes(peak));
    Table::Row(
        item,
        QStringLiteral("resident after %1 more passes of %2 rows (MB)").arg(morePasses).arg(large),
        Megabytes(later));
    // Dividing by the added rows alone cancels the fixed cost of the program. The readings are in
    // kB, hence the factor 1024: growth of 9000 kB from 1000 to 10000 rows gives 9000 * 1024 /
    // 9000 = 1024 bytes per row.
    Table::Row(item, QStringLiteral("resident growth per row (bytes)"),
               Table::Number(double(afterLarge - afterSmall) * 1024 / (large - small), 0));
    // There is no factor 1024 here, because HeapInUse counts bytes, unlike the Vm values.
    Table::Row(item, QStringLiteral("heap in use per row (bytes)"),
               Table::Number(double(heapLarge - heapSmall) / (large - small), 0));
}

// A message whose header alone fills the reply up to just under the cap, in ordinary lines.
QByteArray HugeMessage(qsizetype replySize)
{
    QByteArray raw = "Return-Path: <big@example.jp>\r\n";
    const QByteArray line = "X-Filler: " + QByteArray(66, 'x') + "\r\n";
    // A filler line is 10 + 66 + 2 = 78 bytes. The loop stops while the next line would still end
    // below replySize, so the filler ends at most 78 bytes short of it. The fields added after the
    // loop can carry the message past replySize, so the caller must leave room for them.
    while (raw.size() + line.size() < replySize)
        raw += line;
    raw += MessageFactory::Compose(" Big Sender <big@example.jp>", " A very large header",
                                   " Fri, 1 Mar 2024 09:00:00 +0900");
    return raw;
}

// Measures what one reply costs at its largest allowed size. The message is a single one, so the
// growth comes from receiving and reading that reply and not from the number of rows.
void NearCap()
{
    const qsizetype cap = SessionOptions::DefaultReplyLimit;
    // The 64 KiB below the cap leave room for the composed fields that HugeMessage adds after its
    // filler. The filler is ASCII, so its size in bytes and the cap in characters can be compared
    // directly.
    const qsizetype size = cap - 64 * 1024;
    Table::Progress(QStringLiteral("memory: one reply of %1 bytes").arg(size));
    DovecotFixture dovecot;
    dovecot.AddUser("bench", "bench-pw", {HugeMessage(size)});
    if (!dovecot.Start())
        Fail(dovecot.Error());
    OurProgram ours(Bench, dovecot.Port());
    // Building the huge message in this process has already raised the high-water mark. Without
    // the reset that peak could hide the one of the pass. The reset has to come after the program
    // has loaded and before the pass.
    if (!ProcStatus::ResetPeak())
        Fail(QStringLiteral("the kernel does not let the peak resident size be reset"));
    const qint64 before = ProcStatus::Kilobytes("VmRSS");
    const Sample pass = ours.Pass();
    // The one row shows that the reply was accepted. A pass that gave up on it would use little
    // memory and look good in the table.
    ours.ExpectRows(1);
    const qint64 peak = ProcStatus::Kilobytes("VmHWM");

    const QString item = QStringLiteral("4 memory, one TOP reply of %1 MB (cap %2 Mi characters)")
                             .arg(Table::Number(size / 1048576.0, 2))
                             .arg(cap / 1048576);
    Table::Row(item, QStringLiteral("peak resident above the start (MB)"),
               Megabytes(peak - before));
    // The extra memory over the size of the reply: 32768 kB above the start for a reply of 8 MiB
    // would print 4.0.
    Table::Row(item, QStringLiteral("… per byte of the reply"),
               Table::Number(double(peak - before) * 1024 / size, 1));
    Table::Row(item, QStringLiteral("pass wall time (ms)"), Table::Number(pass.wall * 1e3, 0));
}

// The most rows a pass lists, every text of each at the longest a cell shows.
void Hostile(int rows)
{
    Table::Progress(
        QStringLiteral("memory: a hostile server, %1 rows of the longest values").arg(rows));
    QProcess server;
    DieWithParent(server);
    // Errors of the script go straight to the bench's own standard error, which leaves standard
    // output to the line with the port.
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QFileInfo::exists(QStringLiteral("/usr/bin/python3"))
                     ? QStringLiteral("/usr/bin/python3")
                     : QStringLiteral("python3"),
                 {QStringLiteral(MIROBU_BENCH_SOURCE_DIR "/hostile_pop3.py")});
    // The script prints its port as its first line of output. Waiting for that line, for up to 10
    // s, also means that no pass starts before the port is known.
    if (!server.waitForStarted() || !server.waitForReadyRead(10000))
        Fail(QStringLiteral("the hostile server did not start"));
    const quint16 port = quint16(server.readLine().trimmed().toUInt());
    OurProgram ours(Bench, port);
    // Must be set before the pass, which takes its limit from these options.
    ours.Window().Cycle().Options().rowLimit = rows;
    if (!ProcStatus::ResetPeak())
        Fail(QStringLiteral("the kernel does not let the peak resident size be reset"));
    const qint64 before = ProcStatus::Kilobytes("VmRSS");
    const Sample pass = ours.Pass();
    // Rows stop where the text of the pass reaches its limit, before the row limit.
    const int listed = ours.Rows();
    ours.ExpectRows(listed);
    const qint64 after = ProcStatus::Kilobytes("VmRSS");
    const qint64 peak = ProcStatus::Kilobytes("VmHWM");
    server.kill();
    server.waitForFinished();

    const QString item =
        QStringLiteral("4 memory, hostile server: 2^31 - 1 messages, values cut at %1, "
                       "rows limited to %2 and %3 Mi characters")
            .arg(MaxShownLength)
            .arg(rows)
            .arg(SessionOptions::DefaultTextLimit / (1024 * 1024));
    Table::Row(item, QStringLiteral("rows listed"), QString::number(listed));
    Table::Row(item, QStringLiteral("resident before the pass (MB)"), Megabytes(before));
    Table::Row(item, QStringLiteral("peak resident (MB)"), Megabytes(peak), {}, {},
               QStringLiteral("a few hundred MB"));
    Table::Row(item, QStringLiteral("resident after the pass (MB)"), Megabytes(after));
    // qMax keeps the division valid when the pass listed no row at all.
    Table::Row(item, QStringLiteral("… per row (bytes)"),
               Table::Number(double(after - before) * 1024 / qMax(1, listed), 0));
    Table::Row(item, QStringLiteral("pass wall time (s)"), Table::Number(pass.wall, 1));
}

// The peak resident size of `mirobu --list` listing every message of a mailbox, one process per
// run, against the reference clients' own peaks over the same mailbox, in rotating rounds. Each
// side is a whole process: ours holds Qt and the decoder tables it needs, poplib the interpreter.
// What `binary --list` (and with --json) prints, standard output only.
QByteArray ListOutput(const QString& binary, bool json)
{
    QProcess process;
    QStringList arguments{QStringLiteral("--list")};
    if (json)
        arguments << QStringLiteral("--json");
    process.start(binary, arguments);
    // The wait is up to five minutes, as a large mailbox takes time. It is also false when the
    // binary could not be started, so the exit code is looked at only after a finished run. The
    // message keeps the last 400 bytes of the errors.
    if (!process.waitForFinished(300000) || process.exitCode() != 0)
        Fail(binary + QStringLiteral(" --list failed: ") +
             QString::fromUtf8(process.readAllStandardError().right(400)));
    return process.readAllStandardOutput();
}

// sameAs: another build of the program, whose output of the same mailbox ours is compared with,
// byte for byte; empty for none.
void ListPeak(const QList<int>& sizes, int rounds, const ReferenceClient& reference,
              const QString& sameAs)
{
    const MessageFactory factory(2029);
    for (const int size : sizes) {
        Table::Progress(
            QStringLiteral("memory: --list of %1 messages, %2 rounds").arg(size).arg(rounds));
        DovecotFixture dovecot;
        dovecot.AddUser("bench", "bench-pw", factory.RawMessages(size));
        if (!dovecot.Start())
            Fail(dovecot.Error());
        // Each size has a new Dovecot with its own port, so the settings are written again in
        // every turn of the loop, before the first run of the binary, which is given no server on
        // its command line.
        OurProgram::WriteSettings({{Bench, dovecot.Port()}}, false, 60);
        ProgramRun::ShareSettings();
        // Untimed runs first: Dovecot indexes the mailbox, and both find their files cached.
        reference.Pass(Bench, dovecot.Port(), size);
        ProgramRun::Run(QStringLiteral(MIROBU_BINARY), {QStringLiteral("--list")}, true, true);
        // Rotate returns the samples in the order of this list: 0 is our binary, 1 the plain
        // reference pass, 2 the pipelined one. The indices below depend on that order.
        const QList<QList<Sample>> sides =
            Rotate(rounds, {[] {
                                return ProgramRun::Run(QStringLiteral(MIROBU_BINARY),
                                                       {QStringLiteral("--list")}, true, true);
                            },
                            [&] { return reference.Pass(Bench, dovecot.Port(), size); },
                            [&] {
                                return reference.Pass(Bench, dovecot.Port(), size, false,
                                                      ReferenceClient::Ask::Pipelined);
                            }});
        const auto peaks = [](const QList<Sample>& samples) {
            QList<double> kb;
            for (const Sample& s : samples)
                kb << double(s.peakKb);
            return kb;
        };
        const QString item = QStringLiteral("4 memory, --list of %1 messages, Dovecot").arg(size);
        // Compared after the timed rounds, so these extra runs do not come between them. A
        // difference is reported as NO in the table and does not stop the bench.
        if (!sameAs.isEmpty())
            for (const bool json : {false, true})
                Table::Row(item,
                           json ? QStringLiteral("JSON output the same as the other build's")
                                : QStringLiteral("output the same as the other build's"),
                           ListOutput(QStringLiteral(MIROBU_BINARY), json) ==
                                   ListOutput(sameAs, json)
                               ? QStringLiteral("yes")
                               : QStringLiteral("NO"));
        const QList<double> ours = peaks(sides[0]);
        Table::Row(item, QStringLiteral("peak resident (MB), ref. poplib"),
                   Megabytes(qint64(Median(ours))), Megabytes(qint64(Median(peaks(sides[1])))),
                   Table::RoundRatio(ours, peaks(sides[1])));
        // The target is printed only for 10000 messages; other sizes get the figures without one.
        Table::Row(item, QStringLiteral("peak resident (MB), ref. pipelined client"),
                   Megabytes(qint64(Median(ours))), Megabytes(qint64(Median(peaks(sides[2])))),
                   Table::RoundRatio(ours, peaks(sides[2])),
                   size == 10000 ? QStringLiteral("ratio ≤ 1.3") : QString());
    }
}

} // namespace

// With --case, runs that one case in this process. Without it, this process measures nothing
// itself and starts its own binary once per case.
int main(int argc, char* argv[])
{
    BenchEnvironment environment;
    QApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Resident memory of passes."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("rows"), QStringLiteral("The row counts of the two passes."),
                      QStringLiteral("n,n")});
    parser.addOption({QStringLiteral("case"),
                      QStringLiteral("rows, reply, hostile or list; all when absent."),
                      QStringLiteral("name")});
    AddReferenceOptions(parser);
    parser.addOption({QStringLiteral("list-sizes"),
                      QStringLiteral("The mailbox sizes of the --list case."),
                      QStringLiteral("n,n")});
    parser.addOption({QStringLiteral("list-rounds"),
                      QStringLiteral("Rounds per side of the --list case."), QStringLiteral("n")});
    parser.addOption({QStringLiteral("list-same-as"),
                      QStringLiteral("Another build whose --list output ours must equal."),
                      QStringLiteral("binary")});
    parser.addOption({QStringLiteral("hostile-rows"),
                      QStringLiteral("The rows of the hostile pass (the program's limit)."),
                      QStringLiteral("n")});
    parser.process(application);
    const QList<int> rows = IntListOption(parser, QStringLiteral("rows"), {1000, 10000});
    // Equal counts are refused too, since Rows divides by their difference. The check runs
    // whichever case is chosen.
    if (rows.size() != 2 || rows[0] >= rows[1])
        Fail(QStringLiteral("--rows wants two counts, the smaller first"));
    const QString only = parser.value(QStringLiteral("case"));
    if (only == QLatin1String("rows")) {
        Rows(rows[0], rows[1]);
    } else if (only == QLatin1String("reply")) {
        NearCap();
    } else if (only == QLatin1String("hostile")) {
        // The default is the program's own row limit, so the case shows the worst that its normal
        // settings allow.
        Hostile(IntOption(parser, QStringLiteral("hostile-rows"), SessionOptions::DefaultRowLimit));
    } else if (only == QLatin1String("list")) {
        ListPeak(IntListOption(parser, QStringLiteral("list-sizes"), {10000, 50000}),
                 IntOption(parser, QStringLiteral("list-rounds"), 3),
                 ReferenceClient(ReadReferenceOptions(parser)),
                 parser.value(QStringLiteral("list-same-as")));
    } else if (only.isEmpty()) {
        // Each case in a fresh process: memory that one has freed would hide what the other
        // needs.
        QStringList arguments = application.arguments().mid(1);
        // The caller's options are passed on with --case added, so --rows or --list-sizes still
        // reach the case that uses them. execute waits for each child, so the cases never compete
        // for memory or time, and the children write to the same output. A child that fails,
        // crashes or does not start gives a nonzero result and ends the run before the remaining
        // cases.
        for (const QString& name : {QStringLiteral("rows"), QStringLiteral("reply"),
                                    QStringLiteral("hostile"), QStringLiteral("list")})
            if (QProcess::execute(application.applicationFilePath(),
                                  arguments + QStringList{QStringLiteral("--case"), name}) != 0)
                return 1;
    } else {
        // A mistyped name must fail here; otherwise the bench would end with success and an empty
        // table.
        Fail(QStringLiteral("--case is rows, reply, hostile or list"));
    }
    return 0;
}
