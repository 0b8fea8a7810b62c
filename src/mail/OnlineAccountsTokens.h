#pragma once

#include "mail/AccessTokens.h"

#include <QByteArray>
#include <QHash>
#include <QObject>

#include <functional>

class OnlineAccounts;

// Access tokens of the accounts that sign in through the desktop's online accounts (Auth<i> 2).
// The online account is the one of the account's address, its user name; the service keeps the
// sign-in, so no client id of this program is involved. A token goes only to a server of the
// online account's provider. A token is kept until shortly before it
// expires. One the server refused is dropped, and the next request first has the service check
// the account's credentials, which renews a token the provider no longer takes.
//
// An online account that is gone, has mail turned off or needs the user's attention answers
// signInAgain with words that say where to fix it: the desktop's online accounts settings.
class OnlineAccountsTokens : public QObject, public AccessTokens
{
    Q_OBJECT

public:
    // A token is asked for anew this long before it expires.
    static constexpr qint64 RenewBeforeMs = 5 * 60 * 1000;
    // How long a token without a known lifetime is kept.
    static constexpr qint64 UnknownLifetimeMs = 10 * 60 * 1000;

    explicit OnlineAccountsTokens(OnlineAccounts* service, QObject* parent = nullptr);

    void Request(const SettingsValues::Account& account, QObject* context, Done done) override;
    void Refused(const SettingsValues::Account& account, const QString& token) override;

    // A seam for tests: the clock, in milliseconds.
    void SetClock(std::function<qint64()> now) { m_now = std::move(now); }

private:
    struct Held
    {
        QString token;
        qint64 renewAtMs = 0;
        // A digest of the last token the server refused, which is not handed out again.
        QByteArray refused;
        bool ensureFirst = false;
    };

    static QString KeyOf(const SettingsValues::Account& account);
    void Fetch(const QString& key, const QString& address, const QString& objectPath,
               QObject* context, Done done);
    void Store(const QString& key, const QString& token, qint32 expiresIn);

    OnlineAccounts* m_service;
    QHash<QString, Held> m_held; // by address and host
    std::function<qint64()> m_now;
};
