#pragma once

#include "common/Measure.h"

#include <QString>
#include <QStringList>

// The program itself run as its users run it from a terminal: one process per run.
namespace ProgramRun {

// Runs the binary with these arguments, its standard output read and thrown away, and returns its
// wall and CPU time (user plus system, from the kernel's account of the child) and, with peak, its
// peak resident size (0 without GNU time; GNU time's own CPU then counts too). Ends the benchmark
// unless it exits with 0 and wrote something to its standard output or nothing, as expectOutput
// says.
Sample Run(const QString& binary, const QStringList& arguments, bool expectOutput,
           bool peak = false);

// A process's peak resident size as the kernel counts it for a child, which starts from the size
// of the process that forked it: a program forked from the benchmark would count the benchmark's
// own size. GNU time, small itself, runs the program and writes the peak (kilobytes) to a file.
// The program and its arguments to run instead, and the file; empty when GNU time is missing.
QStringList PeakMeasured(const QString& program, const QStringList& arguments,
                         const QString& peakFile);
// What the file says, 0 when it says nothing.
qint64 PeakKilobytes(const QString& peakFile);

// Puts the settings this benchmark wrote (OurProgram::WriteSettings, under the benchmark's own
// name) where the program reads its own.
void ShareSettings();

} // namespace ProgramRun
