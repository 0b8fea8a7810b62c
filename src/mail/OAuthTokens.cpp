/*
 * Hands out access tokens and renews them with the stored refresh token. Request answers from
 * m_cached while a token has time left; otherwise it queues the caller in m_waiting under the
 * account's key and starts one Refresh for the whole queue. Refresh reads the store and posts the
 * form, Refreshed caches the new token, and Answer empties the queue. Each path out of Refresh
 * therefore has to end in Answer for its key, or the callers keep waiting and later ones just join
 * them. Online accounts go to m_online instead.
 */
#include "mail/OAuthTokens.h"

#include "mail/OAuthProviders.h"
#include "settings/OAuthRefreshStore.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QTimer>

namespace {

// Refused grants are remembered by a digest: no refresh token is kept in memory longer than
// its use.
QString Digest(const QString& token)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// For failures that a new sign-in can cure, marked by the true in the third field. Other failures,
// such as an endpoint that cannot be reached, pass false.
AccessTokens::Answer SignInAgain(const QString& why)
{
    return {QString(), why + QStringLiteral(": サインインし直してください"), true};
}

} // namespace

OAuthTokens::OAuthTokens(OAuthRefreshStore* store, QObject* parent)
    : QObject(parent), m_store(store)
{}

QNetworkAccessManager& OAuthTokens::Network()
{
    // Made at the first refresh: a program whose accounts all sign in with a password, or
    // whose tokens are all fresh, never needs one.
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    return *m_network;
}

OAuthTokens::~OAuthTokens() = default;

// Even a cached token is delivered from the event loop, so done does not run inside the caller's
// own Request. If context is destroyed before that, the call is dropped.
void OAuthTokens::Deliver(QObject* context, Done done, const AccessTokens::Answer& answer)
{
    QTimer::singleShot(0, context, [done = std::move(done), answer] { done(answer); });
}

void OAuthTokens::Request(const SettingsValues::Account& account, QObject* context, Done done)
{
    if (account.Auth == SettingsValues::SignIn::OnlineAccounts) {
        if (m_online)
            m_online->Request(account, context, std::move(done));
        else
            Deliver(context, std::move(done),
                    {QString(), QStringLiteral("オンラインアカウントが使えません"), false});
        return;
    }
    const QString key = OAuthRefreshStore::KeyringKey(account);
    if (const auto cached = m_cached.constFind(key); cached != m_cached.cend()) {
        // An invalid expiry means the endpoint named no lifetime: such a token is used until
        // Refused removes it. One with exactly ExpiryMarginSeconds left already counts as expired.
        if (!cached->expires.isValid() || Now().secsTo(cached->expires) > ExpiryMarginSeconds) {
            Deliver(context, std::move(done), {cached->token, QString(), false});
            return;
        }
        m_cached.remove(key);
    }
    // Has to be asked before the next line, whose operator[] creates the entry; afterwards the
    // answer would always be yes and no refresh would start. Three requests during one refresh
    // share a single token request.
    const bool running = m_waiting.contains(key);
    m_waiting[key].push_back({context, std::move(done)});
    if (!running)
        Refresh(account, key);
}

void OAuthTokens::Refused(const SettingsValues::Account& account, const QString& token)
{
    if (account.Auth == SettingsValues::SignIn::OnlineAccounts) {
        if (m_online)
            m_online->Refused(account, token);
        return;
    }
    const QString key = OAuthRefreshStore::KeyringKey(account);
    // The token is compared because the refusal may concern an older one; a newer token cached
    // since then stays.
    if (const auto cached = m_cached.constFind(key);
        cached != m_cached.cend() && cached->token == token)
        m_cached.remove(key);
}

void OAuthTokens::SignedIn(const SettingsValues::Account& account, const QString& accessToken,
                           qint64 expiresIn)
{
    // 3600 gives an expiry one hour from now; -1 or 0 gives an invalid date, which Request takes
    // as no known expiry.
    Cached cached{accessToken, expiresIn > 0 ? Now().addSecs(expiresIn) : QDateTime()};
    m_cached.insert(OAuthRefreshStore::KeyringKey(account), cached);
}

