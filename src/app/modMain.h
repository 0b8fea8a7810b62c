#pragma once

class QApplication;

namespace modMain {

// Starts the program: ends at once when another instance runs, otherwise loads the settings and
// the hidden main window, makes the first check and asks for an account on the first run.
// Returns the exit code of the program.
int Main(QApplication& application);

} // namespace modMain
