#pragma once

#include "settings/SettingsValues.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>

#include <deque>
#include <functional>
#include <memory>

class Keyring;
class SettingsFile;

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
    static bool KeyringWanted(SettingsFile& store);
    Keyring& Secrets() { return *m_keyring; }

    // After the accounts were read from the store: notes which secrets the file names, and fills
    // in the passwords this run has read already.
    void Loaded(QList<Account>& accounts);

    // Reads a password kept in the keyring. Returns an empty text with *password set, or why it
    // cannot be had, for the log. `inPass` applies the rule of one failure per check pass.
    QString Fetch(const QString& key, QString* password, bool inPass);
    void BeginPass() { m_failedInPass = false; }

    // The same read for a check pass, without waiting: `ready` hears the password or the
    // refusal from the event loop, unless `context` has gone by then; a password this run has
    // read already is handed over at once. The keyring is asked one account at a time, so that
    // a locked keyring prompts once, and the rule of one failure per pass holds as for Fetch.
    using Ready = std::function<void(const QString& password, const QString& refusal)>;
    void FetchLater(const QString& key, QObject* context, Ready ready);
    // Drops the reads that have not begun: the program is going away.
    void CancelReads() { m_queue.clear(); }

    // Before the accounts are written to the store: puts each known password into the keyring
    // where it answers (and is wanted), or reads the passwords it holds out of it to go to the
    // file (when it is not), and marks where each password is kept.
    void Place(QList<Account>& accounts, bool keyringWanted);
    // After they were written: removes the secrets the file no longer names.
    void Finish(const QList<Account>& accounts);

private:
    void TakeOut(QList<Account>& accounts);

    std::unique_ptr<Keyring> m_keyring;
    QHash<QString, QString> m_known; // what the keyring holds, as far as this run has seen
    QSet<QString> m_filed;           // the keys the settings file says the keyring holds
    QSet<QString> m_orphans;         // secrets of gone accounts that could not be removed yet
    bool m_failedInPass = false;
    bool m_failedInSave = false;

    struct Read
    {
        QString key;
        QPointer<QObject> context;
        Ready ready;
    };
    void ReadNext();
    void Deliver(const Read& read, const QString& password, const QString& refusal);
    std::deque<Read> m_queue;
    bool m_reading = false;
};
