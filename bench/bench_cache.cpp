// What the id cache and pipelining save, each against the poplib script in the same run: a first
// pass of 1,000 messages with the TOP commands sent ahead, a second pass over 10,000 messages
// that have not changed, the first pass after a restart over the same 10,000, whose rows come
// from the state file, and passes against a server that has neither UIDL nor PIPELINING. On
// loopback, and through a relay that holds every piece of data for half the round-trip time each
// way. And the memory the cache takes for each row it keeps.
#include "common/BenchEnvironment.h"
#include "common/DelayRelay.h"
#include "common/Measure.h"
#include "common/OurProgram.h"
#include "common/ProcStatus.h"
#include "common/ReferenceClient.h"
#include "common/Table.h"
#include "mail/CheckCycle.h"
#include "mail/HeaderCache.h"
#include "mail/MailRow.h"
#include "support/DovecotFixture.h"
#include "support/MailboxServer.h"
#include "support/MessageFactory.h"
#include "ui/frmMail.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

namespace {

const Account Bench{QStringLiteral("127.0.0.1"), QStringLiteral("bench"),
                    QStringLiteral("bench-pw")};

struct Delay
{
    int roundTripMs;
    int rounds;
};

// The port to connect to: the server's own on loopback, else a relay's in front of it.
class Link
{
public:
    Link(quint16 server, int roundTripMs)
        : m_relay(roundTripMs > 0 ? std::make_unique<DelayRelay>(server, roundTripMs) : nullptr),
          m_port(m_relay ? m_relay->Port() : server)
    {
        if (m_port == 0)
            Fail(QStringLiteral("the delay relay does not listen"));
    }
    quint16 Port() const { return m_port; }

private:
    std::unique_ptr<DelayRelay> m_relay;
    quint16 m_port;
};

QString Rtt(int ms) { return QStringLiteral("RTT %1 ms").arg(ms); }

QString Millis(double seconds) { return Table::Number(seconds * 1e3, seconds < 0.1 ? 1 : 0); }

// One row for the wall time of whole passes: the medians of both sides and the median of the
// per-round ratios with their spread.
void WallRow(const QString& item, const Comparison& runs, const QString& target)
{
    const QList<double> ours = Walls(runs.ours);
    const QList<double> theirs = Walls(runs.reference);
    Table::Row(item, QStringLiteral("wall per pass (ms)"), Millis(Median(ours)),
               Millis(Median(theirs)), Table::RoundRatio(ours, theirs), target);
}

DovecotFixture& StartDovecot(DovecotFixture& dovecot, int messages)
{
    dovecot.AddUser("bench", "bench-pw", MessageFactory(2026).RawMessages(messages));
    if (!dovecot.Start())
        Fail(dovecot.Error());
    return dovecot;
}

// A first pass, as after the program's start: every header is fetched, with the TOP commands
// sent ahead because Dovecot lists PIPELINING. Each round starts a fresh program, whose cache is
// empty. On loopback bench_pass measures the same pass.
void FirstPass(int messages, const QList<Delay>& delays, const ReferenceClient& reference)
{
    DovecotFixture dovecot;
    StartDovecot(dovecot, messages);
    for (const Delay& delay : delays) {
        Table::Progress(QStringLiteral("cache: first pass, %1 messages, %2, %3 rounds")
                            .arg(messages)
                            .arg(Rtt(delay.roundTripMs))
                            .arg(delay.rounds));
        const Link link(dovecot.Port(), delay.roundTripMs);
        const auto ourPass = [&] {
            OurProgram ours(Bench, link.Port());
            const Sample s = ours.Pass();
            ours.ExpectRows(messages);
            return s;
        };
        const auto theirPass = [&] { return reference.Pass(Bench, link.Port(), messages); };
        ourPass(); // the first logins let Dovecot index the mail; neither side is timed on them
        theirPass();
        const Comparison runs = Alternate(delay.rounds, ourPass, theirPass);
        const QString target =
            delay.roundTripMs == 0 ? QStringLiteral("ratio ≤ 0.5") : QStringLiteral("ratio ≤ 0.1");
        WallRow(QStringLiteral("7 first pass, pipelined, Dovecot, N=%1, %2")
                    .arg(messages)
                    .arg(Rtt(delay.roundTripMs)),
                runs, target);
        const auto pipelinedPass = [&] {
            return reference.Pass(Bench, link.Port(), messages, false,
                                  ReferenceClient::Ask::Pipelined);
        };
        WallRow(QStringLiteral("7 first pass, pipelined, Dovecot, N=%1, %2, against a fully "
                               "pipelined client")
                    .arg(messages)
                    .arg(Rtt(delay.roundTripMs)),
                Alternate(delay.rounds, ourPass, pipelinedPass), QStringLiteral("ratio ≤ 1.5"));
    }
}

// Large mailboxes over a slow link, where one command at a time would take minutes: only against
// the fully pipelined client, which sends every TOP at once, the bound of what the window can
// reach.
void LargeFirstPass(const QList<int>& sizes, const QList<Delay>& delays,
                    const ReferenceClient& reference)
{
    for (const int messages : sizes) {
        DovecotFixture dovecot;
        StartDovecot(dovecot, messages);
        for (const Delay& delay : delays) {
            Table::Progress(QStringLiteral("cache: large first pass, %1 messages, %2, %3 rounds")
                                .arg(messages)
                                .arg(Rtt(delay.roundTripMs))
                                .arg(delay.rounds));
            const Link link(dovecot.Port(), delay.roundTripMs);
            const auto ourPass = [&] {
                OurProgram ours(Bench, link.Port());
                const Sample s = ours.Pass();
                ours.ExpectRows(messages);
                return s;
            };
            const auto theirPass = [&] {
                return reference.Pass(Bench, link.Port(), messages, false,
                                      ReferenceClient::Ask::Pipelined);
            };
            ourPass();
            theirPass();
            WallRow(QStringLiteral("7 first pass, pipelined, Dovecot, N=%1, %2, against a fully "
                                   "pipelined client")
                        .arg(messages)
                        .arg(Rtt(delay.roundTripMs)),
                    Alternate(delay.rounds, ourPass, theirPass), QStringLiteral("ratio ≤ 1.5"));
        }
    }
}

int SessionsWithoutTop(const DovecotFixture& dovecot)
{
    static const QRegularExpression logout(QStringLiteral(R"(pop3\(bench\)\S*: .*top=0/0,)"));
    return int(dovecot.Log().count(logout));
}

// A pass over mail that the previous pass has listed: the rows come from the cache, and the
// server is asked for nothing but its ids. Against poplib's full pass over the same mailbox.
void SecondPass(const DovecotFixture& dovecot, int messages, const Delay& delay,
                const ReferenceClient& reference)
{
    Table::Progress(QStringLiteral("cache: second pass, %1 messages, %2, %3 rounds")
                        .arg(messages)
                        .arg(Rtt(delay.roundTripMs))
                        .arg(delay.rounds));
    const Link link(dovecot.Port(), delay.roundTripMs);
    OurProgram ours(Bench, link.Port());
    ours.Pass(); // fills the cache
    ours.ExpectRows(messages);
    const int before = SessionsWithoutTop(dovecot);
    const auto ourPass = [&] {
        const Sample s = ours.Pass();
        ours.ExpectRows(messages);
        return s;
    };
    const auto floorPass = [&] {
        return reference.Pass(Bench, link.Port(), messages, false, ReferenceClient::Ask::IdsOnly);
    };
    const QList<QList<Sample>> sides =
        Rotate(delay.rounds,
               {ourPass, [&] { return reference.Pass(Bench, link.Port(), messages); }, floorPass});
    const Comparison runs{sides[0], sides[1]};
    // Dovecot logs the number of TOP commands of every session: our passes, like the sessions that
    // ask for the ids only, must have had none.
    const int expected = before + 2 * delay.rounds;
    for (int wait = 0; wait < 50 && SessionsWithoutTop(dovecot) < expected; ++wait)
        QThread::msleep(100);
    if (SessionsWithoutTop(dovecot) != expected)
        Fail(QStringLiteral("a second pass sent TOP commands"));
    WallRow(QStringLiteral("7 second pass, unchanged, Dovecot, N=%1, %2")
                .arg(messages)
                .arg(Rtt(delay.roundTripMs)),
            runs, QStringLiteral("ratio ≤ 0.02"));
    // What the server alone needs for such a pass: poplib asking for the ids and nothing else.
    Table::Row(QStringLiteral("7 second pass, unchanged, Dovecot, N=%1, %2")
                   .arg(messages)
                   .arg(Rtt(delay.roundTripMs)),
               QStringLiteral("… poplib: USER, PASS, STAT, UIDL, QUIT only (ms)"), {},
               Millis(Median(Walls(sides[2]))),
               Table::RoundRatio(Walls(sides[0]), Walls(sides[2])));
}

void SecondPass(int messages, const QList<Delay>& delays, const ReferenceClient& reference)
{
    DovecotFixture dovecot;
    StartDovecot(dovecot, messages);
    // The first logins let Dovecot index the mail; neither side is timed on them.
    reference.Pass(Bench, dovecot.Port(), messages);
    for (const Delay& delay : delays)
        SecondPass(dovecot, messages, delay, reference);
}

// The first pass of a program started again, over mail an earlier run of it listed and that has
// not changed since: the rows come from the state file, and the server is asked for its ids
// only. Each round is a fresh program, which reads the state file as the program does at its
// start; the time counts that read and the pass. Against poplib's full pass and poplib asking
// only for the ids, the least a client that lists this mailbox can ask.
void RestartPass(const DovecotFixture& dovecot, int messages, const Delay& delay,
                 const ReferenceClient& reference)
{
    Table::Progress(QStringLiteral("cache: first pass after a restart, %1 messages, %2, %3 rounds")
                        .arg(messages)
                        .arg(Rtt(delay.roundTripMs))
                        .arg(delay.rounds));
    const Link link(dovecot.Port(), delay.roundTripMs);
    QTemporaryDir folder;
    const QString state = folder.filePath(QStringLiteral("mirobu.state"));
    {
        // The earlier run, which lists the mail and writes the state file at the end of its pass.
        OurProgram earlier(Bench, link.Port());
        earlier.Window().Cycle().RememberIn(state);
        earlier.Pass();
        earlier.ExpectRows(messages);
    }
    if (!QFileInfo::exists(state))
        Fail(QStringLiteral("the earlier run wrote no state file"));
    const int before = SessionsWithoutTop(dovecot);
    const auto ourPass = [&] {
        OurProgram ours(Bench, link.Port());
        const double wall = WallSeconds();
        const double cpu = ProcessCpuSeconds();
        ours.Window().Cycle().RememberIn(state);
        const Sample read{WallSeconds() - wall, ProcessCpuSeconds() - cpu};
        const Sample pass = ours.Pass();
        ours.ExpectRows(messages);
        if (ours.Log().contains(QStringLiteral("メールの記録")))
            Fail(QStringLiteral("the state file was not read: ") + ours.Log());
        return Sample{read.wall + pass.wall, read.cpu + pass.cpu};
    };
    const auto floorPass = [&] {
        return reference.Pass(Bench, link.Port(), messages, false, ReferenceClient::Ask::IdsOnly);
    };
    const QList<QList<Sample>> sides =
        Rotate(delay.rounds,
               {ourPass, [&] { return reference.Pass(Bench, link.Port(), messages); }, floorPass});
    // Dovecot logs the TOP commands of every session: our passes, like poplib's that asks for the
    // ids alone, sent none.
    const int expected = before + 2 * delay.rounds;
    for (int wait = 0; wait < 50 && SessionsWithoutTop(dovecot) < expected; ++wait)
        QThread::msleep(100);
    if (SessionsWithoutTop(dovecot) != expected)
        Fail(QStringLiteral("a first pass after a restart sent TOP commands"));
    const QString item =
        QStringLiteral("7 first pass after a restart, unchanged, Dovecot, N=%1, %2")
            .arg(messages)
            .arg(Rtt(delay.roundTripMs));
    WallRow(item, Comparison{sides[0], sides[1]}, QStringLiteral("ratio ≤ 0.05"));
    Table::Row(item, QStringLiteral("… poplib: USER, PASS, STAT, UIDL, QUIT only (ms)"), {},
               Millis(Median(Walls(sides[2]))), Table::RoundRatio(Walls(sides[0]), Walls(sides[2])),
               QStringLiteral("ratio ≤ 1.1"));
}

void RestartPass(int messages, const QList<Delay>& delays, const ReferenceClient& reference)
{
    DovecotFixture dovecot;
    StartDovecot(dovecot, messages);
    reference.Pass(Bench, dovecot.Port(), messages); // lets Dovecot index the mail, untimed
    for (const Delay& delay : delays)
        RestartPass(dovecot, messages, delay, reference);
}

// A server of the plain protocol: no CAPA, no UIDL, so every pass fetches every header, one
// command at a time, as the program did before it knew of either.
void PlainServer(int messages, const QList<Delay>& delays, const ReferenceClient& reference)
{
    MailboxServer server(MailboxServer::Threading::OwnThread);
    server.SetUser("bench", "bench-pw", MessageFactory(2026).RawMessages(messages));
    if (server.Port() == 0)
        Fail(QStringLiteral("the fixture server does not listen"));
    for (const Delay& delay : delays) {
        Table::Progress(QStringLiteral("cache: plain server, %1 messages, %2, %3 rounds")
                            .arg(messages)
                            .arg(Rtt(delay.roundTripMs))
                            .arg(delay.rounds));
        const Link link(server.Port(), delay.roundTripMs);
        OurProgram ours(Bench, link.Port());
        const auto ourPass = [&] {
            const Sample s = ours.Pass(OurProgram::Cpu::ThisThread);
            ours.ExpectRows(messages);
            return s;
        };
        const Comparison runs = Alternate(
            delay.rounds, ourPass, [&] { return reference.Pass(Bench, link.Port(), messages); });
        WallRow(QStringLiteral("7 no UIDL, no PIPELINING, fixture server, N=%1, %2")
                    .arg(messages)
                    .arg(Rtt(delay.roundTripMs)),
                runs, QStringLiteral("ratio ≈ 1.0 (as before)"));
    }
}

// The heap that the cache of one account takes: rows built from generated messages by the row
// builder, kept beside a list that holds the same rows, as in the program, where the two share
// the rows' texts; then the cache alone, once the list is gone.
void CacheMemory(int rows)
{
    Table::Progress(QStringLiteral("cache: memory of %1 rows").arg(rows));
    const MessageFactory factory(2029);
    QList<MailRow> list;
    QByteArrayList ids;
    list.reserve(rows);
    ids.reserve(rows);
    const qint64 start = ProcStatus::HeapInUse();
    constexpr int Batch = 1000;
    for (int first = 0; first < rows; first += Batch) {
        for (const QByteArray& raw : factory.RawMessages(qMin(Batch, rows - first), first))
            list << BuildMailRow("+OK\r\n" + raw + "\r\n.\r\n", QString());
    }
    for (int n = 1; n <= rows; ++n) // Dovecot's ids: two 8-digit hexadecimal numbers
        ids << QByteArray::number(n, 16).rightJustified(8, '0') + "5f3a9c21";
    const qint64 listed = ProcStatus::HeapInUse();

    auto cache = std::make_unique<MailboxHeaders>();
    cache->BeginPass(ids);
    for (int n = 1; n <= rows; ++n) {
        MailRow row = list[n - 1];
        cache->Listed(n, row);
    }
    cache->EndPass();
    ids.clear();
    const qint64 beside = ProcStatus::HeapInUse();
    list.clear();
    list.squeeze();
    const qint64 alone = ProcStatus::HeapInUse();
    cache.reset();
    const qint64 end = ProcStatus::HeapInUse();

    const QString item = QStringLiteral("7 cache memory, %1 rows").arg(rows);
    Table::Row(item, QStringLiteral("heap per row of the list's rows, for comparison (bytes)"),
               Table::Number(double(listed - start) / rows, 0));
    Table::Row(item, QStringLiteral("heap per row of the cache beside the list (bytes)"),
               Table::Number(double(beside - listed) / rows, 0));
    Table::Row(item, QStringLiteral("heap per row, the cache alone (bytes)"),
               Table::Number(double(alone - end) / rows, 0));
    Table::Row(item, QStringLiteral("heap of the cache alone (MB)"),
               Table::Number(double(alone - end) / 1048576, 1));
}

// A later pass of ours over unchanged mail, for callgrind to count on its own: the first pass,
// which fills the cache, and the second, which finds every row known and keeps them as listed,
// run outside it (--toggle-collect='*CountedLaterPass*'). The counted pass is what each tick of a
// program that runs all day costs while nothing changes.
Q_NEVER_INLINE Sample CountedLaterPass(OurProgram& ours) { return ours.Pass(); }

void CountLaterPass(int messages)
{
    DovecotFixture dovecot;
    StartDovecot(dovecot, messages);
    OurProgram ours(Bench, dovecot.Port());
    for (int pass = 0; pass < 2; ++pass) {
        ours.Pass();
        ours.ExpectRows(messages);
    }
    CountedLaterPass(ours);
    ours.ExpectRows(messages);
}

QList<Delay> Delays(const QCommandLineParser& parser, const QString& name,
                    const QList<Delay>& fallback)
{
    if (!parser.isSet(name))
        return fallback;
    QList<Delay> delays;
    for (const QString& part : parser.value(name).split(u',')) {
        const QStringList pair = part.split(u':');
        bool rttOk = false, roundsOk = false;
        const Delay d{pair.value(0).toInt(&rttOk), pair.value(1).toInt(&roundsOk)};
        if (pair.size() != 2 || !rttOk || !roundsOk || d.roundTripMs < 0 || d.rounds <= 0)
            Fail(QStringLiteral("--%1 wants rtt:rounds pairs separated by commas").arg(name));
        delays << d;
    }
    return delays;
}

} // namespace

