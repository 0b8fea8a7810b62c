#include "settings/AccountPasswords.h"

#include "platform/Keyring.h"
#include "platform/SettingsStore.h"
#include "settings/PasswordScrambler.h"

namespace {

const QString InKeyring = QStringLiteral("keyring");

QString Numbered(const char* prefix, int i) { return QLatin1String(prefix) + QString::number(i); }

QString Reason(const Keyring::Answer& answer)
{
    switch (answer.status) {
    case Keyring::Status::Ok: break;
    // A dismissed unlock prompt looks the same as a missing entry to the program.
    case Keyring::Status::NotFound:
        return QStringLiteral("キーリングにないか、ロックが解除されませんでした");
    case Keyring::Status::Refused:
        return QStringLiteral("キーリングのロックが解除されませんでした");
    case Keyring::Status::Unavailable: return QStringLiteral("キーリングが使えません");
    case Keyring::Status::Failed: return answer.error;
    }
    return QString();
}

} // namespace

AccountPasswords::AccountPasswords(std::unique_ptr<Keyring> keyring)
    : m_keyring(keyring ? std::move(keyring) : std::make_unique<Keyring>())
{}

AccountPasswords::~AccountPasswords() = default;

QString AccountPasswords::KeyringKey(const QString& user, const QString& host, quint16 port)
{
    return user + u'@' + host + u':' + QString::number(port);
}

bool AccountPasswords::KeyringWanted(SettingsStore& store)
{
    return store.GetValue(QStringLiteral("UseKeyring"), true);
}

void AccountPasswords::BeginLoad() { m_filed.clear(); }

AccountPasswords::Loaded AccountPasswords::Load(SettingsStore& store, int i, const QString& key)
{
    if (store.GetValue(Numbered("PasswordIn", i), QString()) != InKeyring)
        return {PasswordScrambler::UnscramblePassword(
                    store.GetValue(Numbered("Password", i), QString())),
                true};
    m_filed.insert(key);
    const auto known = m_known.constFind(key);
    if (known != m_known.cend())
        return {*known, true};
    return {QString(), false};
}

QString AccountPasswords::Fetch(const QString& key, QString* password, bool inPass)
{
    const QString failed = QStringLiteral("キーリングからパスワードを取得できませんでした (") +
                           key + QStringLiteral(": ");
    if (const auto known = m_known.constFind(key); known != m_known.cend()) {
        *password = *known;
        return QString();
    }
    if (inPass && m_failedInPass)
        return failed + QStringLiteral("このチェックでは再び問い合わせません)");
    const Keyring::Answer answer = m_keyring->Read(key);
    if (!answer.Ok()) {
        if (inPass)
            m_failedInPass = true;
        return failed + Reason(answer) + u')';
    }
    m_known.insert(key, answer.secret);
    *password = answer.secret;
    return QString();
}

QList<AccountPasswords::Place> AccountPasswords::PlaceAccounts(const QList<Account>& accounts,
                                                               bool keyringWanted)
{
    // One refusal ends the keyring's part in this save: a locked keyring prompts once, and the
    // rest goes to the file.
    m_failedInSave = false;
    QList<Place> places;
    for (const Account& account : accounts) {
        if (!account.known) {
            places.append(Place::Keyring); // there already, and it stays
            continue;
        }
        const auto known = m_known.constFind(account.key);
        if (known != m_known.cend() && *known == account.password) {
            places.append(keyringWanted ? Place::Keyring : Place::File);
            continue;
        }
        if (!keyringWanted || m_failedInSave) {
            places.append(Place::File);
            continue;
        }
        if (m_keyring->Write(account.key, account.password).Ok()) {
            m_known.insert(account.key, account.password);
            places.append(Place::Keyring);
        } else {
            m_failedInSave = true;
            places.append(Place::File);
        }
    }
    return places;
}

void AccountPasswords::Write(SettingsStore& store, int i, const Account& account, Place place)
{
    if (place == Place::Keyring) {
        store.SetValue(Numbered("PasswordIn", i), InKeyring);
        return;
    }
    store.SetValue(Numbered("Password", i), PasswordScrambler::ScramblePassword(account.password));
}

void AccountPasswords::DeleteKeys(SettingsStore& store, int i)
{
    store.DeleteValue(Numbered("Password", i));
    store.DeleteValue(Numbered("PasswordIn", i));
}

void AccountPasswords::Finish(const QList<Account>& accounts, const QList<Place>& places)
{
    QSet<QString> inUse;
    for (qsizetype i = 0; i < accounts.size() && i < places.size(); ++i)
        if (places[i] == Place::Keyring)
            inUse.insert(accounts[i].key);
    m_orphans.unite(m_filed);
    m_orphans.subtract(inUse);
    m_filed = inUse;
    // The file no longer names these secrets. A keyring that refused during this save is not
    // asked again now; they go at a later save.
    if (m_failedInSave)
        return;
    for (auto it = m_orphans.begin(); it != m_orphans.end();) {
        if (m_keyring->Remove(*it).Ok()) {
            m_known.remove(*it);
            it = m_orphans.erase(it);
        } else {
            break; // the keyring has stopped answering; the rest waits for the next save
        }
    }
}
