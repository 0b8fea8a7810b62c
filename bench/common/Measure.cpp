/*
 * Times runs and reduces the results to figures. The three clock readers share one clock_gettime
 * helper; Rotate calls the sides and collects their samples, and Walls, Cpus and Median draw
 * numbers from them. The wall clock counts from an arbitrary point, so only the difference of two
 * readings means anything.
 */
#include "common/Measure.h"

#include <algorithm>
#include <ctime>

namespace {

double Seconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

} // namespace

double WallSeconds() { return Seconds(CLOCK_MONOTONIC); }
double ProcessCpuSeconds() { return Seconds(CLOCK_PROCESS_CPUTIME_ID); }
double ThreadCpuSeconds() { return Seconds(CLOCK_THREAD_CPUTIME_ID); }

double Median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    // The list is a copy, so sorting leaves the caller's round order alone. With 1, 3, 5, 10 the
    // middle index is 2 and the result is (3 + 5) / 2 = 4.
    std::sort(values.begin(), values.end());
    const qsizetype middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

Sample Median(const QList<Sample>& samples)
{
    QList<double> walls;
    QList<double> cpus;
    for (const Sample& s : samples) {
        walls << s.wall;
        cpus << s.cpu;
    }
    // The peak size is not reduced and stays 0.
    return {Median(walls), Median(cpus)};
}

QList<double> Walls(const QList<Sample>& samples)
{
    QList<double> walls;
    for (const Sample& s : samples)
        walls << s.wall;
    return walls;
}

QList<double> Cpus(const QList<Sample>& samples)
{
    QList<double> cpus;
    for (const Sample& s : samples)
        cpus << s.cpu;
    return cpus;
}

Comparison Alternate(int rounds, const std::function<Sample()>& ours,
                     const std::function<Sample()>& reference)
{
    const QList<QList<Sample>> samples = Rotate(rounds, {ours, reference});
    return {samples[0], samples[1]};
}

QList<QList<Sample>> Rotate(int rounds, const QList<std::function<Sample()>>& sides)
{
    QList<QList<Sample>> samples(sides.size());
    for (int round = 0; round < rounds; ++round) {
        for (qsizetype i = 0; i < sides.size(); ++i) {
            // With three sides, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0. Samples are filed
            // by side, so index n of every list belongs to round n.
            const qsizetype side = (round + i) % sides.size();
            samples[side] << sides[side]();
        }
    }
    return samples;
}
