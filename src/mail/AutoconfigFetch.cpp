/*
 * Requests all the addresses in parallel but chooses by their order in the list, not by speed.
 * Each address has a Place, and its index ties the signals of a reply to it. A place ends either
 * in ReplyFinished with a parsed account or in Fail with a reason, and both then call Decide.
 * Decide waits as long as a preferred place is still open; otherwise it stops the remaining
 * requests and emits Finished. Abort serves restart, end and destruction alike, and the m_finished
 * it sets silences later calls of Decide.
 */
#include "mail/AutoconfigFetch.h"

#include "mail/AutoconfigXml.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

AutoconfigFetch::AutoconfigFetch(const Limits& limits, QObject* parent)
    : QObject(parent), m_limits(limits), m_network(new QNetworkAccessManager(this)),
      m_deadline(new QTimer(this))
{
    m_network->setCookieJar(nullptr);
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this, &AutoconfigFetch::TimedOut);
}

AutoconfigFetch::~AutoconfigFetch() { Abort(); }

// The earlier fetch is ended before the places are cleared: the handlers reach a place by its
// index, so old replies must be disconnected first.
void AutoconfigFetch::Start(const QList<QUrl>& urls, const MailAddress& address)
{
    Abort();
    m_address = address;
    m_places.clear();
    m_result.reset();
    m_failures.clear();
    m_finished = false;

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!m_limits.caCertificates.isEmpty())
        tls.setCaCertificates(m_limits.caCertificates);

    // The vector gets its final size before a handler is connected, so the indexes and references
    // stay valid for the whole fetch.
    m_places.resize(size_t(urls.size()));
    for (size_t i = 0; i < m_places.size(); ++i) {
        Place& place = m_places[i];
        place.url = urls[qsizetype(i)];
        // Such a place counts as done without a request, so Decide can pass over it to the next
        // one.
        if (place.url.scheme() != QLatin1String("https")) {
            place.done = true;
            place.failure = QStringLiteral("HTTPS ではありません");
            continue;
        }
        QNetworkRequest request(place.url);
        request.setSslConfiguration(tls);
        // Each redirect is looked at before it is followed.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::UserVerifiedRedirectPolicy);
        request.setMaximumRedirectsAllowed(5);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                             QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        // Asking for the bytes as they are keeps a small compressed answer from unpacking into
        // a large one before the size limit sees it.
        request.setRawHeader("Accept-Encoding", "identity");
        request.setTransferTimeout(m_limits.timeoutMs);
        QNetworkReply* reply = m_network->get(request);
        place.reply = reply;
        // Under this policy the reply waits until redirectAllowed is emitted; for another scheme
        // Fail aborts it instead.
        connect(reply, &QNetworkReply::redirected, this, [this, i, reply](const QUrl& to) {
            if (to.scheme() == QLatin1String("https"))
                Q_EMIT reply->redirectAllowed();
            else
                Fail(i, QStringLiteral("HTTPS でない場所への転送を拒否しました"));
        });
        // Spares the download when the server announces too large a body. A missing or too small
        // length is caught by the count of the bytes read.
        connect(reply, &QNetworkReply::metaDataChanged, this, [this, i, reply] {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() > m_limits.maxBytes)
                Fail(i, QStringLiteral("応答が大きすぎます"));
        });
        // Reads at most one byte past the limit, which is enough to notice an excess. With a limit
        // of 65536 and 60000 bytes held, up to 5537 more are read, so the body never grows beyond
        // 65537.
        connect(reply, &QNetworkReply::readyRead, this, [this, i, reply] {
            Place& place = m_places[i];
            place.body += reply->read(m_limits.maxBytes + 1 - place.body.size());
            if (place.body.size() > m_limits.maxBytes)
                Fail(i, QStringLiteral("応答が大きすぎます"));
        });
        connect(reply, &QNetworkReply::finished, this, [this, i] { ReplyFinished(i); });
    }
    // The transfer timeout of a request starts over while bytes keep coming, so a slow trickle
    // could outlast it; this timer bounds the fetch as a whole.
    m_deadline->start(m_limits.timeoutMs);
    // A list without any HTTPS place is decided at once, but told from the event loop.
    QTimer::singleShot(0, this, &AutoconfigFetch::Decide);
}

// The reply is disconnected before abort(), because abort() emits finished at once and would lead
// back into ReplyFinished. Deletion is put off since a signal of the reply may be running. The
// result and failures stay, which lets Decide call this just before it emits Finished.
void AutoconfigFetch::Abort()
{
    m_deadline->stop();
    for (Place& place : m_places) {
        if (QNetworkReply* reply = std::exchange(place.reply, nullptr)) {
            reply->disconnect(this);
            reply->abort();
            reply->deleteLater();
        }
    }
    m_finished = true;
}

// The first outcome of a place stands: a later failure is ignored, so TimedOut can call this for
// every place.
void AutoconfigFetch::Fail(size_t index, const QString& why)
{
    Place& place = m_places[index];
    if (place.done)
        return;
    place.done = true;
    place.failure = why;
    if (QNetworkReply* reply = std::exchange(place.reply, nullptr)) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    Decide();
}

void AutoconfigFetch::ReplyFinished(size_t index)
{
    Place& place = m_places[index];
    QNetworkReply* reply = place.reply;
    if (place.done || !reply)
        return;
    // The status is tested before the network error so that the reason reads "HTTP 404" and not a
    // general error text. It is invalid when no HTTP answer came, and then the error below
    // decides.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != 200) {
        Fail(index, QStringLiteral("HTTP %1").arg(status.toInt()));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        Fail(index, reply->error() == QNetworkReply::SslHandshakeFailedError
                        ? QStringLiteral("証明書を検証できません")
                        : reply->errorString());
        return;
    }
    // Some bytes may still be waiting in the reply; they fall under the same limit.
    place.body += reply->read(m_limits.maxBytes + 1 - place.body.size());
    if (place.body.size() > m_limits.maxBytes || reply->bytesAvailable() > 0) {
        Fail(index, QStringLiteral("応答が大きすぎます"));
        return;
    }
    QString why;
    place.found = AutoconfigXml::Parse(place.body, m_address, &why);
    if (!place.found) {
        Fail(index, why);
        return;
    }
    place.done = true;
    place.reply = nullptr;
    reply->disconnect(this);
    reply->deleteLater();
    Decide();
}

// Places that already have an answer keep it. If the first place hangs and the second has an
// account, failing the first lets Decide take the second.
void AutoconfigFetch::TimedOut()
{
    for (size_t i = 0; i < m_places.size(); ++i)
        Fail(i, QStringLiteral("時間内に応答がありません"));
}

void AutoconfigFetch::Decide()
{
    if (m_finished)
        return;
    // The places are in the order they are preferred: an answer waits for those before it.
    for (const Place& place : m_places) {
        if (!place.done)
            return;
        if (place.found) {
            m_result = place.found;
            break;
        }
    }
    // Failures are listed even when another place succeeded. A place still open at this point has
    // no reason yet and gives no line.
    for (const Place& place : m_places)
        if (!place.failure.isEmpty())
            m_failures.append(place.url.toDisplayString() + QStringLiteral(": ") + place.failure);
    // Sets m_finished before the signal, so one fetch emits Finished only once.
    Abort();
    Q_EMIT Finished();
}
