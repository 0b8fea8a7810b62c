#include "settings/StoredSettings.h"

#include "platform/Keyring.h"
#include "platform/ProgramInfo.h"
#include "platform/SettingsStore.h"
#include "settings/AccountPasswords.h"

#include <QFileInfo>

#include <algorithm>
#include <utility>

StoredSettings::StoredSettings(SettingsValues values)
    : m_values(std::move(values)), m_passwords(std::make_unique<AccountPasswords>())
{
    m_passwords->Loaded(m_values.Accounts);
}

StoredSettings::StoredSettings(StoredSettings&&) noexcept = default;

StoredSettings::~StoredSettings() = default;

std::optional<StoredSettings> StoredSettings::Read(const QString& path, QString* error)
{
    SettingsStore store;
    store.SetReadOnly(true);
    store.SetAppName(ProgramInfo::ProgramName());
    store.SetSection(SettingsValues::Section());
    if (!path.isEmpty())
        store.SetFilePath(path);
    const QFileInfo file(store.FilePath());
    if (!file.isFile() || !file.isReadable()) {
        if (error)
            *error = QStringLiteral("設定ファイルを読めません: ") + file.filePath();
        return std::nullopt;
    }
    return StoredSettings(ReadSettingsValues(store));
}

const SettingsValues::Account* StoredSettings::Stored(int i) const
{
    return i >= 1 && i <= m_values.Accounts.size() ? &m_values.Accounts[i - 1] : nullptr;
}

// The same narrowing as the settings dialog's controls make.
qint16 StoredSettings::Interval() const { return qint16(std::clamp(m_values.Interval, 0, 60)); }

qint16 StoredSettings::ServerCount() const { return qint16(m_values.Accounts.size()); }

QString StoredSettings::Server(int i) const
{
    const auto* account = Stored(i);
    return account ? account->Server : QString();
}

QString StoredSettings::User(int i) const
{
    const auto* account = Stored(i);
    return account ? account->User : QString();
}

QString StoredSettings::Password(int i) const
{
    const auto* account = Stored(i);
    return account ? account->Password : QString();
}

quint16 StoredSettings::Port(int i) const
{
    const auto* account = Stored(i);
    return account ? account->Port : SettingsValues::DefaultPort;
}

bool StoredSettings::Checked(int i) const
{
    const auto* account = Stored(i);
    return account && account->Checked;
}

qint16 StoredSettings::Security(int i) const
{
    const auto* account = Stored(i);
    return account ? account->Security : 0;
}

QString StoredSettings::CertPin(int i) const
{
    const auto* account = Stored(i);
    return account ? account->CertPin : QString();
}

SettingsValues::Account StoredSettings::AccountAt(int i) const
{
    const auto* account = Stored(i);
    return account ? *account : SettingsValues::Account();
}

void StoredSettings::FetchPassword(const SettingsValues::Account& account, QObject* context,
                                   PasswordReady ready) const
{
    if (!account.PasswordUnread) {
        ready(account.Password, QString());
        return;
    }
    m_passwords->FetchLater(AccountPasswords::KeyringKey(account), context, std::move(ready));
}

void StoredSettings::BeginCheckPass() const { m_passwords->BeginPass(); }

bool StoredSettings::ItemVisible(int i) const
{
    // The sender column is always shown.
    return i >= 1 && i <= 5 && (i == 3 || m_values.ItemVisible[i] != 0);
}

bool StoredSettings::CheckPause() const { return m_values.CheckPause != 0; }

void StoredSettings::SetCheckPause(bool pause) { m_values.CheckPause = pause ? 1 : 0; }

bool StoredSettings::BeepNotify() const { return m_values.Beep != 0; }

qint16 StoredSettings::Action() const { return m_values.Action == 1 ? 1 : 0; }
