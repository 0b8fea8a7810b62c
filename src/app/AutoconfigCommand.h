#pragma once

#include "mail/AccountLookup.h"

#include <QString>

// The command line's --autoconfig: looks an e-mail address up as the account dialog's
// "自動設定" does and prints what the dialog would fill in. Nothing is sent but the lookups.
namespace AutoconfigCommand {

// Exit code 0 when settings were found, 1 when none, 2 when the address is not one. Seams, when
// given, point the lookups at a test's stand-ins.
int Run(const QString& address, bool json, const AccountLookup::Seams* seams = nullptr);

// What is printed for a result, without the last line end: one JSON object, or lines of
// "name: value" with every control character made visible.
QString Text(const FoundAccount& found, bool json);

} // namespace AutoconfigCommand
