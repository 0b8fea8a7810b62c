#include "settings/AccountPasswords.h"

#include "settings/SettingsKeys.h"

#include "platform/Keyring.h"
#include "settings/SettingsFile.h"

namespace {

QString Reason(const Keyring::Answer& answer)
{
    switch (answer.status) {
    case Keyring::Status::Ok: break;
    // A dismissed unlock prompt looks to the program the same as a missing entry.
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

QString AccountPasswords::KeyringKey(const Account& account)
{
    return account.User + u'@' + account.Server + u':' + QString::number(account.Port);
}

bool AccountPasswords::KeyringWanted(SettingsFile& store)
{
    return store.GetValue(SettingsKeys::UseKeyring, true);
}

void AccountPasswords::Loaded(QList<Account>& accounts)
{
    m_filed.clear();
    for (Account& account : accounts) {
        if (!account.PasswordInKeyring)
            continue;
        const QString key = KeyringKey(account);
        m_filed.insert(key);
        if (const auto known = m_known.constFind(key); known != m_known.cend()) {
            account.Password = *known;
            account.PasswordUnread = false;
        }
    }
}

static QString FailedText(const QString& key)
{
    return QStringLiteral("キーリングからパスワードを取得できませんでした (") + key +
           QStringLiteral(": ");
}

static QString NotAskedAgain(const QString& key)
{
    return FailedText(key) + QStringLiteral("このチェックでは再び問い合わせません)");
}

QString AccountPasswords::Fetch(const QString& key, QString* password, bool inPass)
{
    if (const auto known = m_known.constFind(key); known != m_known.cend()) {
        *password = *known;
        return QString();
    }
    const QString failed = FailedText(key);
    if (inPass && m_failedInPass)
        return NotAskedAgain(key);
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

void AccountPasswords::FetchLater(const QString& key, QObject* context, Ready ready)
{
    if (const auto known = m_known.constFind(key); known != m_known.cend()) {
        ready(*known, QString());
        return;
    }
    m_queue.push_back({key, context, std::move(ready)});
    ReadNext();
}

void AccountPasswords::ReadNext()
{
    if (m_reading)
        return;
    // Read meanwhile for another account of the same key, or refused already in this pass: the
    // answer needs no keyring.
    while (!m_queue.empty()) {
        const auto known = m_known.constFind(m_queue.front().key);
        if (known == m_known.cend() && !m_failedInPass)
            break;
        const Read read = m_queue.front();
        m_queue.pop_front();
        if (known != m_known.cend())
            Deliver(read, *known, QString());
        else
            Deliver(read, QString(), NotAskedAgain(read.key));
    }
    if (m_queue.empty())
        return;
    const QString key = m_queue.front().key;
    m_reading = true;
    m_keyring->ReadLater(key, [this, key](const Keyring::Answer& answer) {
        m_reading = false;
        if (answer.Ok())
            m_known.insert(key, answer.secret);
        else
            m_failedInPass = true;
        if (!m_queue.empty() && m_queue.front().key == key) {
            const Read read = m_queue.front();
            m_queue.pop_front();
            Deliver(read, answer.secret,
                    answer.Ok() ? QString() : FailedText(key) + Reason(answer) + u')');
        }
        ReadNext();
    });
}

void AccountPasswords::Deliver(const Read& read, const QString& password, const QString& refusal)
{
    // The asker may have gone meanwhile (its pass was stopped): the answer is kept all the same.
    if (read.context)
        read.ready(password, refusal);
}

void AccountPasswords::Place(QList<Account>& accounts, bool keyringWanted)
{
    // One failure ends the keyring's part in this save: a locked keyring prompts once, and the
    // rest goes to the file, or stays where it is.
    m_failedInSave = false;
    if (!keyringWanted)
        TakeOut(accounts);
    for (Account& account : accounts) {
        if (account.PasswordUnread) {
            account.PasswordInKeyring = true; // there already, and it stays
            continue;
        }
        const QString key = KeyringKey(account);
        const auto known = m_known.constFind(key);
        if (known != m_known.cend() && *known == account.Password) {
            account.PasswordInKeyring = keyringWanted;
            continue;
        }
        account.PasswordInKeyring = false;
        if (!keyringWanted || m_failedInSave)
            continue;
        if (m_keyring->Write(key, account.Password).Ok()) {
            m_known.insert(key, account.Password);
            account.PasswordInKeyring = true;
        } else {
            m_failedInSave = true;
        }
    }
}

void AccountPasswords::TakeOut(QList<Account>& accounts)
{
    // Kept in the file from now on: each password is read out of the keyring first, if it lets
    // us. Those it keeps back stay there, named by the file.
    for (Account& account : accounts) {
        if (m_failedInSave)
            return;
        if (!account.PasswordUnread)
            continue;
        const QString key = KeyringKey(account);
        QString password;
        if (!Fetch(key, &password, false).isEmpty()) {
            m_failedInSave = true;
            continue;
        }
        for (Account& same : accounts)
            if (same.PasswordUnread && KeyringKey(same) == key) {
                same.Password = password;
                same.PasswordUnread = false;
            }
    }
}

void AccountPasswords::Finish(const QList<Account>& accounts)
{
    QSet<QString> inUse;
    for (const Account& account : accounts)
        if (account.PasswordInKeyring)
            inUse.insert(KeyringKey(account));
    m_orphans.unite(m_filed);
    m_orphans.subtract(inUse);
    m_filed = inUse;
    // A keyring that failed during this save is not asked again now; the secrets it still holds
    // for gone accounts go at a later save.
    if (m_failedInSave)
        return;
    for (auto it = m_orphans.begin(); it != m_orphans.end();) {
        if (!m_keyring->Remove(*it).Ok())
            break; // the keyring has stopped answering; the rest waits for the next save
        m_known.remove(*it);
        it = m_orphans.erase(it);
    }
}
