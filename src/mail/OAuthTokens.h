#pragma once

#include "mail/AccessTokens.h"
#include "mail/OAuthTokenRequest.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <functional>
#include <vector>

class OAuthRefreshStore;
class QNetworkAccessManager;

// The access tokens of the accounts that sign in with OAuth 2.0, got with their refresh tokens
// and kept in memory only, until shortly before they expire or until a server refuses one. A
// refresh token the endpoint rotates is stored at once. The accounts of the desktop's online
// accounts are asked of the source handed in.
//
// Nothing here ever opens a browser: an account whose grant was refused, or that has never been
// signed in, fails with signInAgain until the user signs it in again.
class OAuthTokens : public QObject, public AccessTokens
{
    Q_OBJECT

public:
    using Clock = std::function<QDateTime()>;
    // A token this close to its end is not handed out: a login takes a while.
    static constexpr qint64 ExpiryMarginSeconds = 120;

    OAuthTokens(OAuthRefreshStore* store, QObject* parent = nullptr);
    ~OAuthTokens() override;

    // Where the tokens of Auth<i> 2 come from; none fails those accounts.
    void SetOnlineAccounts(AccessTokens* online) { m_online = online; }
    // Seams for tests.
    void SetClock(Clock clock) { m_clock = std::move(clock); }
    void SetTimeout(int ms) { m_timeoutMs = ms; }

    void Request(const SettingsValues::Account& account, QObject* context, Done done) override;
    void Refused(const SettingsValues::Account& account, const QString& token) override;

    // A sign-in has just got this access token: the next request of the account takes it.
    void SignedIn(const SettingsValues::Account& account, const QString& accessToken,
                  qint64 expiresIn);

private:
    struct Cached
    {
        QString token;
        QDateTime expires; // invalid: the endpoint did not say
    };
    struct Waiter
    {
        QPointer<QObject> context;
        Done done;
    };
    void Refresh(const SettingsValues::Account& account, const QString& key);
    void Refreshed(const SettingsValues::Account& account, const QString& key,
                   const QString& refreshToken, const OAuthTokenRequest::Result& result);
    void Answer(const QString& key, const AccessTokens::Answer& answer);
    static void Deliver(QObject* context, Done done, const AccessTokens::Answer& answer);
    QDateTime Now() const { return m_clock ? m_clock() : QDateTime::currentDateTimeUtc(); }
    QNetworkAccessManager& Network();

    OAuthRefreshStore* m_store;
    QNetworkAccessManager* m_network = nullptr;
    AccessTokens* m_online = nullptr;
    Clock m_clock;
    int m_timeoutMs = OAuthTokenRequest::DefaultTimeoutMs;
    QHash<QString, Cached> m_cached;
    QHash<QString, std::vector<Waiter>> m_waiting; // a refresh runs for each key here
    // Refresh tokens the endpoint refused: not offered again until a sign-in stores another.
    QSet<QString> m_refusedGrants;
};
