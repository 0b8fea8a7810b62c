#pragma once

#include "settings/SettingsAccess.h"
#include "settings/SettingsValues.h"

#include <memory>
#include <optional>

class AccountPasswords;

// The stored settings read once, without any window, behind the accessors the mail check reads:
// what a check made from the command line uses. Nothing is written back to the store.
class StoredSettings : public SettingsAccess
{
public:
    explicit StoredSettings(SettingsValues values);
    StoredSettings(StoredSettings&&) noexcept;
    ~StoredSettings() override;

    // Reads the settings file at path (the program's own when empty) without creating or
    // changing it; nothing, with the reason in error, when the file cannot be read.
    static std::optional<StoredSettings> Read(const QString& path, QString* error);

    qint16 Interval() const override;
    qint16 ServerCount() const override;
    QString Server(int i) const override;
    QString User(int i) const override;
    QString Password(int i) const override;
    quint16 Port(int i) const override;
    bool Checked(int i) const override;
    qint16 Security(int i) const override;
    QString CertPin(int i) const override;
    SettingsValues::Account AccountAt(int i) const override;
    // A password kept in the desktop keyring is read from there when the check needs it, as the
    // program in the notification area reads it.
    void FetchPassword(const SettingsValues::Account& account, QObject* context,
                       PasswordReady ready) const override;
    void BeginCheckPass() const override;
    bool ItemVisible(int i) const override;
    bool CheckPause() const override;
    // Changes the value held here only.
    void SetCheckPause(bool pause) override;
    bool BeepNotify() const override;
    qint16 Action() const override;

private:
    const SettingsValues::Account* Stored(int i) const;

    // Mutable: a password read from the keyring is kept once read.
    mutable SettingsValues m_values;
    std::unique_ptr<AccountPasswords> m_passwords;
};
