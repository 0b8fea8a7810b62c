/*
 * Turns an account's provider setting into the endpoints, scope and client id that a sign-in and a
 * token refresh work with. For fills them from constants for the two built-in providers, or from
 * the account's own fields for a custom one, then settles the client id and passes both URLs
 * through Acceptable. It stops at the first thing that does not hold, so a caller gets either a
 * complete set or a reason in error.
 */
#include "mail/OAuthProviders.h"

#include <QHostAddress>

namespace OAuthProviders {

namespace {

QString Built(const char* value) { return QString::fromUtf8(value).trimmed(); }

} // namespace

QString DefaultClientId(const QString& provider)
{
    if (provider == Microsoft)
        return Built(MIROBU_OAUTH_MICROSOFT_CLIENT_ID);
    if (provider == Google)
        return Built(MIROBU_OAUTH_GOOGLE_CLIENT_ID);
    return {};
}

bool Acceptable(const QUrl& endpoint)
{
    // A name or password in front of the host is turned down, with https too.
    if (!endpoint.isValid() || endpoint.host().isEmpty() || !endpoint.userInfo().isEmpty())
        return false;
    if (endpoint.scheme() == QLatin1String("https"))
        return true;
    if (endpoint.scheme() != QLatin1String("http"))
        return false;
    const QString host = endpoint.host();
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
           QHostAddress(host).isLoopback();
}

std::optional<Endpoints> For(const SettingsValues::Account& account, QString* error)
{
    Endpoints endpoints;
    const QString provider = account.OAuthProvider.trimmed().toLower();
    if (provider == Microsoft) {
        // The "common" tenant takes personal and work or school accounts alike.
        endpoints.authorize =
            QUrl(QStringLiteral("https://login.microsoftonline.com/common/oauth2/v2.0/authorize"));
        endpoints.token =
            QUrl(QStringLiteral("https://login.microsoftonline.com/common/oauth2/v2.0/token"));
        // Any protocol but Imap gets the POP scope. The leading space of the last part matters, as
        // scopes are separated by spaces.
        endpoints.scope =
            (account.Protocol == SettingsValues::Imap
                 ? QStringLiteral("https://outlook.office.com/IMAP.AccessAsUser.All")
                 : QStringLiteral("https://outlook.office.com/POP.AccessAsUser.All")) +
            QStringLiteral(" offline_access");
    } else if (provider == Google) {
        endpoints.authorize = QUrl(QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth"));
        endpoints.token = QUrl(QStringLiteral("https://oauth2.googleapis.com/token"));
        endpoints.scope = QStringLiteral("https://mail.google.com/");
        endpoints.clientSecret = Built(MIROBU_OAUTH_GOOGLE_CLIENT_SECRET);
        endpoints.extra = {{QStringLiteral("access_type"), QStringLiteral("offline")},
                           {QStringLiteral("prompt"), QStringLiteral("consent")}};
    } else if (provider == Custom) {
        // Strict parsing leaves a malformed address invalid instead of mending it, and Acceptable
        // then rejects it below.
        endpoints.authorize = QUrl(account.OAuthAuthorize.trimmed(), QUrl::StrictMode);
        endpoints.token = QUrl(account.OAuthToken.trimmed(), QUrl::StrictMode);
        endpoints.scope = account.OAuthScope.trimmed();
    } else {
        *error = QStringLiteral("OAuth 2.0 のプロバイダーが選ばれていません");
        return std::nullopt;
    }
    // The account's own client id wins over the build's. A custom provider has no default, so
    // there an empty field ends in the error.
    endpoints.clientId = account.OAuthClientId.trimmed();
    if (endpoints.clientId.isEmpty())
        endpoints.clientId = DefaultClientId(provider);
    if (endpoints.clientId.isEmpty()) {
        *error = QStringLiteral("OAuth 2.0 のクライアント ID が設定されていません");
        return std::nullopt;
    }
    for (const QUrl& url : {endpoints.authorize, endpoints.token}) {
        if (!Acceptable(url)) {
            *error = QStringLiteral("OAuth 2.0 のエンドポイントは https で指定してください: ") +
                     url.toDisplayString();
            return std::nullopt;
        }
    }
    return endpoints;
}

} // namespace OAuthProviders
