#pragma once

class QApplication;
class frmMail;
class SettingsModel;
class frmSetting;

namespace modMain {

// Loads the hidden main window, which makes the first check, and on the first run asks for an
// account in the settings dialog. False when the program was unloaded meanwhile.
bool Start(SettingsModel& settings, frmSetting& dialog, frmMail& mail);

// Starts the program: ends at once when another instance runs, otherwise loads the settings and
// the hidden main window, makes the first check and asks for an account on the first run; with
// showList it then shows the list. Returns the exit code of the program.
int Main(QApplication& application, bool showList = false);

} // namespace modMain
