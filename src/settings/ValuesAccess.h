#pragma once

#include "settings/SettingsAccess.h"
#include "settings/SettingsValues.h"

#include <memory>

class AccountPasswords;

// The accessors the rest of the program reads, over a set of settings values held in memory,
// with the passwords kept in the desktop keyring read when a check first needs them. The numbers
// are narrowed as the settings dialog's controls narrow them. The program's live model and the
// command line's one-shot settings both stand on it.
class ValuesAccess : public SettingsAccess
{
public:
    explicit ValuesAccess(SettingsValues values = {});
    ValuesAccess(ValuesAccess&&) noexcept;
    ~ValuesAccess() override;

    qint16 Interval() const override;
    qint16 ServerCount() const override;
    QString Server(int i) const override;
    QString User(int i) const override;
    QString Password(int i) const override;
    quint16 Port(int i) const override;
    bool Checked(int i) const override;
    qint16 Security(int i) const override;
    QString CertPin(int i) const override;
    SettingsValues::Charset LoginCharset(int i) const override;
    qint16 Protocol(int i) const override;
    QString Folder(int i) const override;
    // Carries PasswordInKeyring and PasswordUnread as the store and the keyring reads left them.
    SettingsValues::Account AccountAt(int i) const override;
    // A password read from the keyring is kept with every account of the same keyring key that
    // still waits for it, so that the next pass has it at once.
    void FetchPassword(const SettingsValues::Account& account, QObject* context,
                       PasswordReady ready) const override;
    void BeginCheckPass() const override;
    bool ItemVisible(int i) const override;
    bool CheckPause() const override;
    // Changes the value held here only.
    void SetCheckPause(bool pause) override;
    bool BeepNotify() const override;
    qint16 Action() const override;

    // Every value as held now, passwords read from the keyring so far included.
    const SettingsValues& Values() const { return m_values; }

protected:
    // Makes `values` the ones held, filling in the passwords this run has read already.
    void Hold(SettingsValues values);
    // Makes `values` the ones held as they are, their passwords already placed.
    void Replace(SettingsValues values) { m_values = std::move(values); }
    AccountPasswords& Passwords() const { return *m_passwords; }

private:
    const SettingsValues::Account* Stored(int i) const;
    void FillPassword(const QString& key, const QString& password) const;

    std::unique_ptr<AccountPasswords> m_passwords;
    // Mutable: a password read from the keyring is kept once read.
    mutable SettingsValues m_values;
};
