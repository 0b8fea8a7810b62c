/*
 * Runs a program as a child process and turns the kernel's accounting of it into a Sample. Run
 * starts the command, directly or wrapped by PeakMeasured, drains its output, reaps it, and then
 * reads the peak from the file the wrapper left. ShareSettings is separate and has to come before
 * a Run that depends on those settings.
 */
#include "common/ProgramRun.h"

#include "common/BenchEnvironment.h"
#include "platform/SettingsStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

const QString Time = QStringLiteral("/usr/bin/time");

} // namespace

QStringList ProgramRun::PeakMeasured(const QString& program, const QStringList& arguments,
                                     const QString& peakFile)
{
    if (!QFileInfo(Time).isExecutable())
        return {};
    return QStringList{
               Time,   QStringLiteral("-f"), QStringLiteral("%M"), QStringLiteral("-o"), peakFile,
               program} +
           arguments;
}

qint64 ProgramRun::PeakKilobytes(const QString& peakFile)
{
    QFile file(peakFile);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    // The last line: GNU time puts a line about the exit status before it when that is not 0.
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    // Splitting an empty file still gives one empty element, so last() is valid and the number
    // comes out as 0.
    return lines.last().trimmed().toLongLong();
}

Sample ProgramRun::Run(const QString& binary, const QStringList& arguments, bool expectOutput,
                       bool peak)
{
    const QString peakFile = QDir::tempPath() + QStringLiteral("/mirobu-bench-peak");
    // A file left by an earlier run would otherwise be taken for this run's peak.
    QFile::remove(peakFile);
    QStringList command = peak ? PeakMeasured(binary, arguments, peakFile) : QStringList();
    if (command.isEmpty())
        command = QStringList{binary} + arguments;
    QList<QByteArray> bytes;
    for (const QString& argument : std::as_const(command))
        bytes << QFile::encodeName(argument);
    // These pointers lead into the byte arrays, so the list must be complete before they are taken
    // and must outlive the spawn. The closing null marks the end of the arguments.
    QList<char*> argv;
    for (QByteArray& b : bytes)
        argv << b.data();
    argv << nullptr;
    int out[2];
    if (pipe(out) != 0)
        Fail(QStringLiteral("no pipe"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child keeps the pipe's write end only as its standard output; both original descriptors
    // are closed in it.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    const double start = WallSeconds();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv.first(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds a write end, the read loop below would never see the end of the
    // output.
    close(out[1]);
    if (spawned != 0)
        Fail(QStringLiteral("cannot start ") + binary);
    qint64 written = 0;
    char buffer[65536];
    // Drained before waiting: a child that fills the pipe blocks until someone reads, and waiting
    // first would then hang both.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        written += n;
    close(out[0]);
    int status = 0;
    rusage usage{};
    // wait4 reaps exactly this child and hands back its own usage, so earlier runs do not add to
    // the CPU time.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail(QStringLiteral("mirobu %1 failed (status %2)").arg(arguments.join(u' ')).arg(status));
    const double wall = WallSeconds() - start;
    // True in both wrong cases: output expected and none written, or none expected and some
    // written.
    if (expectOutput == (written == 0))
        Fail(QStringLiteral("mirobu %1 wrote %2 bytes").arg(arguments.join(u' ')).arg(written));
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    Sample sample{wall, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
    sample.peakKb = peak ? PeakKilobytes(peakFile) : 0;
    return sample;
}

void ProgramRun::ShareSettings()
{
    const QString ours = SettingsStore().FilePath();
    const QString theirs = QFileInfo(ours).dir().filePath(QStringLiteral("../mirobu/mirobu.ini"));
    QDir().mkpath(QFileInfo(theirs).absolutePath());
    // QFile::copy refuses to overwrite an existing file.
    QFile::remove(theirs);
    if (!QFile::copy(ours, theirs))
        Fail(QStringLiteral("cannot copy the settings to ") + theirs);
}
