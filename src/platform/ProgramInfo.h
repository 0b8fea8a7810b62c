#pragma once

#include <QString>

namespace ProgramInfo {

// The program's executable file name without its extension: the title of every message box and
// the name of the settings file.
QString ProgramName();

// One line on what the program does, for the about box.
QString Description();

} // namespace ProgramInfo
