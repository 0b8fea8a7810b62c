#pragma once

#include <QString>

struct MailRow;

// The one-shot check of the command line: every enabled account of the stored settings is
// checked once, with the conversation the program in the notification area holds, and what it
// finds is printed, one line per message. It needs no display and shows no window; it never
// writes the settings file and leaves a running instance and its lock alone.
namespace OneShotCheck {

// Reads the settings from configFile (the program's own file when empty) and checks. Exit code
// 0 when every enabled account was checked, 1 when any failed, 2 when the settings cannot be
// read or no account is enabled.
int Run(const QString& configFile, bool json);

// A list cell as one printed field: without the space it starts with, each tab, CR or LF (a
// CR LF pair counting as one) made one space, and other control characters made visible so
// that no header can steer the terminal.
QString Field(const QString& cell);

// A message as a line of tab-separated server, size, sender, subject and date, or as a JSON
// object that also names the account; without the line end.
QString TsvLine(const MailRow& row);
QString JsonLine(const MailRow& row, const QString& account);

} // namespace OneShotCheck
