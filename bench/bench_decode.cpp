// The header decoder against straightforward decoders built from Qt's Base64 and ICU's
// converters, on typical values and on values in several charsets, and the row builder on typical
// TOP replies.
#include "common/BenchEnvironment.h"
#include "common/HeaderCorpus.h"
#include "common/Measure.h"
#include "common/ReferenceDecoder.h"
#include "common/Table.h"
#include "decode/modDecode.h"
#include "mail/MailRow.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <algorithm>
#include <functional>

namespace {

// The least CPU time a measurement covers, so that clock resolution hardly counts. With lists that
// take 2 ms a pass, SecondsPerItem makes 25 passes to reach 50 ms.
constexpr double MinimumRunSeconds = 0.05;

// Seconds per item: the whole list, again and again until the run is long enough to time.
template <class Item>
double SecondsPerItem(const QList<Item>& items, const std::function<qsizetype(const Item&)>& work)
{
    // Sums the sizes that the work returns. None of them is negative, so the test for -1 after the
    // loop never holds, but it makes the sum count as used.
    qsizetype sink = 0;
    qint64 done = 0;
    const double start = ThreadCpuSeconds();
    double elapsed = 0;
    // The clock is read once per pass over the list, not once per item, so its own cost hardly
    // shows. The list must hold at least one item, as the result is divided by the number done.
    do {
        for (const Item& item : items)
            sink += work(item);
        done += items.size();
        elapsed = ThreadCpuSeconds() - start;
    } while (elapsed < MinimumRunSeconds);
    // Keeps the compiler from dropping the work.
    if (sink == -1)
        Table::Progress(QStringLiteral("unreachable"));
    return elapsed / double(done);
}

// The median of the rounds' ratios ours / reference, with the lowest and the highest.
QString RoundRatios(const Comparison& runs)
{
    // Pairs the two sides by round, so that a slow spell of the machine that covers a whole round
    // weighs on both and largely cancels out. Rounds of 0.50, 0.40 and 0.60 give "0.50
    // (0.40–0.60)". At least one round is needed for the two ends of the range.
    QList<double> ratios;
    for (qsizetype i = 0; i < runs.ours.size(); ++i)
        ratios << runs.ours[i].wall / runs.reference[i].wall;
    std::sort(ratios.begin(), ratios.end());
    return Table::Number(Median(ratios), 2) + QStringLiteral(" (") +
           Table::Number(ratios.front(), 2) + QStringLiteral("–") +
           Table::Number(ratios.back(), 2) + QStringLiteral(")");
}

// Values on which our decoder and the straightforward one for every charset give different texts.
int Mismatches(const QList<QString>& values)
{
    // Checks against the decoder for every charset even for the typical values, whose timing uses
    // the ISO-2022-JP one. Nothing here is timed.
    CharsetReferenceDecoder reference;
    int mismatches = 0;
    for (const QString& value : values)
        if (modDecode::DecodeHeader(value) != reference.Decode(value))
            ++mismatches;
    return mismatches;
}

// Reference needs a default constructor and a Decode whose result has a size(). One instance
// serves every kind and round, so building it stays out of the timings.
template <class Reference>
void CompareDecoders(const QList<HeaderCorpus::Kind>& kinds, int rounds, const QString& target)
{
    Reference reference;
    const auto ours = [](const QString& v) { return modDecode::DecodeHeader(v).size(); };
    const auto theirs = [&reference](const QString& v) { return reference.Decode(v).size(); };
    for (const HeaderCorpus::Kind& kind : kinds) {
        const Comparison runs = Alternate(
            rounds,
            [&] {
                // The wall field carries thread CPU seconds per value here, not elapsed time, and
                // cpu stays 0; the medians and ratios below read wall only.
                return Sample{SecondsPerItem<QString>(kind.values, ours), 0};
            },
            [&] {
                return Sample{SecondsPerItem<QString>(kind.values, theirs), 0};
            });
        const double o = Median(runs.ours).wall;
        const double r = Median(runs.reference).wall;
        // The speeds are inverted times: 0.5 µs per value prints as 2.00 M. The ratio stays one of
        // times, so below 1 means that ours is faster. The target appears only beside the whole
        // corpus or a kind measured alone.
        Table::Row(
            QStringLiteral("5 decoder, %1 (%2 values)").arg(kind.name).arg(kind.values.size()),
            QStringLiteral("values per second (ratio: time per value, median of rounds, range)"),
            Table::Number(1 / o / 1e6, 2) + QStringLiteral(" M"),
            Table::Number(1 / r / 1e6, 2) + QStringLiteral(" M"), RoundRatios(runs),
            kind.name == QStringLiteral("whole corpus") || kinds.size() == 1 ? target : QString());
    }
}

void CompareOnTypicalAndMixed(int rounds)
{
    QList<HeaderCorpus::Kind> typical = HeaderCorpus::HeaderValues(3000);
    // Gathered before the whole corpus joins the list as a kind of its own, so no value is counted
    // twice.
    QList<QString> all;
    for (const HeaderCorpus::Kind& kind : typical)
        all += kind.values;
    typical.append({QStringLiteral("whole corpus"), all});
    // The ISO-2022-JP reference is the one the decoder was measured against before it read every
    // charset, so the ratio shows whether the typical values still decode as fast.
    CompareDecoders<ReferenceDecoder>(typical, rounds, QStringLiteral("ratio ≤ before (0.51)"));
    const HeaderCorpus::Kind mixed = HeaderCorpus::MixedCharsets(3000);
    CompareDecoders<CharsetReferenceDecoder>({mixed}, rounds, QStringLiteral("ratio ≤ 0.67"));

    const int typicalMismatches = Mismatches(all);
    const int mixedMismatches = Mismatches(mixed.values);
    const auto said = [](int mismatches, qsizetype values) {
        return mismatches == 0
                   ? QStringLiteral("the same text on all %1").arg(values)
                   : QStringLiteral("different texts on %1 of %2").arg(mismatches).arg(values);
    };
    Table::Note(
        QStringLiteral("Decoder: our decoder and the straightforward one for every "
                       "charset give %1 typical values and %2 mixed-charset values.")
            .arg(said(typicalMismatches, all.size()), said(mixedMismatches, mixed.values.size())));
}

void RowBuilder(int rounds)
{
    const QList<QByteArray> replies = HeaderCorpus::TopReplies(2000);
    qsizetype bytes = 0;
    for (const QByteArray& reply : replies)
        bytes += reply.size();
    // Built once outside the timed work, so that only the row builder is measured.
    const QString host = QStringLiteral("mail.example.jp");
    QList<double> perRow;
    for (int round = 0; round < rounds; ++round)
        perRow << SecondsPerItem<QByteArray>(replies, [&host](const QByteArray& reply) {
            return BuildMailRow(reply, host).Subject.size();
        });
    std::sort(perRow.begin(), perRow.end());
    const double seconds = Median(perRow);
    // The longest time gives the lowest rate, hence back() before front(): times of 12.5, 20 and
    // 25 µs print as "50 k (40–80 k; 20.00)".
    Table::Row(QStringLiteral("5 row builder, %1 TOP replies of %2 bytes on average")
                   .arg(replies.size())
                   .arg(bytes / replies.size()),
               QStringLiteral("rows per second, median of rounds and range (µs per row)"),
               Table::Number(1 / seconds / 1e3, 0) + QStringLiteral(" k (") +
                   Table::Number(1 / perRow.back() / 1e3, 0) + QStringLiteral("–") +
                   Table::Number(1 / perRow.front() / 1e3, 0) + QStringLiteral(" k; ") +
                   Table::Number(seconds * 1e6, 2) + QStringLiteral(")"));
}

} // namespace

int main(int argc, char* argv[])
{
    BenchEnvironment environment;
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The header decoder and the row builder."));
    parser.addHelpOption();
    parser.addOption(
        {QStringLiteral("rounds"), QStringLiteral("Timed rounds per side."), QStringLiteral("n")});
    // Ends the program by itself on --help or an unknown option.
    parser.process(application);
    const int rounds = IntOption(parser, QStringLiteral("rounds"), 11);
    if (!ReferenceDecoder::IsAvailable())
        Fail(QStringLiteral("Qt has no ISO-2022-JP converter (it needs ICU) for the reference"));

    Table::Progress(QStringLiteral("decoder: building the corpus"));
    CompareOnTypicalAndMixed(rounds);
    Table::Progress(QStringLiteral("decoder: the row builder"));
    RowBuilder(rounds);
    return 0;
}
