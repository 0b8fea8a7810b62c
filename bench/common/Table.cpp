/*
 * Prints the benchmark's tagged lines and formats the figures that go into them. Callers turn
 * numbers into text with Number, Ratio or RoundRatio and pass the results to Row. Each line is
 * flushed at once, so it appears promptly even when the output is a pipe.
 */
#include "common/Table.h"

#include "common/Measure.h"

#include <algorithm>
#include <cstdio>

namespace Table {
namespace {

// Tabs and line ends would break the line format.
QByteArray Cell(const QString& text)
{
    QString clean = text;
    clean.replace(u'\t', u' ').replace(u'\n', u' ');
    return clean.toUtf8();
}

} // namespace

void Row(const QString& item, const QString& measure, const QString& ours, const QString& reference,
         const QString& ratio, const QString& target)
{
    // The temporary byte arrays live until the whole call ends, so their pointers stay valid while
    // printf reads them.
    std::printf("ROW\t%s\t%s\t%s\t%s\t%s\t%s\n", Cell(item).constData(), Cell(measure).constData(),
                Cell(ours).constData(), Cell(reference).constData(), Cell(ratio).constData(),
                Cell(target).constData());
    std::fflush(stdout);
}

void Note(const QString& text)
{
    std::printf("NOTE\t%s\n", Cell(text).constData());
    std::fflush(stdout);
}

void Progress(const QString& text)
{
    std::fprintf(stderr, "  %s\n", text.toUtf8().constData());
    std::fflush(stderr);
}

QString Number(double value, int decimals) { return QString::number(value, 'f', decimals); }

QString Ratio(double ours, double reference)
{
    if (reference <= 0)
        return QStringLiteral("n/a");
    return QString::number(ours / reference, 'f', 2);
}

QString RoundRatio(const QList<double>& ours, const QList<double>& reference)
{
    QList<double> ratios;
    // Pairs go by round, up to the shorter list; a round whose reference is not positive is left
    // out.
    for (qsizetype i = 0; i < qMin(ours.size(), reference.size()); ++i)
        if (reference[i] > 0)
            ratios << ours[i] / reference[i];
    if (ratios.isEmpty())
        return QStringLiteral("n/a");
    const QString median = QString::number(Median(ratios), 'f', 2);
    if (ratios.size() == 1)
        return median;
    // For ours 2, 3, 9 against 2, 2, 3 the ratios are 1, 1.5 and 3, which gives "1.50
    // (1.00–3.00)".
    const auto [low, high] = std::minmax_element(ratios.cbegin(), ratios.cend());
    return QStringLiteral("%1 (%2–%3)")
        .arg(median, QString::number(*low, 'f', 2), QString::number(*high, 'f', 2));
}

} // namespace Table
