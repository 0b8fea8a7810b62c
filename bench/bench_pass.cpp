// A whole first check pass against a private Dovecot, ours against the poplib script, at 1,000
// and 10,000 messages, with the main window hidden as it is most of the day, and with the list
// shown. Every round starts the program afresh, so its cache is empty and every header is fetched.
//
// With --count-pass it makes one pass of ours alone and times nothing: run-all.sh runs that
// under callgrind, whose instruction count per message does not drift with the machine's load.
#include "common/BenchEnvironment.h"
#include "common/Measure.h"
#include "common/OurProgram.h"
#include "common/ReferenceClient.h"
#include "common/Table.h"
#include "support/DovecotFixture.h"
#include "support/MessageFactory.h"
#include "ui/MailListModel.h"
#include "ui/frmMail.h"

#include <QApplication>
#include <QCommandLineParser>

#include <algorithm>

namespace {

const Account Bench{QStringLiteral("127.0.0.1"), QStringLiteral("bench"),
                    QStringLiteral("bench-pw")};

struct PerMessage
{
    Sample ours;      // seconds per message
    Sample reference; // seconds per message
    // Our CPU seconds per message over the first and over the last thousand rows of a pass, when
    // the pass has at least two thousand: what the list, the log and the replies cost once the
    // list is long, against what they cost while it is short.
    double firstThousand = 0;
    double lastThousand = 0;
    // ours / reference, the median of the rounds' ratios with their spread
    QString wallRatio;
    QString cpuRatio;
};

// Our CPU time as the list grows. The list shows new rows in batches, so the clock reads the
// time at every batch and takes the batches that end nearest the first thousand rows and the
// last thousand.
class RowClock
{
public:
    RowClock(const MailListModel* list, int rows) : m_rows(rows)
    {
        QObject::connect(list, &QAbstractItemModel::rowsInserted, &m_context,
                         [this](const QModelIndex&, int, int last) {
                             m_marks.append({last + 1, ProcessCpuSeconds()});
                         });
    }
    void Start() { m_marks = {{0, ProcessCpuSeconds()}}; }
    // After a pass: records its CPU seconds per message over the first and the last thousand.
    void Stop()
    {
        if (m_rows < 2 * Thousand || m_marks.last().rows != m_rows)
            return;
        const auto reached = [this](int rows) {
            return *std::find_if(m_marks.cbegin(), m_marks.cend(),
                                 [rows](const Mark& m) { return m.rows >= rows; });
        };
        const Mark early = reached(Thousand);
        const Mark late = *std::find_if(m_marks.crbegin(), m_marks.crend(), [this](const Mark& m) {
            return m.rows <= m_rows - Thousand;
        });
        first << (early.cpu - m_marks.first().cpu) / early.rows;
        last << (m_marks.last().cpu - late.cpu) / (m_rows - late.rows);
    }
    QList<double> first, last; // seconds per message, one entry per pass

private:
    struct Mark
    {
        int rows;
        double cpu;
    };
    static constexpr int Thousand = 1000;
    QObject m_context;
    int m_rows;
    QList<Mark> m_marks;
};

struct Setup
{
    quint16 port = 0;
    int messages = 0;
    int rounds = 0;
    bool shown = false;
};

PerMessage Compare(const Setup& setup, const ReferenceClient& reference)
{
    // Every round starts the program afresh, so that its pass fetches every header, as the first
    // pass after the program's start does: a program that has listed the mail before takes the
    // rows of unchanged messages from its cache, which bench_cache measures.
    QList<double> first, last;
    const auto ourPass = [&] {
        OurProgram ours(Bench, setup.port);
        if (setup.shown)
            ours.Window().show();
        RowClock rows(ours.Window().lsvMailRows, setup.messages);
        rows.Start();
        const Sample s = ours.Pass();
        rows.Stop();
        ours.ExpectRows(setup.messages);
        first += rows.first;
        last += rows.last;
        return s;
    };
    const auto theirPass = [&] { return reference.Pass(Bench, setup.port, setup.messages); };
    // The first logins let the server index the new mail; neither side is timed on them.
    ourPass();
    theirPass();
    first.clear();
    last.clear();
    Table::Progress(QStringLiteral("pass: %1 rounds").arg(setup.rounds));
    const Comparison runs = Alternate(setup.rounds, ourPass, theirPass);
    const Sample o = Median(runs.ours);
    const Sample r = Median(runs.reference);
    const double n = setup.messages;
    return {{o.wall / n, o.cpu / n},
            {r.wall / n, r.cpu / n},
            Median(first),
            Median(last),
            Table::RoundRatio(Walls(runs.ours), Walls(runs.reference)),
            Table::RoundRatio(Cpus(runs.ours), Cpus(runs.reference))};
}

QString Micro(double seconds) { return Table::Number(seconds * 1e6, 1); }

void Report(const QString& item, const PerMessage& m, const QString& wallTarget)
{
    Table::Row(item, QStringLiteral("wall per message (µs)"), Micro(m.ours.wall),
               Micro(m.reference.wall), m.wallRatio, wallTarget);
    Table::Row(item, QStringLiteral("CPU per message (µs)"), Micro(m.ours.cpu),
               Micro(m.reference.cpu), m.cpuRatio);
    if (m.firstThousand > 0)
        Table::Row(item, QStringLiteral("our CPU per message, first and last 1000 rows (µs)"),
                   Micro(m.firstThousand) + QStringLiteral(" → ") + Micro(m.lastThousand), {},
                   Table::Number(m.lastThousand / m.firstThousand, 2) +
                       QStringLiteral(" (last / first)"),
                   QStringLiteral("≈ 1.0 (flat)"));
}

// Flat means the time per message does not grow with the size of the mailbox.
void ReportFlatness(const QString& server, const QList<int>& sizes, const QList<PerMessage>& m)
{
    if (sizes.size() < 2)
        return;
    const PerMessage& small = m.first();
    const PerMessage& large = m.last();
    const QString item = QStringLiteral("1 first pass, %1, N=%2 against N=%3")
                             .arg(server)
                             .arg(sizes.last())
                             .arg(sizes.first());
    Table::Row(item, QStringLiteral("wall per message, large / small"),
               Table::Number(large.ours.wall / small.ours.wall, 2),
               Table::Number(large.reference.wall / small.reference.wall, 2), {},
               QStringLiteral("≈ 1.0 (flat)"));
    Table::Row(item, QStringLiteral("CPU per message, large / small"),
               Table::Number(large.ours.cpu / small.ours.cpu, 2),
               Table::Number(large.reference.cpu / small.reference.cpu, 2), {},
               QStringLiteral("≈ 1.0 (flat)"));
}

void AgainstDovecot(const QList<int>& sizes, int rounds, const ReferenceClient& reference)
{
    QList<PerMessage> results;
    for (const int size : sizes) {
        Table::Progress(QStringLiteral("pass: Dovecot with %1 messages").arg(size));
        DovecotFixture dovecot;
        dovecot.AddUser("bench", "bench-pw", MessageFactory(2026).RawMessages(size));
        if (!dovecot.Start())
            Fail(dovecot.Error());
        results << Compare({dovecot.Port(), size, rounds}, reference);
        // Dovecot lists PIPELINING: the TOP commands of a first pass are sent ahead.
        Report(QStringLiteral("1 first pass, Dovecot, N=%1").arg(size), results.last(),
               QStringLiteral("ratio ≤ 0.5"));
        if (size == sizes.first()) {
            Table::Progress(QStringLiteral("pass: Dovecot with %1 messages, list shown").arg(size));
            Report(QStringLiteral("1 first pass, Dovecot, N=%1, list shown").arg(size),
                   Compare({dovecot.Port(), size, rounds, true}, reference), {});
        }
    }
    ReportFlatness(QStringLiteral("Dovecot"), sizes, results);
}

// One pass of ours, for callgrind to count (--toggle-collect='OurProgram::Pass*').
void CountPass(int messages)
{
    DovecotFixture dovecot;
    dovecot.AddUser("bench", "bench-pw", MessageFactory(2026).RawMessages(messages));
    if (!dovecot.Start())
        Fail(dovecot.Error());
    OurProgram ours(Bench, dovecot.Port());
    ours.Pass();
    ours.ExpectRows(messages);
}

} // namespace

int main(int argc, char* argv[])
{
    BenchEnvironment environment;
    QApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Whole check passes."));
    parser.addHelpOption();
    AddReferenceOptions(parser);
    parser.addOption(
        {QStringLiteral("sizes"), QStringLiteral("Message counts."), QStringLiteral("n,n")});
    parser.addOption({QStringLiteral("rounds"), QStringLiteral("Timed rounds per side and size."),
                      QStringLiteral("n")});
    parser.addOption({QStringLiteral("count-pass"),
                      QStringLiteral("One untimed pass of ours per size, for callgrind.")});
    parser.process(application);
    const QList<int> sizes = IntListOption(parser, QStringLiteral("sizes"), {1000, 10000});
    if (parser.isSet(QStringLiteral("count-pass"))) {
        for (const int size : sizes)
            CountPass(size);
        return 0;
    }
    const int rounds = IntOption(parser, QStringLiteral("rounds"), 7);
    const ReferenceClient reference(ReadReferenceOptions(parser));
    AgainstDovecot(sizes, rounds, reference);
    return 0;
}
