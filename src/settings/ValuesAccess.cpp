/*
 * Answers the program's questions about its settings from one SettingsValues held in memory. The
 * account accessors go through Stored, which turns an account number into a pointer or null, and
 * null gives a default value. Passwords arrive by two routes: Hold passes the accounts to
 * m_passwords before keeping them, and FetchPassword asks for a missing one later and has
 * FillPassword write it into m_values.
 */
#include "settings/ValuesAccess.h"

#include "platform/Keyring.h"
#include "settings/AccountPasswords.h"

#include <algorithm>
#include <utility>

ValuesAccess::ValuesAccess(SettingsValues values)
    : m_passwords(std::make_unique<AccountPasswords>())
{
    Hold(std::move(values));
}

// Defaulted here, where AccountPasswords is a complete type, as its unique_ptr requires. The
// object moved from is left with a null m_passwords, so it must not be asked for passwords again.
ValuesAccess::ValuesAccess(ValuesAccess&&) noexcept = default;

ValuesAccess::~ValuesAccess() = default;

void ValuesAccess::Hold(SettingsValues values)
{
    // Must come before the move, which takes the accounts out of values.
    m_passwords->Loaded(values.Accounts);
    m_values = std::move(values);
}

const SettingsValues::Account* ValuesAccess::Stored(int i) const
{
    // Accounts are numbered from 1: with two accounts, 1 and 2 give indexes 0 and 1, while 0 and 3
    // give null. The pointer leads into m_values, so it must not be kept across Hold or Replace.
    return i >= 1 && i <= m_values.Accounts.size() ? &m_values.Accounts[i - 1] : nullptr;
}

// The slider of the dialog keeps 0 to 60.
qint16 ValuesAccess::Interval() const { return qint16(std::clamp(m_values.Interval, 0, 60)); }

qint16 ValuesAccess::ServerCount() const { return qint16(m_values.Accounts.size()); }

QString ValuesAccess::Server(int i) const
{
    const auto* account = Stored(i);
    return account ? account->Server : QString();
}

QString ValuesAccess::User(int i) const
{
    const auto* account = Stored(i);
    return account ? account->User : QString();
}

QString ValuesAccess::Password(int i) const
{
    // Starts no keyring read: an account still waiting for its password gives whatever is held
    // now.
    const auto* account = Stored(i);
    return account ? account->Password : QString();
}

quint16 ValuesAccess::Port(int i) const
{
    const auto* account = Stored(i);
    return account ? account->Port : SettingsValues::DefaultPort;
}

bool ValuesAccess::Checked(int i) const
{
    const auto* account = Stored(i);
    return account && account->Checked;
}

qint16 ValuesAccess::Security(int i) const
{
    const auto* account = Stored(i);
    return account ? account->Security : 0;
}

QString ValuesAccess::CertPin(int i) const
{
    const auto* account = Stored(i);
    return account ? account->CertPin : QString();
}

SettingsValues::Charset ValuesAccess::LoginCharset(int i) const
{
    const auto* account = Stored(i);
    return account ? account->LoginCharset : SettingsValues::Charset::Utf8;
}

qint16 ValuesAccess::Protocol(int i) const
{
    const auto* account = Stored(i);
    return account ? account->Protocol : SettingsValues::Pop3;
}

QString ValuesAccess::Folder(int i) const
{
    const auto* account = Stored(i);
    return account ? account->Folder : SettingsValues::DefaultFolder;
}

SettingsValues::Account ValuesAccess::AccountAt(int i) const
{
    // The caller gets a copy, so a password filled in later does not reach it.
    const auto* account = Stored(i);
    return account ? *account : SettingsValues::Account();
}

void ValuesAccess::FetchPassword(const SettingsValues::Account& account, QObject* context,
                                 PasswordReady ready) const
{
    // With the password at hand, ready runs before this call returns, so a caller must be prepared
    // for that as well as for a later answer.
    if (!account.PasswordUnread) {
        ready(account.Password, QString());
        return;
    }
    const QString key = AccountPasswords::KeyringKey(account);
    m_passwords->FetchLater(
        key, context,
        [this, key, ready = std::move(ready)](const QString& password, const QString& refusal) {
            // The password is stored before ready runs, so ready already finds it through the
            // accessors. After a refusal the accounts stay marked unread, and a later call asks
            // again.
            if (refusal.isEmpty())
                FillPassword(key, password);
            ready(password, refusal);
        });
}

void ValuesAccess::FillPassword(const QString& key, const QString& password) const
{
    // The accounts may have changed while the keyring was asked: every account of this key that
    // still waits for its password gets it.
    for (SettingsValues::Account& account : m_values.Accounts)
        if (account.PasswordUnread && AccountPasswords::KeyringKey(account) == key) {
            account.Password = password;
            // With the flag cleared, a copy taken from now on makes FetchPassword answer at once.
            account.PasswordUnread = false;
        }
}

void ValuesAccess::BeginCheckPass() const { m_passwords->BeginPass(); }

// Columns run from 1 to 5 and index the stored array directly, without the subtraction that
// accounts need.
bool ValuesAccess::ItemVisible(int i) const
{
    // The sender column is always shown.
    return i >= 1 && i <= 5 && (i == 3 || m_values.ItemVisible[i] != 0);
}

bool ValuesAccess::CheckPause() const { return m_values.CheckPause != 0; }

void ValuesAccess::SetCheckPause(bool pause) { m_values.CheckPause = pause ? 1 : 0; }

bool ValuesAccess::BeepNotify() const { return m_values.Beep != 0; }

// A stored value other than 1 reads as 0, so 2 gives 0.
qint16 ValuesAccess::Action() const { return m_values.Action == 1 ? 1 : 0; }
