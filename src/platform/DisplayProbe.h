#pragma once

#include <QString>

// Whether a display server answers, asked before the toolkit connects to it: the toolkit aborts
// the process when the server it is pointed at is not there. Each check connects only to the
// server the name points at, closes again at once, and gives up after a short time.
namespace DisplayProbe {

// An X display name as DISPLAY holds it: ":0" on this machine's local socket (and TCP port
// 6000 on this machine after it, as the X library tries), "unix:0" on the local socket only,
// "host:0" on TCP port 6000 of the host; a screen may follow (":0.1"). A name of a form not
// known here counts as answering: the toolkit is left to try it.
bool X11Answers(const QString& display, int timeoutMs = 2000);

// A Wayland compositor's socket: named by WAYLAND_DISPLAY in the runtime folder (wayland-0 when
// it is empty), or the path it holds when that is absolute.
bool WaylandAnswers(const QString& display, const QString& runtimeDir);

} // namespace DisplayProbe
