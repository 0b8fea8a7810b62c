#pragma once

#include <QList>
#include <QString>

// What a benchmark hands to run-all.sh: one line per figure on standard output, tab-separated
// and tagged, which the script lays out as the table. Progress and diagnostics go to standard
// error.
namespace Table {

// item: the benchmark and its case; measure: what is measured, with its unit. A figure without a
// reference side leaves reference and ratio empty.
void Row(const QString& item, const QString& measure, const QString& ours,
         const QString& reference = {}, const QString& ratio = {}, const QString& target = {});
// A line printed under the table.
void Note(const QString& text);
// Progress on standard error.
void Progress(const QString& text);

QString Number(double value, int decimals = 1);
// ours / reference to two decimals.
QString Ratio(double ours, double reference);
// The ratio of a comparison run in rounds: the median of the per-round ratios ours[i] /
// reference[i], with their smallest and largest in brackets, "0.93 (0.88–1.02)". A ratio of two
// medians would hide how far the rounds lie apart.
QString RoundRatio(const QList<double>& ours, const QList<double>& reference);

} // namespace Table
