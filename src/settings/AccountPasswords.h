#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>

class Keyring;
class SettingsStore;

// Where each account's password is kept, and how it gets there and back.
//
// When the desktop keyring answers, a password lives there under the account's user@host:port,
// and the settings file holds only "PasswordIn"i = "keyring" for it. Otherwise the file holds it
// scrambled under "Password"i, as it always has. A save writes the keyring first and the file
// after it, and removes the secrets of accounts that are gone only once the file no longer names
// them, so a save that stops half-way loses no password. Hand-editing "UseKeyring" to 0 keeps
// every password in the file.
//
// A password kept in the keyring is read when it is first needed and then kept in memory, as the
// file's passwords are, so the keyring is asked once per account and run. During one check pass
// the keyring is asked until it first fails: a locked keyring shows its unlock prompt at most once
// per pass, and the other accounts of that pass fail without asking again.
class AccountPasswords
{
public:
    enum class Place { File, Keyring };

    struct Account
    {
        QString key;      // KeyringKey of the account
        QString password; // when known
        bool known = true;
    };

    struct Loaded
    {
        QString password;
        bool known = true; // false: kept in the keyring and not read yet
    };

    explicit AccountPasswords(std::unique_ptr<Keyring> keyring = nullptr);
    ~AccountPasswords();

    static QString KeyringKey(const QString& user, const QString& host, quint16 port);
    static bool KeyringWanted(SettingsStore& store);
    Keyring& Secrets() { return *m_keyring; }

    // Loading: BeginLoad, then Load for every account in order.
    void BeginLoad();
    Loaded Load(SettingsStore& store, int i, const QString& key);

    // Reads a password kept in the keyring. Returns an empty text with *password set, or the
    // reason it cannot be had, for the log. `inPass` applies the rule of one failure per pass.
    QString Fetch(const QString& key, QString* password, bool inPass);
    void BeginPass() { m_failedInPass = false; }

    // Saving, in three steps: Place before the file is written, Write (or DeleteKeys) for each
    // account while it is written, Finish once it has been.
    QList<Place> PlaceAccounts(const QList<Account>& accounts, bool keyringWanted);
    static void Write(SettingsStore& store, int i, const Account& account, Place place);
    static void DeleteKeys(SettingsStore& store, int i);
    void Finish(const QList<Account>& accounts, const QList<Place>& places);

private:
    std::unique_ptr<Keyring> m_keyring;
    QHash<QString, QString> m_known; // what the keyring holds, as far as this run has seen
    QSet<QString> m_filed;           // the keys the settings file says the keyring holds
    QSet<QString> m_orphans;         // secrets of gone accounts that could not be removed yet
    bool m_failedInPass = false;
    bool m_failedInSave = false;
};
