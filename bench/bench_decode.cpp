// The header decoder against a straightforward decoder built from Qt's Base64 and ICU's
// ISO-2022-JP converter, and the row builder on typical TOP replies.
#include "common/BenchEnvironment.h"
#include "common/HeaderCorpus.h"
#include "common/Measure.h"
#include "common/ReferenceDecoder.h"
#include "common/Table.h"
#include "decode/modDecode.h"
#include "mail/MailRow.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <functional>

namespace {

constexpr double MinimumRunSeconds = 0.05;

// Seconds per item: the whole list, again and again until the run is long enough to time.
template <class Item>
double SecondsPerItem(const QList<Item>& items, const std::function<qsizetype(const Item&)>& work)
{
    qsizetype sink = 0;
    qint64 done = 0;
    const double start = ThreadCpuSeconds();
    double elapsed = 0;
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

int Mismatches(const QList<QString>& values)
{
    ReferenceDecoder reference;
    int mismatches = 0;
    for (const QString& value : values)
        if (modDecode::DecodeHeader(value) != reference.Decode(value))
            ++mismatches;
    return mismatches;
}

void CompareDecoders(const QList<HeaderCorpus::Kind>& kinds, int rounds)
{
    ReferenceDecoder reference;
    const auto ours = [](const QString& v) { return modDecode::DecodeHeader(v).size(); };
    const auto theirs = [&reference](const QString& v) { return reference.Decode(v).size(); };
    QList<QString> all;
    for (const HeaderCorpus::Kind& kind : kinds)
        all += kind.values;
    QList<HeaderCorpus::Kind> cases = kinds;
    cases.append({QStringLiteral("whole corpus"), all});
    for (const HeaderCorpus::Kind& kind : cases) {
        const Comparison runs = Alternate(
            rounds,
            [&] {
                return Sample{SecondsPerItem<QString>(kind.values, ours), 0};
            },
            [&] {
                return Sample{SecondsPerItem<QString>(kind.values, theirs), 0};
            });
        const double o = Median(runs.ours).wall;
        const double r = Median(runs.reference).wall;
        Table::Row(
            QStringLiteral("5 decoder, %1 (%2 values)").arg(kind.name).arg(kind.values.size()),
            QStringLiteral("values per second (ratio: time per value)"),
            Table::Number(1 / o / 1e6, 2) + QStringLiteral(" M"),
            Table::Number(1 / r / 1e6, 2) + QStringLiteral(" M"),
            Table::RoundRatio(Walls(runs.ours), Walls(runs.reference)));
    }
    const int mismatches = Mismatches(all);
    Table::Note(QStringLiteral("Decoder: on the %1 values of the corpus the two decoders give %2.")
                    .arg(all.size())
                    .arg(mismatches == 0
                             ? QStringLiteral("the same text")
                             : QStringLiteral("different texts for %1").arg(mismatches)));
}

void RowBuilder(int rounds)
{
    const QList<QByteArray> replies = HeaderCorpus::TopReplies(2000);
    qsizetype characters = 0;
    for (const QByteArray& reply : replies)
        characters += reply.size();
    const QString host = QStringLiteral("mail.example.jp");
    QList<double> perRow;
    for (int round = 0; round < rounds; ++round)
        perRow << SecondsPerItem<QByteArray>(replies, [&host](const QByteArray& reply) {
            return BuildMailRow(reply, host).Subject.size();
        });
    const double seconds = Median(perRow);
    Table::Row(QStringLiteral("5 row builder, %1 TOP replies of %2 characters on average")
                   .arg(replies.size())
                   .arg(characters / replies.size()),
               QStringLiteral("rows per second (µs per row)"),
               Table::Number(1 / seconds / 1e3, 0) + QStringLiteral(" k (") +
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
    parser.process(application);
    const int rounds = IntOption(parser, QStringLiteral("rounds"), 11);
    if (!ReferenceDecoder::IsAvailable())
        Fail(QStringLiteral("Qt has no ISO-2022-JP converter (it needs ICU) for the reference"));

    Table::Progress(QStringLiteral("decoder: building the corpus"));
    CompareDecoders(HeaderCorpus::HeaderValues(3000), rounds);
    Table::Progress(QStringLiteral("decoder: the row builder"));
    RowBuilder(rounds);
    return 0;
}
