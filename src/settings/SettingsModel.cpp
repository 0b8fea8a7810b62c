#include "settings/SettingsModel.h"

#include "platform/Autostart.h"
#include "platform/Keyring.h"
#include "platform/ProgramInfo.h"
#include "settings/AccountPasswords.h"
#include "settings/OAuthRefreshStore.h"
#include "settings/SettingsFile.h"
#include "settings/SettingsKeys.h"

#include <QScopeGuard>

#include <utility>

SettingsModel::SettingsModel(std::unique_ptr<SettingsFile> file, QObject* parent)
    : QObject(parent), m_store(file ? std::move(file) : std::make_unique<SettingsFile>())
{
    // The values live in the settings dialog's section, whether or not the dialog is attached.
    m_store->SetAppName(ProgramInfo::ProgramName());
    m_store->SetSection(SettingsValues::Section());
    Load();
}

SettingsModel::~SettingsModel() = default;

SettingsFile& SettingsModel::Store() { return *m_store; }

Keyring& SettingsModel::Secrets() { return Passwords().Secrets(); }

bool SettingsModel::KeyringWanted() { return AccountPasswords::KeyringWanted(*m_store); }

void SettingsModel::Load()
{
    Hold(ReadSettingsValues(*m_store));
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
    Passwords().Place(values.Accounts, keyringWanted);
    Q_EMIT KeyringBusy(false);

    bool startsAsWanted = true;
    if (startWithSession && *startWithSession != Autostart::IsEnabled())
        startsAsWanted =
            Autostart::SetEnabled(*startWithSession, ProgramInfo::ProgramPath());

    WriteSettingsValues(*m_store, values);
    // A file that was not written still names the secrets it named: they stay in the keyring.
    if (!m_store->Unsaved()) {
        Passwords().Finish(values.Accounts);
        if (keyringWanted)
            ForgetRefreshTokens(Values().Accounts, values.Accounts);
    }
    Replace(std::move(values));
    // The committed values are the dialog's copy, which may be older than a login since.
    for (const auto& [account, charset] : std::exchange(m_learned, {}))
        StoreLoginCharset(account, charset);
    Q_EMIT Changed();
    return startsAsWanted;
}

void SettingsModel::ForgetRefreshTokens(const QList<SettingsValues::Account>& before,
                                        const QList<SettingsValues::Account>& after)
{
    // The refresh tokens of the accounts gone, or no longer signing in with OAuth 2.0, leave the
    // keyring; the file's copies went with the accounts' keys.
    const auto signedIn = [](const SettingsValues::Account& account) {
        return account.Auth == SettingsValues::SignIn::OAuth;
    };
    QSet<QString> kept;
    for (const SettingsValues::Account& account : after)
        if (signedIn(account))
            kept.insert(OAuthRefreshStore::KeyringKey(account));
    for (const SettingsValues::Account& account : before) {
        const QString key = OAuthRefreshStore::KeyringKey(account);
        if (signedIn(account) && !kept.contains(key)) {
            kept.insert(key); // asked once
            Secrets().RemoveLater(key, [](const Keyring::Answer&) {});
        }
    }
}

bool SettingsModel::StartsWithSession() { return Autostart::IsEnabled(); }

QString SettingsModel::ReadPasswordNow(const SettingsValues::Account& account, QString* password)
{
    return Passwords().Fetch(AccountPasswords::KeyringKey(account), password, false);
}

void SettingsModel::RememberLoginCharset(const SettingsValues::Account& account,
                                         SettingsValues::Charset charset)
{
    if (m_committing)
        m_learned.append({account, charset});
    else
        StoreLoginCharset(account, charset);
}

void SettingsModel::StoreLoginCharset(const SettingsValues::Account& account,
                                      SettingsValues::Charset charset)
{
    SettingsValues values = Values();
    bool changed = false;
    for (qsizetype i = 0; i < values.Accounts.size(); ++i) {
        SettingsValues::Account& held = values.Accounts[i];
        if (!held.SameMailbox(account) || held.LoginCharset == charset)
            continue;
        held.LoginCharset = charset;
        WriteLoginCharset(*m_store, int(i + 1), charset);
        changed = true;
    }
    if (!changed)
        return;
    Replace(std::move(values));
    Q_EMIT LoginCharsetRemembered(account, charset);
}

void SettingsModel::SetCheckPause(bool pause)
{
    ValuesAccess::SetCheckPause(pause);
    m_store->SetValue(SettingsKeys::CheckPause, Values().CheckPause);
    Q_EMIT CheckPauseChanged(pause);
}

bool SettingsModel::DesktopNotify() const { return Values().DesktopNotify != 0; }
