#pragma once

#include "settings/SettingsValues.h"

#include <QObject>
#include <QString>

#include <functional>

class Keyring;
class SettingsFile;

// Where the OAuth 2.0 refresh tokens live: in the desktop keyring under "oauth:user@host:port"
// where it answers (and is wanted), else scrambled in the settings file as OAuthRefresh<i> of the
// account of that mailbox. Every operation answers from the event loop and nothing waits, so
// that a check pass can store a rotated token while it runs.
class OAuthRefreshStore
{
public:
    using Account = SettingsValues::Account;
    // token is empty when none is stored (the account is not signed in) or on an error.
    using Ready = std::function<void(const QString& token, const QString& error)>;
    using Written = std::function<void(const QString& error)>;

    OAuthRefreshStore(SettingsFile& file, Keyring& keyring, bool keyringWanted);

    static QString KeyringKey(const Account& account);

    // done runs unless context has gone by then.
    void Read(const Account& account, QObject* context, Ready ready);
    void Write(const Account& account, const QString& token, QObject* context, Written done);
    void Remove(const Account& account, QObject* context, Written done);

private:
    // The number of the account of that mailbox in the file, 0 for none.
    int Index(const Account& account);
    QString WriteToFile(const Account& account, const QString& token);

    SettingsFile& m_file;
    Keyring& m_keyring;
    bool m_keyringWanted;
};
