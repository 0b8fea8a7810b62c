#pragma once

#include <QString>

// The entry in the user's autostart folder ($XDG_CONFIG_HOME/autostart) that starts the program
// with the desktop session.
namespace Autostart {

QString EntryPath();

// The entry exists and is not switched off (Hidden, or the enabled key some desktops write).
bool IsEnabled();

// Writes the entry for the program file given, or removes it. False when the folder or file
// could not be written or removed.
bool SetEnabled(bool enabled, const QString& program);

// The Exec value that starts the program file, quoted as desktop entries require.
QString ExecValue(const QString& program);

} // namespace Autostart
