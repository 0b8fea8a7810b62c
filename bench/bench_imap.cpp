// IMAP against a private Dovecot, as users run the program (IDLE on): a first pass over 1,000
// and 10,000 unseen messages of a fresh program, on loopback and through a relay that delays
// each piece as a link with a round trip would, against imap_reference.py (Python's imaplib
// doing the same fetch in batches of 100, and in one UID FETCH); a later pass with nothing new, on
// the connection kept to idle and on a new one, against imaplib asking only for the unseen UIDs;
// and the time from a delivery into the Maildir to the desktop notification while the program
// idles, through a private session bus to the real dunst, the notification seen on the bus by
// dbus-monitor.
#include "common/BenchEnvironment.h"
#include "common/DelayRelay.h"
#include "common/Measure.h"
#include "common/OurProgram.h"
#include "common/ReferenceClient.h"
#include "common/Table.h"
#include "mail/CheckCycle.h"
#include "platform/DesktopNotifier.h"
#include "support/DovecotFixture.h"
#include "support/DunstFixture.h"
#include "support/MessageFactory.h"
#include "support/PrivateBus.h"
#include "ui/frmMail.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <memory>

#include <time.h>

namespace {

Account Bench()
{
    Account account{QStringLiteral("127.0.0.1"), QStringLiteral("bench"),
                    QStringLiteral("bench-pw")};
    account.protocol = 1; // IMAP
    return account;
}

QString Micro(double seconds) { return Table::Number(seconds * 1e6, 1); }
QString Millis(double seconds, int decimals = 1) { return Table::Number(seconds * 1e3, decimals); }

// Waits, running the events, until done() holds; false when it did not within the time.
bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    QEventLoop loop;
    QTimer poll;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start(5);
    limit.start(timeoutMs);
    if (!done())
        loop.exec();
    return done();
}

DovecotFixture* StartDovecot(DovecotFixture& dovecot, int messages)
{
    dovecot.EnableImap();
    dovecot.AddUser("bench", "bench-pw", MessageFactory(2026).RawMessages(messages));
    if (!dovecot.Start())
        Fail(dovecot.Error());
    return &dovecot;
}

struct Delay
{
    int roundTripMs;
    int rounds;
};

// Through a relay that holds each piece for half the round trip each way, or straight to the
// server on loopback.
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

void FirstPass(DovecotFixture& dovecot, int messages, const Delay& delay,
               const ReferenceClient& reference, const QString& script)
{
    const Link link(dovecot.ImapPort(), delay.roundTripMs);
    const quint16 port = link.Port();
    const int rounds = delay.rounds;
    // Every round starts the program afresh: its cache is empty and every header is fetched.
    const auto ourPass = [&] {
        OurProgram ours(Bench(), port);
        const Sample s = ours.Pass();
        ours.ExpectRows(messages);
        return s;
    };
    const auto theirPass = [&] { return reference.Run(script, Bench(), port, {}, messages); };
    const auto oneFetch = [&] {
        return reference.Run(script, Bench(), port, {QStringLiteral("--one-fetch")}, messages);
    };
    // The first logins let the server index the new mail; neither side is timed on them.
    ourPass();
    theirPass();
    Table::Progress(QStringLiteral("imap: first pass, RTT %1 ms, %2 rounds")
                        .arg(delay.roundTripMs)
                        .arg(rounds));
    const QList<QList<Sample>> sides = Rotate(rounds, {ourPass, theirPass, oneFetch});
    const Comparison runs{sides[0], sides[1]};
    const Sample o = Median(runs.ours);
    const Sample r = Median(runs.reference);
    const double n = messages;
    QString item = QStringLiteral("9 IMAP first pass (every header), Dovecot, N=%1").arg(messages);
    if (delay.roundTripMs > 0)
        item += QStringLiteral(", RTT %1 ms").arg(delay.roundTripMs);
    Table::Row(item, QStringLiteral("wall per message (µs), ref. imaplib"), Micro(o.wall / n),
               Micro(r.wall / n), Table::RoundRatio(Walls(runs.ours), Walls(runs.reference)),
               QStringLiteral("ratio ≤ 0.5"));
    Table::Row(item, QStringLiteral("CPU per message (µs), ref. imaplib"), Micro(o.cpu / n),
               Micro(r.cpu / n), Table::RoundRatio(Cpus(runs.ours), Cpus(runs.reference)));
    Table::Row(item, QStringLiteral("… imaplib, every header in one UID FETCH: wall (µs)"), {},
               Micro(Median(Walls(sides[2])) / n),
               Table::RoundRatio(Walls(runs.ours), Walls(sides[2])));
}

