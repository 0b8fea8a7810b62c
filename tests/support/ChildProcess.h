#pragma once

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>

// Helpers for the servers and programs a test starts as child processes.

// The child gets `signal` when the test process dies, so a test that crashes or is killed by its
// time-out leaves nothing behind.
inline void DieWithParent(QProcess& child, int signal = SIGTERM)
{
    child.setChildProcessModifier([signal] { ::prctl(PR_SET_PDEATHSIG, signal); });
}

// Asks the child to end (SIGTERM, so a server can take its own children down with it), and kills
// it when it has not ended within graceMs.
inline void StopChild(QProcess& child, int graceMs = 5000)
{
    if (child.state() == QProcess::NotRunning)
        return;
    child.terminate();
    if (!child.waitForFinished(graceMs)) {
        child.kill();
        child.waitForFinished(5000);
    }
}
