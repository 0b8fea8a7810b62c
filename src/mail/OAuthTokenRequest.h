#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <utility>

class QNetworkAccessManager;
class QObject;

// One request to an OAuth 2.0 token endpoint (RFC 6749 section 4.1.3 and 6): the form is posted,
// and the answer read within a size and a time limit and checked before anything in it is used.
namespace OAuthTokenRequest {

// A token answer is a few kilobytes; anything much longer is no answer of a token endpoint.
inline constexpr qint64 MaxReplyBytes = 64 * 1024;
inline constexpr int DefaultTimeoutMs = 30000;

struct Result
{
    QString accessToken;
    QString refreshToken;  // empty when the endpoint sent none (the old one stays valid)
    qint64 expiresIn = -1; // seconds; -1 when the endpoint did not say
    QString error;         // for the log and the user, in Japanese; never a secret
    // The endpoint refused the grant (invalid_grant): the user has to sign in again.
    bool signInAgain = false;
    bool Ok() const { return error.isEmpty(); }
};

using Form = QList<std::pair<QString, QString>>;
using Done = std::function<void(const Result&)>;

// Posts the form to the endpoint; done runs once from the event loop, unless context has gone.
// The error never quotes a secret of the form (a code, a verifier, a refresh token).
void Post(QNetworkAccessManager& network, const QUrl& endpoint, const Form& form, QObject* context,
          int timeoutMs, Done done);

// Reads an endpoint's answer: its HTTP status and body.
Result Parse(int httpStatus, const QByteArray& body);

} // namespace OAuthTokenRequest
