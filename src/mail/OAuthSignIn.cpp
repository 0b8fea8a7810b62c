/*
 * Carries one sign-in from the provider's page to the tokens. Start looks up the endpoints, opens
 * the redirect listener, builds the address with a fresh state and verifier and passes it to the
 * opener. The listener's judge calls Redirected, which checks the answer and posts the code
 * together with the verifier. Success, refusal, cancelling and the time limit meet in Finish,
 * where m_finished lets the first outcome through and drops the rest. The flag is not reset, so an
 * object serves a single sign-in.
 */
#include "mail/OAuthSignIn.h"

#include "mail/OAuthRedirect.h"
#include "platform/WebBrowser.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QUrlQuery>

namespace {

// Base64 makes four characters of three bytes and the padding is dropped: 24 bytes give 32
// characters, 32 bytes give 43. The system's generator is used because neither the state nor the
// verifier may be guessable.
QString RandomText(int bytes)
{
    QByteArray random(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(random.begin(), random.end());
    return QString::fromLatin1(
        random.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

OAuthSignIn::OAuthSignIn(SettingsValues::Account account, QNetworkAccessManager* network,
                         QObject* parent)
    : QObject(parent), m_account(std::move(account)), m_network(network),
      m_opener(&WebBrowser::Open)
{
    m_limit.setSingleShot(true);
    m_limit.setInterval(DefaultTimeLimitMs);
    connect(&m_limit, &QTimer::timeout, this,
            [this] { Fail(QStringLiteral("サインインが時間内に終わりませんでした")); });
}

OAuthSignIn::~OAuthSignIn() = default;

QString OAuthSignIn::NewVerifier() { return RandomText(32); } // 43 characters

// The hash is taken over the verifier's text, not over the random bytes it encodes, as the
// endpoint sees only the text.
QString OAuthSignIn::Challenge(const QString& verifier)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

void OAuthSignIn::Start()
{
    QString error;
    const std::optional<OAuthProviders::Endpoints> endpoints =
        OAuthProviders::For(m_account, &error);
    if (!endpoints) {
        Fail(error);
        return;
    }
    m_endpoints = *endpoints;
    // The listener comes before the address is built, because redirect_uri carries the port it was
    // given.
    m_redirect = std::make_unique<OAuthRedirect>();
    if (!m_redirect->Listen(&error)) {
        Fail(error);
        return;
    }
    m_redirect->SetJudge([this](const QUrlQuery& query) { return Redirected(query); });
    m_state = RandomText(24);
    m_verifier = NewVerifier();

    // Starts from the query the endpoint already has, so parameters in a custom address are kept.
    QUrlQuery query(m_endpoints.authorize);
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    query.addQueryItem(QStringLiteral("client_id"), m_endpoints.clientId);
    query.addQueryItem(QStringLiteral("redirect_uri"),
                       m_redirect->RedirectUri().toString(QUrl::FullyEncoded));
    if (!m_endpoints.scope.isEmpty())
        query.addQueryItem(QStringLiteral("scope"), m_endpoints.scope);
    query.addQueryItem(QStringLiteral("state"), m_state);
    query.addQueryItem(QStringLiteral("code_challenge"), Challenge(m_verifier));
    query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    // The provider's page starts at the account's address.
    if (m_account.User.contains(u'@'))
        query.addQueryItem(QStringLiteral("login_hint"), m_account.User);
    for (const auto& [name, value] : m_endpoints.extra)
        query.addQueryItem(name, value);
    QUrl address = m_endpoints.authorize;
    // QUrlQuery leaves '+' alone and a form decoder reads it as a space, so a login hint with a+b
    // goes out as a%2Bb.
    address.setQuery(query.toString(QUrl::FullyEncoded).replace(u'+', QLatin1String("%2B")),
                     QUrl::StrictMode);

    // The limit runs on through the token exchange; Finish is what stops it.
    m_limit.start();
    Q_EMIT AddressReady(address);
    // A slot of AddressReady may have cancelled the flow, in which case no browser is opened.
    if (!m_finished && !m_opener(address))
        Fail(QStringLiteral("ブラウザを起動できませんでした"));
}

void OAuthSignIn::Cancel() { Fail(QStringLiteral("サインインを取りやめました")); }

// Runs as the listener's judge. The returned text is for the browser's page, apart from the error
// that Finished carries; empty means the code was taken, while the tokens are still to come.
QString OAuthSignIn::Redirected(const QUrlQuery& query)
{
    if (m_finished)
        return QStringLiteral("サインインはもう終わっています。");
    // RFC 6749 10.12: an answer that does not carry our state comes from another page.
    if (query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) != m_state) {
        Fail(QStringLiteral("サインインの応答の state が一致しません"));
        return QStringLiteral("応答が正しくありません (state が一致しません)。");
    }
    const QString refused = query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
    const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    if (!refused.isEmpty() || code.isEmpty()) {
        const QString why =
            refused.isEmpty() ? QStringLiteral("コードがありません") : refused.left(100);
        Fail(QStringLiteral("サインインが拒否されました: ") + why);
        return QStringLiteral("サインインが拒否されました。");
    }
    // The endpoint compares redirect_uri with the one in the authorization request, so both come
    // from RedirectUri, which still works with the listener closed.
    OAuthTokenRequest::Form form = {
        {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
        {QStringLiteral("code"), code},
        {QStringLiteral("redirect_uri"), m_redirect->RedirectUri().toString(QUrl::FullyEncoded)},
        {QStringLiteral("client_id"), m_endpoints.clientId},
        {QStringLiteral("code_verifier"), m_verifier},
    };
    if (!m_endpoints.clientSecret.isEmpty())
        form.append({QStringLiteral("client_secret"), m_endpoints.clientSecret});
    // With this as context, nothing is called back once the object has gone. A reply after the
    // time limit reaches Finish and is ignored there.
    OAuthTokenRequest::Post(
        *m_network, m_endpoints.token, form, this, m_tokenTimeoutMs,
        [this](const OAuthTokenRequest::Result& tokens) {
            Result result{tokens};
            // An access token alone counts as a failure, since it could not be renewed when it
            // expires.
            if (tokens.Ok() && tokens.refreshToken.isEmpty())
                result.tokens.error = QStringLiteral(
                    "トークンエンドポイントがリフレッシュトークンを返しませんでした");
            Finish(result);
        });
    return {};
}

void OAuthSignIn::Fail(const QString& error)
{
    Result result;
    result.tokens.error = error;
    Finish(result);
}

void OAuthSignIn::Finish(const Result& result)
{
    if (m_finished)
        return;
    m_finished = true;
    m_limit.stop();
    // Closed but not destroyed: Finish can run inside the judge call, and the listener still has
    // its page to write after that.
    if (m_redirect)
        m_redirect->Close();
    // Told from the event loop: a listener of ours may delete this object.
    QTimer::singleShot(0, this, [this, result] { Q_EMIT Finished(result); });
}
