#include "settings/SettingsModel.h"

#include "platform/Autostart.h"
#include "platform/Keyring.h"
#include "platform/ProgramInfo.h"
#include "platform/SettingsStore.h"
#include "settings/AccountPasswords.h"
#include "settings/SettingsKeys.h"

#include <QCoreApplication>
#include <QScopeGuard>

#include <algorithm>
#include <utility>

SettingsModel::SettingsModel(QObject* parent)
    : QObject(parent), m_store(std::make_unique<SettingsStore>()),
      m_passwords(std::make_unique<AccountPasswords>())
{
    // The values live in the settings dialog's section, whether or not the dialog is attached.
    m_store->SetAppName(ProgramInfo::ProgramName());
    m_store->SetSection(SettingsValues::Section());
    Load();
}

SettingsModel::~SettingsModel() = default;

SettingsStore& SettingsModel::Store() { return *m_store; }

Keyring& SettingsModel::Secrets() { return m_passwords->Secrets(); }

bool SettingsModel::KeyringWanted() { return AccountPasswords::KeyringWanted(*m_store); }

void SettingsModel::Load()
{
    SettingsValues values = ReadSettingsValues(*m_store);
    m_passwords->Loaded(values.Accounts);
    m_values = std::move(values);
    Q_EMIT Changed();
}

bool SettingsModel::Commit(SettingsValues values, std::optional<bool> startWithSession)
{
    if (m_committing)
        return true;
    m_committing = true;
    const auto committed = qScopeGuard([this] { m_committing = false; });
    const bool keyringWanted = KeyringWanted();

    // The keyring is written before the file, and the secrets the file no longer names are
    // removed after it. While the keyring is asked (it may show its unlock prompt) the dialog
    // takes no input.
    Q_EMIT KeyringBusy(true);
    for (SettingsValues::Account& account : values.Accounts) {
        if (keyringWanted || !account.PasswordUnread)
            continue;
        // Kept in the file from now on: read it out of the keyring first, if it lets us.
        const QString key = AccountPasswords::KeyringKey(account);
        QString password;
        if (!m_passwords->Fetch(key, &password, false).isEmpty())
            continue;
        for (SettingsValues::Account& same : values.Accounts)
            if (same.PasswordUnread && AccountPasswords::KeyringKey(same) == key) {
                same.Password = password;
                same.PasswordUnread = false;
            }
    }
    m_passwords->Place(values.Accounts, keyringWanted);
    Q_EMIT KeyringBusy(false);

    bool startsAsWanted = true;
    if (startWithSession && *startWithSession != Autostart::IsEnabled())
        startsAsWanted =
            Autostart::SetEnabled(*startWithSession, QCoreApplication::applicationFilePath());

    WriteSettingsValues(*m_store, values);
    m_passwords->Finish(values.Accounts);
    m_values = std::move(values);
    Q_EMIT Changed();
    return startsAsWanted;
}

bool SettingsModel::StartsWithSession() { return Autostart::IsEnabled(); }

QString SettingsModel::ReadPasswordNow(const SettingsValues::Account& account, QString* password)
{
    return m_passwords->Fetch(AccountPasswords::KeyringKey(account), password, false);
}

const SettingsValues::Account* SettingsModel::Stored(int i) const
{
    return i >= 1 && i <= m_values.Accounts.size() ? &m_values.Accounts[i - 1] : nullptr;
}

// The slider of the dialog keeps 0 to 60.
qint16 SettingsModel::Interval() const { return qint16(std::clamp(m_values.Interval, 0, 60)); }

qint16 SettingsModel::ServerCount() const { return qint16(m_values.Accounts.size()); }

QString SettingsModel::Server(int i) const
{
    const auto* account = Stored(i);
    return account ? account->Server : QString();
}

QString SettingsModel::User(int i) const
{
    const auto* account = Stored(i);
    return account ? account->User : QString();
}

QString SettingsModel::Password(int i) const
{
    const auto* account = Stored(i);
    return account ? account->Password : QString();
}

quint16 SettingsModel::Port(int i) const
{
    const auto* account = Stored(i);
    return account ? account->Port : SettingsValues::DefaultPort;
}

bool SettingsModel::Checked(int i) const
{
    const auto* account = Stored(i);
    return account && account->Checked;
}

qint16 SettingsModel::Security(int i) const
{
    const auto* account = Stored(i);
    return account ? account->Security : 0;
}

QString SettingsModel::CertPin(int i) const
{
    const auto* account = Stored(i);
    return account ? account->CertPin : QString();
}

SettingsValues::Account SettingsModel::AccountAt(int i) const
{
    const auto* account = Stored(i);
    return account ? *account : SettingsValues::Account();
}

void SettingsModel::FetchPassword(const SettingsValues::Account& account, QObject* context,
                                  PasswordReady ready) const
{
    if (!account.PasswordUnread) {
        ready(account.Password, QString());
        return;
    }
    const QString key = AccountPasswords::KeyringKey(account);
    m_passwords->FetchLater(
        key, context,
        [this, key, ready = std::move(ready)](const QString& password, const QString& refusal) {
            if (refusal.isEmpty())
                FillPassword(key, password);
            ready(password, refusal);
        });
}

void SettingsModel::FillPassword(const QString& key, const QString& password) const
{
    // The accounts may have changed while the keyring was asked: every account of this key that
    // still waits for its password gets it.
    for (SettingsValues::Account& account : m_values.Accounts)
        if (account.PasswordUnread && AccountPasswords::KeyringKey(account) == key) {
            account.Password = password;
            account.PasswordUnread = false;
        }
}

void SettingsModel::BeginCheckPass() const { m_passwords->BeginPass(); }

bool SettingsModel::ItemVisible(int i) const
{
    // The sender column is always shown.
    return i >= 1 && i <= 5 && (i == 3 || m_values.ItemVisible[i] != 0);
}

bool SettingsModel::CheckPause() const { return m_values.CheckPause != 0; }

void SettingsModel::SetCheckPause(bool pause)
{
    m_values.CheckPause = pause ? 1 : 0;
    m_store->SetValue(SettingsKeys::CheckPause, m_values.CheckPause);
    Q_EMIT CheckPauseChanged(pause);
}

bool SettingsModel::BeepNotify() const { return m_values.Beep != 0; }

qint16 SettingsModel::Action() const { return m_values.Action == 1 ? 1 : 0; }

bool SettingsModel::DesktopNotify() const { return m_values.DesktopNotify != 0; }
