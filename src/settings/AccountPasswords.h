#pragma once

#include "settings/SettingsValues.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>

class Keyring;
class SettingsStore;

// Moves the accounts' passwords between the desktop keyring and memory.
//
// When the keyring answers, a password lives there under the account's user@host:port and the
// settings file only says so; otherwise the file holds it scrambled, as it always has. A save
// writes the keyring first and the file after it, and removes the secrets of accounts that are
// gone only once the file no longer names them, so a save that stops half-way loses no password.
// Setting "UseKeyring" to 0 in the settings file keeps every password in the file.
//
// A password kept in the keyring is read when it is first needed and then kept in memory, as the
// file's passwords are, so the keyring is asked once per account and run. During one check pass
// the keyring is asked until it first fails: a locked keyring shows its unlock prompt at most
// once per pass, and the other accounts of that pass fail without asking it again.
class AccountPasswords
{
public:
    using Account = SettingsValues::Account;

    explicit AccountPasswords(std::unique_ptr<Keyring> keyring = nullptr);
    ~AccountPasswords();

    static QString KeyringKey(const Account& account);
    static bool KeyringWanted(SettingsStore& store);
    Keyring& Secrets() { return *m_keyring; }

    // After the accounts were read from the store: notes which secrets the file names, and fills
    // in the passwords this run has read already.
    void Loaded(QList<Account>& accounts);

    // Reads a password kept in the keyring. Returns an empty text with *password set, or why it
    // cannot be had, for the log. `inPass` applies the rule of one failure per check pass.
    QString Fetch(const QString& key, QString* password, bool inPass);
    void BeginPass() { m_failedInPass = false; }

    // Before the accounts are written to the store: puts each known password into the keyring
    // where it answers (and is wanted), and marks where each password is kept.
    void Place(QList<Account>& accounts, bool keyringWanted);
    // After they were written: removes the secrets the file no longer names.
    void Finish(const QList<Account>& accounts);

private:
    std::unique_ptr<Keyring> m_keyring;
    QHash<QString, QString> m_known; // what the keyring holds, as far as this run has seen
    QSet<QString> m_filed;           // the keys the settings file says the keyring holds
    QSet<QString> m_orphans;         // secrets of gone accounts that could not be removed yet
    bool m_failedInPass = false;
    bool m_failedInSave = false;
};
