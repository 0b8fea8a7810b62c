#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>

class QTcpSocket;

// A small OAuth 2.0 authorization server on loopback, as a provider runs one: the authorization
// endpoint (RFC 6749 4.1.1, with PKCE S256 required, RFC 7636), the token endpoint (codes once
// only, refresh tokens rotated, the old one refused from then on), token introspection (RFC 7662)
// and revocation (RFC 7009). Its authorization endpoint signs in User at once, as a browser with
// a session at the provider would, and redirects back.
//
// The token endpoint can be told to misbehave: junk, an endless answer, or silence.
class OAuthServer : public QObject
{
    Q_OBJECT

public:
    // Quote: refuses every grant, quoting it back in the error's description.
    enum class TokenMode { Normal, Junk, Huge, Silent, Quote };

    QString ClientId = QStringLiteral("mirobu-test-client");
    QString User = QStringLiteral("user@example.jp");
    int AccessLifetime = 3600; // seconds, as expires_in

    explicit OAuthServer(QObject* parent = nullptr);
    ~OAuthServer() override;

    bool Start();
    QUrl Url(const QString& path) const;
    QUrl AuthorizeUrl() const { return Url(QStringLiteral("/authorize")); }
    QUrl TokenUrl() const { return Url(QStringLiteral("/token")); }
    QUrl IntrospectUrl() const { return Url(QStringLiteral("/introspect")); }
    QUrl RevokeUrl() const { return Url(QStringLiteral("/revoke")); }

    void SetTokenMode(TokenMode mode) { m_mode = mode; }
    // Revokes a refresh token and the access tokens it gave, as the user does at the provider.
    void Revoke(const QString& token);
    // Ends every access token now, as their time would.
    void ExpireAccessTokens() { m_access.clear(); }

    // What has happened so far.
    int TokenRequests() const { return m_tokenRequests; }
    int Introspections() const { return m_introspections; }
    QStringList Grants() const { return m_grants; } // grant_type of each token request
    QString LastRefreshToken() const { return m_lastRefresh; }
    QString LastAccessToken() const { return m_lastAccess; }
    QString LastAuthorizeScope() const { return m_lastScope; }
    QString LastRedirectUri() const { return m_lastRedirect; }
    bool IsActive(const QString& accessToken) const { return m_access.contains(accessToken); }

private:
    struct Code
    {
        QString challenge, redirectUri, scope;
    };
    struct Grant
    {
        QString scope;
        QSet<QString> access;
    };
    void Read(QTcpSocket* socket);
    void Handle(QTcpSocket* socket, const QByteArray& method, const QUrl& target,
                const QByteArray& body);
    void Authorize(QTcpSocket* socket, const QUrlQuery& query);
    void Token(QTcpSocket* socket, const QUrlQuery& form);
    void Introspect(QTcpSocket* socket, const QUrlQuery& form);
    QByteArray Issue(const QString& scope, const QString& refreshToken);
    static void Reply(QTcpSocket* socket, int status, const QByteArray& body,
                      const QByteArray& type = "application/json",
                      const QByteArray& extraHeaders = {});

    QTcpServer m_server;
    TokenMode m_mode = TokenMode::Normal;
    QHash<QString, Code> m_codes;
    QHash<QString, Grant> m_refresh;         // refresh token → its grant
    QHash<QString, QString> m_access;        // access token → scope
    QHash<QString, QString> m_accessRefresh; // access token → refresh token
    int m_tokenRequests = 0;
    int m_introspections = 0;
    QStringList m_grants;
    QString m_lastRefresh, m_lastAccess, m_lastScope, m_lastRedirect;
};
