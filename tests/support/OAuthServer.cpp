/*
 * Acts as an OAuth 2.0 provider on the loopback interface, with the authorization code grant, PKCE
 * and rotating refresh tokens. Read collects one request per connection, Handle chooses the
 * endpoint, and Reply answers and closes. The endpoints share the tables of codes, access tokens
 * and refresh tokens: Authorize stores a code, Token trades it or a refresh token for a new pair
 * through Issue, and Introspect and Revoke look tokens up. Start has to succeed before Url gives a
 * usable address.
 */
#include "support/OAuthServer.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTcpSocket>

namespace {

// 24 bytes divide evenly into Base64 groups, so the result is always 32 characters, from an
// alphabet that needs no escaping in a URL or a form.
QString Random()
{
    QByteArray bytes(24, Qt::Uninitialized);
    QRandomGenerator::global()->generate(bytes.begin(), bytes.end());
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray Json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray Error(const char* code)
{
    return Json({{QStringLiteral("error"), QString::fromLatin1(code)}});
}

// A missing parameter gives an empty string, so callers treat absent and empty alike.
QString Value(const QUrlQuery& query, const char* name)
{
    return query.queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded);
}

// A form body: '+' stands for a space.
QUrlQuery Form(QByteArray body)
{
    // Must happen before percent-decoding, so that an encoded plus survives: "a+b%2Bc" becomes "a
    // b+c".
    body.replace('+', ' ');
    return QUrlQuery(QString::fromLatin1(body));
}

} // namespace

