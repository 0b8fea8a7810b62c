#pragma once

#include <QList>
#include <QtGlobal>

#include <functional>

// Clocks in seconds. CPU time is user plus system time.
double WallSeconds();
double ProcessCpuSeconds(); // every thread of this process
double ThreadCpuSeconds();  // the calling thread only

// One timed run.
struct Sample
{
    double wall = 0;
    double cpu = 0;
    qint64 peakKb = 0; // the peak resident size of a process run for it, where measured
};

double Median(QList<double> values);
// The median wall time and the median CPU time, each on its own.
Sample Median(const QList<Sample>& samples);

// Both sides of a comparison, run in turn on the same data: each round runs both, and the side
// that goes first alternates from round to round, so a machine that speeds up or slows down
// during the run weighs on both alike.
struct Comparison
{
    QList<Sample> ours;
    QList<Sample> reference;
};
// The wall or CPU seconds of each sample, in order.
QList<double> Walls(const QList<Sample>& samples);
QList<double> Cpus(const QList<Sample>& samples);
Comparison Alternate(int rounds, const std::function<Sample()>& ours,
                     const std::function<Sample()>& reference);
// The same for any number of sides: each round runs every side once, starting one side further
// on than the round before. The samples come back side by side.
QList<QList<Sample>> Rotate(int rounds, const QList<std::function<Sample()>>& sides);
