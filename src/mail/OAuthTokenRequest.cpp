#include "mail/OAuthTokenRequest.h"

#include "mail/OAuthProviders.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <QUrlQuery>

#include <memory>

namespace OAuthTokenRequest {

namespace {

// What an endpoint says of itself goes to the log: short, on one line, without control
// characters.
QString Quoted(const QString& text)
{
    QString shown = text.left(200);
    for (QChar& c : shown)
        if (c.category() == QChar::Other_Control || c == QChar(0x2028) || c == QChar(0x2029))
            c = u' ';
    return shown;
}

Result Failure(const QString& error, bool signInAgain = false)
{
    Result result;
    result.error = error;
    result.signInAgain = signInAgain;
    return result;
}

QString FormBody(const Form& form)
{
    QUrlQuery query;
    for (const auto& [name, value] : form)
        query.addQueryItem(name, value);
    // QUrlQuery leaves '+' as it is, which a form decoder reads as a space.
    return query.toString(QUrl::FullyEncoded).replace(u'+', QLatin1String("%2B"));
}

} // namespace

Result Parse(int httpStatus, const QByteArray& body)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        return Failure(
            httpStatus == 200 || httpStatus == 0
                ? QStringLiteral("トークンエンドポイントの応答が読めません (JSON ではありません)")
                : QStringLiteral("トークンエンドポイントがエラーを返しました (HTTP %1)")
                      .arg(httpStatus));
    }
    const QJsonObject answer = document.object();
    if (answer.contains(QLatin1String("error"))) {
        const QString code = answer.value(QLatin1String("error")).toString();
        const QString description = answer.value(QLatin1String("error_description")).toString();
        QString text = QStringLiteral("トークンエンドポイントが拒否しました: ") + Quoted(code);
        if (!description.isEmpty())
            text += QStringLiteral(" (") + Quoted(description) + u')';
        // RFC 6749 5.2: the grant (code or refresh token) is invalid, expired or revoked.
        return Failure(text, code == QLatin1String("invalid_grant"));
    }
    if (httpStatus != 200)
        return Failure(
            QStringLiteral("トークンエンドポイントがエラーを返しました (HTTP %1)").arg(httpStatus));
    Result result;
    result.accessToken = answer.value(QLatin1String("access_token")).toString();
    const QString type = answer.value(QLatin1String("token_type")).toString();
    if (result.accessToken.isEmpty() || type.compare(QLatin1String("Bearer"), Qt::CaseInsensitive))
        return Failure(
            QStringLiteral("トークンエンドポイントの応答にベアラートークンがありません"));
    // A token is sent in a SASL message: no character in it may end or split the line.
    for (const QChar c : result.accessToken)
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f)
            return Failure(QStringLiteral("トークンエンドポイントの応答のトークンが不正です"));
    result.refreshToken = answer.value(QLatin1String("refresh_token")).toString();
    const QJsonValue expires = answer.value(QLatin1String("expires_in"));
    // Some endpoints send the number as a string.
    const qint64 seconds =
        expires.isString() ? expires.toString().toLongLong() : expires.toInteger(-1);
    result.expiresIn = seconds > 0 ? seconds : -1;
    return result;
}

void Post(QNetworkAccessManager& network, const QUrl& endpoint, const Form& form, QObject* context,
          int timeoutMs, Done done)
{
    const QPointer<QObject> asker(context);
    // What the endpoint says back goes to the log: should it quote a secret of the request, the
    // secret is cut out.
    QStringList secrets;
    for (const auto& [name, value] : form)
        if (name != QLatin1String("grant_type") && name != QLatin1String("client_id") &&
            name != QLatin1String("scope") && name != QLatin1String("redirect_uri") &&
            value.size() >= 4)
            secrets.append(value);
    auto finish = [asker, done, secrets](Result result) {
        for (const QString& secret : secrets)
            result.error.replace(secret, QStringLiteral("***"));
        // A timer without a receiver would run even after the asker has gone.
        if (asker)
            QTimer::singleShot(0, asker, [done, result] { done(result); });
    };
    if (!OAuthProviders::Acceptable(endpoint)) {
        finish(Failure(QStringLiteral("トークンエンドポイントが https ではありません")));
        return;
    }
    QNetworkRequest request(endpoint);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setRawHeader("Accept", "application/json");
    // A token endpoint that redirects is not followed: the code and the verifier would go along.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(timeoutMs);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    QNetworkReply* reply = network.post(request, FormBody(form).toUtf8());

    struct State
    {
        QByteArray body;
        bool tooLarge = false;
        bool late = false;
    };
    auto state = std::make_shared<State>();
    // The transfer time-out waits only for a pause; an answer that trickles in ends here.
    QTimer::singleShot(timeoutMs, reply, [reply, state] {
        state->late = true;
        reply->abort();
    });
    auto tooLarge = [reply, state] {
        state->tooLarge = true;
        reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, tooLarge] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > MaxReplyBytes)
            tooLarge();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, state, tooLarge] {
        if (state->tooLarge)
            return;
        const QByteArray chunk = reply->read(MaxReplyBytes + 1 - state->body.size());
        state->body += chunk;
        if (state->body.size() > MaxReplyBytes)
            tooLarge();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, state, finish] {
        reply->deleteLater();
        if (state->tooLarge) {
            finish(Failure(QStringLiteral("トークンエンドポイントの応答が大きすぎます")));
            return;
        }
        if (reply->isOpen())
            state->body += reply->read(MaxReplyBytes + 1 - state->body.size());
        if (state->body.size() > MaxReplyBytes) {
            finish(Failure(QStringLiteral("トークンエンドポイントの応答が大きすぎます")));
            return;
        }
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (state->late || reply->error() == QNetworkReply::OperationCanceledError ||
            reply->error() == QNetworkReply::TimeoutError) {
            finish(Failure(QStringLiteral("トークンエンドポイントが時間内に応答しませんでした")));
            return;
        }
        if (status == 0) {
            finish(Failure(QStringLiteral("トークンエンドポイントに接続できませんでした: ") +
                           Quoted(reply->errorString())));
            return;
        }
        finish(Parse(status, state->body));
    });
}

} // namespace OAuthTokenRequest