OAuthServer::OAuthServer(QObject* parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, hence the loop.
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Read(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

OAuthServer::~OAuthServer() = default;

bool OAuthServer::Start() { return m_server.listen(QHostAddress::LocalHost, 0); }

QUrl OAuthServer::Url(const QString& path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
}

void OAuthServer::Revoke(const QString& token)
{
    // A refresh token takes the access tokens listed in its grant with it; an access token goes
    // alone and leaves its refresh token valid. An unknown token changes nothing.
    if (const auto grant = m_refresh.constFind(token); grant != m_refresh.cend()) {
        for (const QString& access : grant->access)
            m_access.remove(access);
        m_refresh.erase(grant);
    }
    m_access.remove(token);
}

void OAuthServer::Read(QTcpSocket* socket)
{
    // A request may arrive in pieces, so the bytes so far stay with the socket as a property until
    // the header's blank line and the whole body are there.
    QByteArray buffered = socket->property("buffered").toByteArray() + socket->readAll();
    socket->setProperty("buffered", buffered);
    const qsizetype end = buffered.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    const QList<QByteArray> lines = buffered.left(end).split('\n');
    qsizetype length = 0;
    // The first line is the request line and is skipped. Splitting at LF leaves a CR on each line,
    // which trimmed() removes. Without a Content-Length the body counts as empty.
    for (const QByteArray& line : lines.mid(1)) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
            length = line.mid(colon + 1).trimmed().toLongLong();
    }
    if (buffered.size() < end + 4 + length)
        return;
    socket->setProperty("buffered", QByteArray());
    // Ends reading, so anything sent later on this connection is ignored. The deleteLater
    // connection has the socket itself as its receiver and therefore stays.
    socket->disconnect(this);
    const QList<QByteArray> request = lines.first().trimmed().split(' ');
    if (request.size() != 3) {
        Reply(socket, 400, Error("invalid_request"));
        return;
    }
    Handle(socket, request[0], QUrl(QString::fromLatin1(request[1])),
           buffered.mid(end + 4, length));
}

void OAuthServer::Handle(QTcpSocket* socket, const QByteArray& method, const QUrl& target,
                         const QByteArray& body)
{
    const QString path = target.path();
    if (method == "GET" && path == QLatin1String("/authorize"))
        return Authorize(socket, QUrlQuery(target));
    if (method == "POST" && path == QLatin1String("/token"))
        return Token(socket, Form(body));
    if (method == "POST" && path == QLatin1String("/introspect"))
        return Introspect(socket, Form(body));
    // Answers 200 for an unknown token as well, as RFC 7009 wants: the client's aim, a token that
    // no longer works, is met either way.
    if (method == "POST" && path == QLatin1String("/revoke")) {
        Revoke(Value(Form(body), "token"));
        return Reply(socket, 200, {});
    }
    Reply(socket, 404, Error("not_found"));
}

void OAuthServer::Authorize(QTcpSocket* socket, const QUrlQuery& query)
{
    // Without a client or a redirect address it knows, a provider shows an error page and never
    // redirects (RFC 6749 4.1.2.1).
    const QUrl redirect(Value(query, "redirect_uri"), QUrl::StrictMode);
    // The port is left open, because a native client listens on whichever one it was given. An
    // address that strict parsing rejects is empty and fails the scheme test.
    if (Value(query, "client_id") != ClientId || redirect.scheme() != QLatin1String("http") ||
        redirect.host() != QLatin1String("127.0.0.1")) {
        Reply(socket, 400, "unknown client or redirect address", "text/plain");
        return;
    }
    m_lastScope = Value(query, "scope");
    m_lastRedirect = redirect.toString();
    QUrlQuery back;
    // From here on errors travel back through the redirect. 43 is the length of a SHA-256 hash, 32
    // bytes, in Base64 without padding.
    if (Value(query, "response_type") != QLatin1String("code") ||
        Value(query, "code_challenge_method") != QLatin1String("S256") ||
        Value(query, "code_challenge").size() < 43) {
        back.addQueryItem(QStringLiteral("error"), QStringLiteral("invalid_request"));
    } else {
        const QString code = Random();
        // Token compares the redirect address with this string, so the client must repeat it as
        // QUrl prints it.
        m_codes.insert(code, {Value(query, "code_challenge"), redirect.toString(), m_lastScope});
        back.addQueryItem(QStringLiteral("code"), code);
    }
    // Returned with an error too, so that the client can match either outcome to its request.
    if (query.hasQueryItem(QStringLiteral("state")))
        back.addQueryItem(QStringLiteral("state"), Value(query, "state"));
    QUrl location = redirect;
    location.setQuery(back);
    Reply(socket, 302, {}, "text/plain",
          "Location: " + location.toString(QUrl::FullyEncoded).toLatin1() + "\r\n");
}

QByteArray OAuthServer::Issue(const QString& scope, const QString& refreshToken)
{
    const QString access = Random();
    m_access.insert(access, scope);
    m_accessRefresh.insert(access, refreshToken);
    // The first access creates the entry. Both callers pass a new random refresh token, so each
    // pair gets a grant of its own.
    m_refresh[refreshToken].scope = scope;
    m_refresh[refreshToken].access.insert(access);
    m_lastAccess = access;
    m_lastRefresh = refreshToken;
    return Json({{QStringLiteral("access_token"), access},
                 {QStringLiteral("token_type"), QStringLiteral("Bearer")},
                 {QStringLiteral("expires_in"), AccessLifetime},
                 {QStringLiteral("refresh_token"), refreshToken},
                 {QStringLiteral("scope"), scope}});
}

void OAuthServer::Token(QTcpSocket* socket, const QUrlQuery& form)
{
    // Counted and recorded before the mode is looked at, so requests that get junk or no answer
    // appear as well. A missing grant type is recorded as an empty string.
    ++m_tokenRequests;
    m_grants.append(Value(form, "grant_type"));
    // Every mode but Normal returns from within the switch, before the client or the grant is
    // checked, so codes and refresh tokens stay unused.
    switch (m_mode) {
    case TokenMode::Normal: break;
    case TokenMode::Junk: return Reply(socket, 200, "<html>not json</html>", "text/html");
    case TokenMode::Huge: {
        // Ten megabytes that start like an answer.
        QByteArray huge = "{\"access_token\":\"";
        huge += QByteArray(10 * 1024 * 1024, 'a');
        huge += "\",\"token_type\":\"Bearer\"}";
        return Reply(socket, 200, huge);
    }
    case TokenMode::Silent: return; // the connection stays open, and nothing comes
    // The error text repeats the refresh token and the verifier from the request.
    case TokenMode::Quote:
        return Reply(socket, 400,
                     Json({{QStringLiteral("error"), QStringLiteral("invalid_grant")},
                           {QStringLiteral("error_description"),
                            QStringLiteral("grant ") + Value(form, "refresh_token") +
                                Value(form, "code_verifier") + QStringLiteral(" refused")}}));
    }
    if (Value(form, "client_id") != ClientId)
        return Reply(socket, 401, Error("invalid_client"));
    const QString grant = Value(form, "grant_type");
    if (grant == QLatin1String("authorization_code")) {
        // Taken out before the checks, so a failed attempt uses the code up too. An unknown code
        // gives a default Code, whose empty challenge is refused below.
        const Code code = m_codes.take(Value(form, "code")); // once only
        // PKCE with S256: hashing the verifier must reproduce the challenge that came with the
        // authorization request.
        const QString challenge = QString::fromLatin1(
            QCryptographicHash::hash(Value(form, "code_verifier").toLatin1(),
                                     QCryptographicHash::Sha256)
                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        if (code.challenge.isEmpty() || challenge != code.challenge ||
            Value(form, "redirect_uri") != code.redirectUri)
            return Reply(socket, 400, Error("invalid_grant"));
        return Reply(socket, 200, Issue(code.scope, Random()));
    }
    if (grant == QLatin1String("refresh_token")) {
        const QString old = Value(form, "refresh_token");
        const auto found = m_refresh.constFind(old);
        if (found == m_refresh.cend())
            return Reply(socket, 400, Error("invalid_grant"));
        // Copied before the erase, which invalidates `found`. The new pair keeps the scope first
        // granted; one in the form is not looked at.
        const QString scope = found->scope;
        m_refresh.erase(found); // rotated: the old one is refused from now on
        return Reply(socket, 200, Issue(scope, Random()));
    }
    Reply(socket, 400, Error("unsupported_grant_type"));
}

void OAuthServer::Introspect(QTcpSocket* socket, const QUrlQuery& form)
{
    ++m_introspections;
    const QString token = Value(form, "token");
    // Only access tokens are looked up, so a refresh token is reported as inactive, just like a
    // revoked or unknown one.
    const auto found = m_access.constFind(token);
    if (found == m_access.cend())
        return Reply(socket, 200, Json({{QStringLiteral("active"), false}}));
    // `exp` is counted from the moment of asking, since no time of issue is kept; it moves on with
    // each call.
    Reply(socket, 200,
          Json({{QStringLiteral("active"), true},
                {QStringLiteral("scope"), *found},
                {QStringLiteral("client_id"), ClientId},
                {QStringLiteral("username"), User},
                {QStringLiteral("token_type"), QStringLiteral("Bearer")},
                {QStringLiteral("exp"), QDateTime::currentSecsSinceEpoch() + AccessLifetime}}));
}

// `extraHeaders` must end each line with CR LF, because the blank line follows directly. Any
// status not listed gets the reason "Not Found".
void OAuthServer::Reply(QTcpSocket* socket, int status, const QByteArray& body,
                        const QByteArray& type, const QByteArray& extraHeaders)
{
    const QByteArray reason = status == 200   ? "OK"
                              : status == 302 ? "Found"
                              : status == 400 ? "Bad Request"
                              : status == 401 ? "Unauthorized"
                                              : "Not Found";
    socket->write(
        "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\nContent-Type: " + type +
        "\r\nContent-Length: " + QByteArray::number(body.size()) +
        "\r\nCache-Control: no-store\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body);
    // Closes only after the pending bytes are written, so even the huge reply is sent in full to a
    // client that keeps reading.
    socket->disconnectFromHost();
}
