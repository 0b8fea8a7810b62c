#pragma once

#include <QString>

namespace ProgramInfo {

// The command the user runs starts one of two programs and tells it its own path in a variable
// of the environment. This takes the path and removes the variable, so that nothing the program
// starts inherits it. Called first in main, before the application object.
void TakeLauncherPath(const char* variable);

// The file the user runs: the command that started this program, else this program's own file.
// Autostart starts it again.
QString ProgramPath();

// That file's name without its extension: the title of every message box and the name of the
// settings file.
QString ProgramName();

// Gives the application object the program's name and version (for --version and the toolkit).
void NameTheApplication();

// One line on what the program does, for the about box.
QString Description();
// The same in English, for the desktop's files.
QString EnglishDescription();

// The program's names on the desktop: of its desktop entry (without ".desktop") and of its icon
// in the icon theme.
QString DesktopId();
QString IconName();

} // namespace ProgramInfo
