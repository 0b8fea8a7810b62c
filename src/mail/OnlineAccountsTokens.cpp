/*
 * Answers token requests for online accounts from a cache held per account, or asks the service
 * for its account list and then for a token. Request looks the account up, turns each state that
 * only the user can mend into an answer with signInAgain, and hands a usable account to Fetch.
 * Refused, Fetch and Store work on the same m_held entry: a refusal leaves a digest and a flag
 * there, the flag sends the next Fetch through EnsureCredentials first, and a newly stored token
 * clears the flag but not the digest.
 */
#include "mail/OnlineAccountsTokens.h"

#include "platform/OnlineAccounts.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QPointer>

namespace {

using Answer = AccessTokens::Answer;

// Where the user puts right what only the desktop can.
const QString Settings = QStringLiteral("デスクトップの設定の「オンラインアカウント」で");

Answer SignInAgain(const QString& text)
{
    Answer answer;
    answer.error = text;
    answer.signInAgain = true;
    return answer;
}

Answer Gone(const QString& address)
{
    return SignInAgain(
        QStringLiteral("GNOME オンラインアカウントに %1 のアカウントがありません。").arg(address) +
        Settings + QStringLiteral("追加してください"));
}

Answer MailOff(const QString& address)
{
    return SignInAgain(
        QStringLiteral("GNOME オンラインアカウントの %1 はメールがオフになっています。")
            .arg(address) +
        Settings + QStringLiteral("メールをオンにしてください"));
}

Answer Attention(const QString& address)
{
    return SignInAgain(
        QStringLiteral("GNOME オンラインアカウントの %1 はサインインが必要です。").arg(address) +
        Settings + QStringLiteral("サインインし直してください"));
}

Answer NoTokens(const QString& address)
{
    return SignInAgain(
        QStringLiteral("GNOME オンラインアカウントの %1 はトークンを出さないアカウントです。"
                       "パスワードでのサインインを選んでください")
            .arg(address));
}

Answer OtherServer(const QString& address, const QString& host)
{
    // The two-argument arg() fills all markers in one pass, so both %2 take the host and a "%2"
    // inside the address stays as it is.
    return SignInAgain(QStringLiteral("GNOME オンラインアカウントの %1 のトークンは %2 "
                                      "にしか送りません。サーバーを %2 にしてください")
                           .arg(address, host));
}

// A token goes only to the servers of the provider that issued it: the online account's IMAP
// host, or a host beside it in the same domain (pop.gmail.com beside imap.gmail.com).
bool SameProvider(const QString& server, const QString& imapHost)
{
    const QString a = server.trimmed().toLower();
    const QString b = imapHost.toLower();
    if (a == b)
        return true;
    const qsizetype dotA = a.indexOf(QLatin1Char('.'));
    const qsizetype dotB = b.indexOf(QLatin1Char('.'));
    // A name without a dot, or one that starts with it, has no host part to cut off and matches
    // only when equal.
    if (dotA <= 0 || dotB <= 0)
        return false;
    // Cutting the first label of imap.gmail.com leaves gmail.com, which pop.gmail.com shares. From
    // mail.example only "example" is left, and a single label is too wide to count as one
    // provider.
    const QString domain = b.mid(dotB + 1);
    return domain.contains(QLatin1Char('.')) && a.mid(dotA + 1) == domain;
}

Answer FromFailure(const OnlineAccounts::Token& failure, const QString& address)
{
    // Only these two failures ask the user to act. Others pass on the service's error text alone.
    if (failure.notAuthorized)
        return Attention(address);
    if (failure.gone)
        return Gone(address);
    Answer answer;
    answer.error = failure.error;
    return answer;
}

QByteArray Digest(const QString& token)
{
    return QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256);
}

} // namespace

OnlineAccountsTokens::OnlineAccountsTokens(OnlineAccounts* service, QObject* parent)
    : QObject(parent), m_service(service), m_now([] { return QDateTime::currentMSecsSinceEpoch(); })
{}

QString OnlineAccountsTokens::KeyOf(const SettingsValues::Account& account)
{
    // Request and Refused must build the same key, or a refusal would miss the held token. The
    // line feed keeps address and host apart.
    return account.User.trimmed().toLower() + QLatin1Char('\n') + account.Server.toLower();
}

