#pragma once

#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>

#include <functional>

class QTcpSocket;

// The page the browser comes back to at the end of a sign-in (RFC 8252 section 7.3): a listener
// on 127.0.0.1 alone, on a port the system picks, that takes one request for its one path. The
// judge decides from the query whether the sign-in went on, and the browser is told so in a short
// page; the listener then closes. Requests for another path get a 404 and change nothing.
class OAuthRedirect : public QObject
{
    Q_OBJECT

public:
    // A request line and its headers from a browser fit in this easily.
    static constexpr qsizetype MaxRequestBytes = 16 * 1024;
    // The root, so that a client registered with "http://127.0.0.1" matches whatever the port.
    inline static const QString Path = QStringLiteral("/");

    // Returns the message of the page: empty when the query was taken, else what went wrong.
    using Judge = std::function<QString(const QUrlQuery& query)>;

    explicit OAuthRedirect(QObject* parent = nullptr);
    ~OAuthRedirect() override;

    bool Listen(QString* error);
    QUrl RedirectUri() const;
    void SetJudge(Judge judge) { m_judge = std::move(judge); }
    void Close();
    bool IsListening() const { return m_server.isListening(); }

private:
    void Read(QTcpSocket* socket);
    void Answer(QTcpSocket* socket, int status, const QString& message);

    QTcpServer m_server;
    Judge m_judge;
    quint16 m_port = 0; // kept once the listener has closed
    bool m_taken = false;
};
