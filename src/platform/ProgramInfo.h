#pragma once

#include <QString>

namespace ProgramInfo {

// The program's executable file name without its extension: the title of every message box and
// the name of the settings file.
QString ProgramName();

// One line on what the program does, for the about box.
QString Description();
// The same in English, for the desktop's files.
QString EnglishDescription();

// The program's names on the desktop: of its desktop entry (without ".desktop") and of its icon
// in the icon theme.
QString DesktopId();
QString IconName();

} // namespace ProgramInfo