void OnlineAccountsTokens::Request(const SettingsValues::Account& account, QObject* context,
                                   Done done)
{
    const QString key = KeyOf(account);
    const QString address = account.User.trimmed();
    const auto held = m_held.constFind(key);
    // An entry may exist without a token, since Refused creates or empties one to keep its digest
    // and flag.
    if (held != m_held.constEnd() && !held->token.isEmpty() && m_now() < held->renewAtMs) {
        const QString token = held->token;
        // Queued, so done does not run before Request returns, and Qt drops the call if the
        // context is destroyed first.
        QMetaObject::invokeMethod(
            context,
            [done, token] {
                done(Answer{token, {}, false});
            },
            Qt::QueuedConnection);
        return;
    }
    // The service's calls belong to this object; the caller's context may go meanwhile.
    const QPointer<QObject> guard(context);
    m_service->List(this, [this, key, address, host = account.Server, guard,
                           done](const OnlineAccounts::Listing& listing) {
        if (!guard)
            return;
        if (!listing.answered) {
            done(Answer{{}, listing.error, false});
            return;
        }
        const std::optional<OnlineAccounts::Account> found =
            OnlineAccounts::Find(listing.accounts, address, host);
        // The order decides which advice the user sees when several apply. The server check comes
        // before Fetch, so no token is even asked for on behalf of a foreign host.
        if (!found)
            done(Gone(address));
        else if (found->mailDisabled || !found->hasMail)
            done(MailOff(address));
        else if (found->attentionNeeded)
            done(Attention(address));
        else if (!found->oauth2)
            done(NoTokens(address));
        else if (!SameProvider(host, found->imapHost))
            done(OtherServer(address, found->imapHost));
        else
            Fetch(key, address, found->objectPath, guard, done);
    });
}

void OnlineAccountsTokens::Fetch(const QString& key, const QString& address,
                                 const QString& objectPath, QObject* context, Done done)
{
    const QPointer<QObject> guard(context);
    auto getToken = [this, key, address, objectPath, guard, done] {
        m_service->GetAccessToken(
            objectPath, this,
            [this, key, address, guard, done](const OnlineAccounts::Token& answer) {
                // With the caller gone the token is not stored either; the next request asks
                // again.
                if (!guard)
                    return;
                if (answer.token.isEmpty()) {
                    done(FromFailure(answer, address));
                    return;
                }
                // Without an entry the digest is empty and equals no SHA-256 value. Store is
                // skipped here, so a set ensureFirst stays and the next request has the
                // credentials checked again.
                if (Digest(answer.token) == m_held.value(key).refused) {
                    // The same token again would only be refused again.
                    done(Answer{
                        {},
                        QStringLiteral(
                            "GNOME オンラインアカウントから新しいトークンを得られませんでした"),
                        false});
                    return;
                }
                Store(key, answer.token, answer.expiresIn);
                done(Answer{answer.token, {}, false});
            });
    };
    if (!m_held.value(key).ensureFirst) {
        getToken();
        return;
    }
    // The server refused the last token: the service is to check it with the provider and renew
    // it, since it would otherwise give the same one while it has time left.
    m_service->EnsureCredentials(
        objectPath, this, [address, guard, done, getToken](const OnlineAccounts::Token& answer) {
            if (!guard)
                return;
            if (!answer.error.isEmpty()) {
                done(FromFailure(answer, address));
                return;
            }
            getToken();
        });
}

void OnlineAccountsTokens::Store(const QString& key, const QString& token, qint32 expiresIn)
{
    Held& held = m_held[key];
    const qint64 now = m_now();
    // Widened before multiplying, as a large 32-bit count of seconds would overflow in
    // milliseconds.
    const qint64 lifetime = qint64(expiresIn) * 1000;
    held.token = token;
    // A token of 3600 s is renewed after 55 minutes, one of 120 s after 60 s. At exactly 600 s
    // both rules give 5 minutes, so the renewal time never lies in the past.
    if (expiresIn <= 0)
        held.renewAtMs = now + UnknownLifetimeMs;
    else if (lifetime > 2 * RenewBeforeMs)
        held.renewAtMs = now + lifetime - RenewBeforeMs;
    else
        held.renewAtMs = now + lifetime / 2; // a short-lived token is used for half its life
    held.ensureFirst = false;
}

void OnlineAccountsTokens::Refused(const SettingsValues::Account& account, const QString& token)
{
    Held& held = m_held[KeyOf(account)];
    held.refused = Digest(token);
    held.ensureFirst = true;
    // A refusal may arrive after the token was replaced. The newer token then stays in use until
    // its renewal time, and ensureFirst takes effect at the fetch after that.
    if (held.token == token)
        held.token.clear();
}
