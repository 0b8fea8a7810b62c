#pragma once

#include "settings/SettingsValues.h"
#include "settings/ValuesAccess.h"

#include <memory>
#include <optional>

class SettingsFile;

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
    // The same file for writing the one thing a check or a sign-in from the command line
    // stores: the OAuth 2.0 refresh tokens it gets.
    static std::unique_ptr<SettingsFile> TokenStore(const QString& path);
};