void LaterPass(DovecotFixture& dovecot, int messages, int rounds, const ReferenceClient& reference,
               const QString& script)
{
    const quint16 port = dovecot.ImapPort();
    // Two programs kept loaded, each past its first pass: one idles between passes, as users
    // run it, and runs the next on that connection (DONE, UID SEARCH UNSEEN, IDLE); the other
    // logs in for every pass, as it does with a server that cannot idle.
    OurProgram kept(Bench(), port);
    kept.Pass();
    kept.ExpectRows(messages);
    if (kept.Window().Cycle().IdlingCount() != 1)
        Fail(QStringLiteral("the program does not idle after its pass"));
    OurProgram polled(Bench(), port);
    polled.Window().Cycle().Options().idle = false;
    polled.Pass();
    polled.ExpectRows(messages);
    const auto pass = [messages](OurProgram& ours) {
        const Sample s = ours.Pass();
        ours.ExpectRows(messages);
        return s;
    };
    Table::Progress(QStringLiteral("imap: later pass, %1 rounds").arg(rounds));
    const QList<QList<Sample>> runs =
        Rotate(rounds, {[&] { return pass(kept); }, [&] { return pass(polled); },
                        [&] {
                            return reference.Run(script, Bench(), port,
                                                 {QStringLiteral("--search-only")}, messages);
                        }});
    if (kept.Log().count(QStringLiteral("接続を保ったまま確認します")) != 1)
        Fail(QStringLiteral("the later pass did not run on the kept connection:\n") + kept.Log());
    const QString item =
        QStringLiteral("9 IMAP later pass (nothing new), Dovecot, N=%1").arg(messages);
    const QList<double> searched = Walls(runs[2]);
    Table::Row(item,
               QStringLiteral("wall per pass (ms), kept connection, ref. imaplib search only"),
               Millis(Median(Walls(runs[0]))), Millis(Median(searched)),
               Table::RoundRatio(Walls(runs[0]), searched), QStringLiteral("one round trip set"));
    Table::Row(item, QStringLiteral("… new connection, no IDLE (ms)"),
               Millis(Median(Walls(runs[1]))), Millis(Median(searched)),
               Table::RoundRatio(Walls(runs[1]), searched));
    Table::Row(item, QStringLiteral("CPU per pass (ms), kept connection, ref. imaplib search only"),
               Millis(Median(Cpus(runs[0]))), Millis(Median(Cpus(runs[2]))),
               Table::RoundRatio(Cpus(runs[0]), Cpus(runs[2])));
}

double RealSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The Notify calls that pass over the bus, with the moment dbus-monitor saw each (the real-time
// clock, in seconds).
class NotifyWatch
{
public:
    explicit NotifyWatch(const QString& address)
    {
        QObject::connect(&m_monitor, &QProcess::readyReadStandardOutput, &m_monitor, [this] {
            m_pending += m_monitor.readAllStandardOutput();
            qsizetype end;
            while ((end = m_pending.indexOf('\n')) >= 0) {
                const QByteArrayList fields = m_pending.left(end).split('\t');
                m_pending.remove(0, end + 1);
                // type, timestamp, serial, sender, destination, path, interface, member
                if (fields.size() >= 8 && fields[0] == "mc" && fields[7] == "Notify")
                    seen << fields[1].toDouble();
            }
        });
        m_monitor.start(QStringLiteral("dbus-monitor"),
                        {QStringLiteral("--address"), address, QStringLiteral("--profile"),
                         QStringLiteral("interface='org.freedesktop.Notifications'")});
        if (!m_monitor.waitForStarted())
            Fail(QStringLiteral("dbus-monitor does not start: ") + m_monitor.errorString());
    }
    ~NotifyWatch()
    {
        m_monitor.terminate();
        m_monitor.waitForFinished(3000);
    }
    QList<double> seen;

private:
    QProcess m_monitor;
    QByteArray m_pending;
};

void DeliveryToNotification(int rounds)
{
    PrivateBus bus;
    if (!bus.IsRunning()) {
        Table::Note(
            QStringLiteral("IMAP: no private bus (%1), no notification figures.").arg(bus.Error()));
        return;
    }
    DunstFixture dunst(bus.Address(), QStringLiteral("no"));
    if (!dunst.Start()) {
        Table::Note(QStringLiteral("IMAP: dunst does not start (%1), no notification figures.")
                        .arg(dunst.Error().left(200)));
        return;
    }
    NotifyWatch watch(bus.Address());
    DovecotFixture dovecot;
    StartDovecot(dovecot, 0);
    DesktopNotifier notifier(bus.Connect(QStringLiteral("mirobu-bench")));
    // Not paused, as users run it: news from the server starts a pass (a paused program lets
    // the next check find it). The first pass runs as the program loads; the check timer counts
    // towards the next one in an hour.
    OurProgram ours(Bench(), dovecot.ImapPort(), OurProgram::Start::Checking);
    ours.Window().SetNotifier(&notifier);
    CheckCycle& cycle = ours.Window().Cycle();
    // The moment the server's news started a pass splits the time into the server's part and
    // ours.
    double passBegan = 0;
    QObject::connect(&cycle, &CheckCycle::PassBegan, &cycle, [&] { passBegan = RealSeconds(); });
    // dbus-monitor has begun to watch once it sees a first call: the notification of a first
    // message, untimed.
    QList<double> latencies, server, program;
    const MessageFactory messages(2031);
    for (int round = 0; round <= rounds; ++round) {
        if (!WaitFor([&] { return !cycle.Checking && cycle.IdlingCount() == 1; }, 10000))
            Fail(QStringLiteral("the program does not idle:\n") + ours.Log());
        QEventLoop settle; // the connection is back in IDLE, and the last notice has settled
        QTimer::singleShot(300, &settle, &QEventLoop::quit);
        settle.exec();
        const qsizetype before = watch.seen.size();
        const double delivered = RealSeconds();
        if (!dovecot.AddMessage("bench", messages.Make(round).raw))
            Fail(dovecot.Error());
        if (!WaitFor([&] { return watch.seen.size() > before; }, 20000))
            Fail(QStringLiteral("no notification came within 20 s; the log:\n") + ours.Log());
        if (round > 0) {
            latencies << watch.seen.last() - delivered;
            server << passBegan - delivered;
            program << watch.seen.last() - passBegan;
        }
        if (ours.Rows() != round + 1)
            Fail(QStringLiteral("the list does not show the delivered mail:\n") + ours.Log());
    }
    ours.Window().SetNotifier(nullptr);
    const auto spread = [](QList<double> values, int decimals) {
        std::sort(values.begin(), values.end());
        return Millis(Median(values), decimals) + QStringLiteral(" (") +
               Millis(values.first(), decimals) + QStringLiteral("–") +
               Millis(values.last(), decimals) + QStringLiteral(")");
    };
    const QString item =
        QStringLiteral("9 IMAP idling, delivery into the Maildir to the notification");
    Table::Row(
        item, QStringLiteral("median (ms), fastest–slowest of %1 deliveries").arg(latencies.size()),
        spread(latencies, 0), {}, {}, QStringLiteral("≤ 2000"));
    Table::Row(item, QStringLiteral("… the server, until its news starts our pass (ms)"),
               spread(server, 0));
    Table::Row(item, QStringLiteral("… ours, from the news to the Notify call (ms)"),
               spread(program, 1));
}

} // namespace

