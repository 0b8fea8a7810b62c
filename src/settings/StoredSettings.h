#pragma once

#include "settings/SettingsValues.h"
#include "settings/ValuesAccess.h"

#include <optional>

// The stored settings read once, without any window, behind the accessors the mail check reads:
// what a check made from the command line uses. Nothing is written back to the store. A password
// kept in the desktop keyring is read from there when the check needs it, as the program in the
// notification area reads it.
class StoredSettings : public ValuesAccess
{
public:
    explicit StoredSettings(SettingsValues values);
    StoredSettings(StoredSettings&&) noexcept;
    ~StoredSettings() override;

    // Reads the settings file at path (the program's own when empty) without creating or
    // changing it; nothing, with the reason in error, when the file cannot be read.
    static std::optional<StoredSettings> Read(const QString& path, QString* error);
};
