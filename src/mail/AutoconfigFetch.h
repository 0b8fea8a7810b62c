#pragma once

#include "mail/FoundAccount.h"

#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// Fetches a provider's autoconfiguration file from the places given, all at once, and takes the
// answer of the first place that has a usable one. Only HTTPS with a verified certificate;
// a redirect is followed only to another HTTPS address; the whole fetch has a time limit and
// each answer a size limit. No cookie is kept, no cache used, and nothing of the user's is sent.
class AutoconfigFetch : public QObject
{
    Q_OBJECT

public:
    struct Limits
    {
        int timeoutMs = 5000;
        qint64 maxBytes = 64 * 1024;
        // Trusted in place of the system's CAs, for tests; the program sets none.
        QList<QSslCertificate> caCertificates;
    };

    explicit AutoconfigFetch(const Limits& limits, QObject* parent = nullptr);
    ~AutoconfigFetch() override;

    // Starts the fetch and returns; Finished follows, never during this call.
    void Start(const QList<QUrl>& urls, const MailAddress& address);
    void Abort();

    const std::optional<FoundAccount>& Result() const { return m_result; }
    // Why no place answered usably: one line per place.
    QStringList Failures() const { return m_failures; }

Q_SIGNALS:
    void Finished();

private:
    struct Place
    {
        QUrl url;
        QNetworkReply* reply = nullptr;
        QByteArray body;
        bool done = false;
        std::optional<FoundAccount> found;
        QString failure;
    };

    void Fail(size_t index, const QString& why);
    void ReplyFinished(size_t index);
    void Decide();
    void TimedOut();

    Limits m_limits;
    QNetworkAccessManager* m_network;
    QTimer* m_deadline;
    MailAddress m_address;
    std::vector<Place> m_places;
    std::optional<FoundAccount> m_result;
    QStringList m_failures;
    bool m_finished = true;
};