int main(int argc, char* argv[])
{
    BenchEnvironment environment;
    QApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("IMAP passes and IDLE."));
    parser.addHelpOption();
    AddReferenceOptions(parser);
    parser.addOption(
        {QStringLiteral("sizes"), QStringLiteral("Unseen message counts."), QStringLiteral("n,n")});
    parser.addOption({QStringLiteral("rounds"), QStringLiteral("Timed rounds per side and size."),
                      QStringLiteral("n")});
    parser.addOption({QStringLiteral("deliveries"),
                      QStringLiteral("Timed deliveries while idling."), QStringLiteral("n")});
    parser.addOption({QStringLiteral("first-delays"),
                      QStringLiteral("Round-trip times and rounds of the first pass (on loopback, "
                                     "--rounds)."),
                      QStringLiteral("ms:n,ms:n"), QStringLiteral("0:7,40:3")});
    parser.process(application);
    const QList<int> sizes = IntListOption(parser, QStringLiteral("sizes"), {1000, 10000});
    const int rounds = IntOption(parser, QStringLiteral("rounds"), 7);
    const int deliveries = IntOption(parser, QStringLiteral("deliveries"), 15);
    QList<Delay> delays;
    for (const QString& part : parser.value(QStringLiteral("first-delays")).split(u',')) {
        const QStringList pair = part.split(u':');
        bool rttOk = false, roundsOk = false;
        const Delay d{pair.value(0).toInt(&rttOk), pair.value(1).toInt(&roundsOk)};
        if (pair.size() != 2 || !rttOk || !roundsOk || d.roundTripMs < 0 || d.rounds <= 0)
            Fail(QStringLiteral("--first-delays wants rtt:rounds pairs separated by commas"));
        delays << d;
    }
    const ReferenceOptions options = ReadReferenceOptions(parser);
    const ReferenceClient reference(options);
    for (const int size : sizes) {
        Table::Progress(QStringLiteral("imap: Dovecot with %1 unseen messages").arg(size));
        DovecotFixture dovecot;
        StartDovecot(dovecot, size);
        for (const Delay& delay : delays)
            FirstPass(dovecot, size, delay.roundTripMs > 0 ? delay : Delay{0, rounds}, reference,
                      options.script);
        LaterPass(dovecot, size, rounds, reference, options.script);
    }
    Table::Progress(
        QStringLiteral("imap: delivery to notification, %1 deliveries").arg(deliveries));
    DeliveryToNotification(deliveries);
    Table::Note(QStringLiteral(
        "IMAP: Dovecot with its own configuration, mailbox_idle_check_interval 1 s (the default is "
        "30 s; a change in a Maildir reaches an idling client by inotify either way); the "
        "notification is timed when dbus-monitor sees its Notify call on the bus to dunst."));
    return 0;
}