void OAuthTokens::Refresh(const SettingsValues::Account& account, const QString& key)
{
    m_store->Read(
        account, this, [this, account, key](const QString& refreshToken, const QString& error) {
            // A store that cannot be read does not mean the account is signed out, so no new
            // sign-in is asked for.
            if (!error.isEmpty()) {
                Answer(key, {QString(), error, false});
                return;
            }
            if (refreshToken.isEmpty()) {
                Answer(key, SignInAgain(QStringLiteral("OAuth 2.0 でサインインしていません")));
                return;
            }
            // A grant the endpoint has refused is not sent again. A different refresh token has
            // another digest, so the set needs no clearing after a new sign-in.
            if (m_refusedGrants.contains(Digest(refreshToken))) {
                Answer(key, SignInAgain(QStringLiteral("サインインの許可が取り消されています")));
                return;
            }
            QString why;
            const std::optional<OAuthProviders::Endpoints> endpoints =
                OAuthProviders::For(account, &why);
            if (!endpoints) {
                Answer(key, {QString(), why, false});
                return;
            }
            OAuthTokenRequest::Form form = {
                {QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                {QStringLiteral("refresh_token"), refreshToken},
                {QStringLiteral("client_id"), endpoints->clientId},
            };
            // Microsoft wants the scope again; the others take it as the grant's.
            if (!endpoints->scope.isEmpty())
                form.append({QStringLiteral("scope"), endpoints->scope});
            if (!endpoints->clientSecret.isEmpty())
                form.append({QStringLiteral("client_secret"), endpoints->clientSecret});
            // The refresh token goes along to Refreshed, which needs it to spot a rotated one and
            // to remember a refused one.
            OAuthTokenRequest::Post(
                Network(), endpoints->token, form, this, m_timeoutMs,
                [this, account, key, refreshToken](const OAuthTokenRequest::Result& result) {
                    Refreshed(account, key, refreshToken, result);
                });
        });
}

void OAuthTokens::Refreshed(const SettingsValues::Account& account, const QString& key,
                            const QString& refreshToken, const OAuthTokenRequest::Result& result)
{
    if (!result.Ok()) {
        // Only a refused grant is remembered. After a time-out or a server error the same refresh
        // token is tried again at the next Request.
        if (result.signInAgain) {
            m_refusedGrants.insert(Digest(refreshToken));
            Answer(key, SignInAgain(result.error));
        } else {
            Answer(key, {QString(), result.error, false});
        }
        return;
    }
    // Cached before the store is written, so a request arriving during the write can be served at
    // once.
    SignedIn(account, result.accessToken, result.expiresIn);
    // No token or the same one in the answer means the stored one stays in use, and nothing is
    // written.
    if (result.refreshToken.isEmpty() || result.refreshToken == refreshToken) {
        Answer(key, {result.accessToken, QString(), false});
        return;
    }
    // A rotated token replaces the old one at once: the endpoint may refuse the old one now.
    // Should it fail, the old one stays, and the account signs in again when that one ends; the
    // answer waits for the store, so that the account's log can tell.
    m_store->Write(account, result.refreshToken, this,
                   [this, key, token = result.accessToken](const QString& error) {
                       if (error.isEmpty()) {
                           Answer(key, {token});
                           return;
                       }
                       qWarning("%s", qUtf8Printable(error));
                       const QString note =
                           QStringLiteral("更新されたリフレッシュトークンを保存できませんでした: ");
                       // The access token is good although the store failed, so it is delivered
                       // with an empty error and the trouble goes in the note.
                       Answer(key, {token, QString(), false, note + error});
                   });
}

void OAuthTokens::Answer(const QString& key, const AccessTokens::Answer& answer)
{
    // Taking the entry out ends this refresh: the next Request for the key finds none and may
    // start another. All waiters get the same answer, a failure included.
    std::vector<Waiter> waiters = m_waiting.take(key);
    for (Waiter& waiter : waiters)
        if (waiter.context)
            Deliver(waiter.context, std::move(waiter.done), answer);
}