int main(int argc, char* argv[])
{
    BenchEnvironment environment;
    QApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The id cache and pipelined TOP."));
    parser.addHelpOption();
    AddReferenceOptions(parser);
    const auto option = [&](const char* name, const char* what, const char* value) {
        parser.addOption(
            {QString::fromLatin1(name), QString::fromLatin1(what), QString::fromLatin1(value)});
    };
    option("first", "Messages of the first pass.", "n");
    option("second", "Messages of the second pass.", "n");
    option("plain", "Messages of the plain server.", "n");
    option("restart", "Messages of the first pass after a restart.", "n");
    option("restart-delays", "Round-trip times and rounds of the pass after a restart.",
           "ms:n,ms:n");
    option("only", "Run only these cases: first, large, second, restart, plain, memory.",
           "case,case");
    option("cache-rows", "Row counts of the memory case.", "n,n");
    option("large", "Message counts of the large first passes.", "n,n");
    option("large-delays", "Round-trip times and rounds of the large first passes.", "ms:n,ms:n");
    option("first-delays", "Round-trip times and rounds of the first pass.", "ms:n,ms:n");
    option("second-delays", "Round-trip times and rounds of the second pass.", "ms:n,ms:n");
    option("plain-delays", "Round-trip times and rounds of the plain server.", "ms:n,ms:n");
    option("count-later", "One untimed later pass over this many messages, for callgrind.", "n");
    parser.process(application);
    if (parser.isSet(QStringLiteral("count-later"))) {
        CountLaterPass(IntOption(parser, QStringLiteral("count-later"), 10000));
        return 0;
    }
    const ReferenceClient reference(ReadReferenceOptions(parser));
    const QStringList only = parser.value(QStringLiteral("only")).split(u',', Qt::SkipEmptyParts);
    const auto runs = [&](const char* name) {
        return only.isEmpty() || only.contains(QLatin1String(name));
    };

    if (runs("first"))
        FirstPass(IntOption(parser, QStringLiteral("first"), 1000),
                  Delays(parser, QStringLiteral("first-delays"), {{10, 3}, {40, 3}}), reference);
    if (runs("large"))
        LargeFirstPass(IntListOption(parser, QStringLiteral("large"), {10000, 50000}),
                       Delays(parser, QStringLiteral("large-delays"), {{10, 3}, {40, 3}}),
                       reference);
    if (runs("second"))
        SecondPass(IntOption(parser, QStringLiteral("second"), 10000),
                   Delays(parser, QStringLiteral("second-delays"), {{0, 7}, {10, 1}}), reference);
    if (runs("restart"))
        RestartPass(IntOption(parser, QStringLiteral("restart"), 10000),
                    Delays(parser, QStringLiteral("restart-delays"), {{0, 7}, {10, 1}}), reference);
    if (runs("plain"))
        PlainServer(IntOption(parser, QStringLiteral("plain"), 1000),
                    Delays(parser, QStringLiteral("plain-delays"), {{0, 7}, {10, 3}}), reference);
    if (runs("memory"))
        for (const int rows : IntListOption(parser, QStringLiteral("cache-rows"), {10000, 100000}))
            CacheMemory(rows);
    return 0;
}
