/*
 * Receives the browser at the end of a sign-in with a small HTTP listener on the loopback address.
 * Listen has to succeed before RedirectUri is of use, since the port is known only then, and the
 * judge should be set before the browser can arrive. Read gathers a connection's request until its
 * headers are complete and hands the query of the first fitting one to the judge; Answer writes
 * the page and ends the connection. m_taken turns later requests away.
 */
#include "mail/OAuthRedirect.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace {

QByteArray Escaped(const QString& text) { return text.toHtmlEscaped().toUtf8(); }

} // namespace

OAuthRedirect::OAuthRedirect(QObject* parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Read(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

OAuthRedirect::~OAuthRedirect() = default;

bool OAuthRedirect::Listen(QString* error)
{
    if (m_server.listen(QHostAddress::LocalHost, 0)) {
        // Kept because the server reports port 0 once closed, while the token request, made after
        // that, has to repeat the same redirect address.
        m_port = m_server.serverPort();
        return true;
    }
    *error = QStringLiteral("サインインの受け口を開けませんでした: ") + m_server.errorString();
    return false;
}

QUrl OAuthRedirect::RedirectUri() const
{
    QUrl uri;
    uri.setScheme(QStringLiteral("http"));
    uri.setHost(QStringLiteral("127.0.0.1"));
    uri.setPort(m_port);
    uri.setPath(Path);
    return uri;
}

void OAuthRedirect::Close()
{
    // Closing the server leaves connections already accepted open; with m_taken set, Read answers
    // those with 404.
    m_server.close();
    m_taken = true;
}

void OAuthRedirect::Read(QTcpSocket* socket)
{
    // The unfinished request is kept on its socket, so connections do not mix. At most one byte
    // past the limit is read: with 16000 bytes buffered, 385 more make 16385, enough to see that
    // 16384 is exceeded.
    QByteArray buffered = socket->property("buffered").toByteArray();
    buffered += socket->read(MaxRequestBytes + 1 - buffered.size());
    if (buffered.size() > MaxRequestBytes) {
        Answer(socket, 431, QStringLiteral("要求が長すぎます。"));
        return;
    }
    if (!buffered.contains("\r\n\r\n")) {
        socket->setProperty("buffered", buffered);
        return;
    }
    // "GET /?code=x&state=y HTTP/1.1" gives three parts; a doubled space would give four and a
    // 400.
    const QList<QByteArray> parts = buffered.left(buffered.indexOf("\r\n")).split(' ');
    if (parts.size() != 3 || !parts[2].startsWith("HTTP/1.")) {
        Answer(socket, 400, QStringLiteral("要求が読めません。"));
        return;
    }
    if (parts[0] != "GET") {
        Answer(socket, 405, QStringLiteral("この方法の要求は受け付けません。"));
        return;
    }
    const QUrl target(QString::fromLatin1(parts[1]), QUrl::StrictMode);
    if (!target.isValid() || target.path() != Path || m_taken) {
        Answer(socket, 404, QStringLiteral("このページはありません。"));
        return;
    }
    // Set before the judge is asked: a refused sign-in uses up the listener as well.
    m_taken = true;
    m_server.close();
    const QString refusal = m_judge ? m_judge(QUrlQuery(target)) : QString();
    Answer(socket, 200,
           refusal.isEmpty()
               ? QStringLiteral(
                     "Mirobu のサインインを受け取りました。このページは閉じてかまいません。")
               : QStringLiteral("Mirobu はサインインできませんでした: ") + refusal);
}

void OAuthRedirect::Answer(QTcpSocket* socket, int status, const QString& message)
{
    static const QHash<int, QByteArray> reasons = {{200, "OK"},
                                                   {400, "Bad Request"},
                                                   {404, "Not Found"},
                                                   {405, "Method Not Allowed"},
                                                   {431, "Request Header Fields Too Large"}};
    const QByteArray page = "<!DOCTYPE html>\n<html lang=\"ja\"><head><meta charset=\"utf-8\">"
                            "<title>Mirobu</title></head><body><p>" +
                            Escaped(message) + "</p></body></html>\n";
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasons.value(status) +
                       "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                       QByteArray::number(page.size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + page;
    // Stops further data from reaching Read and causing a second answer. The connection that
    // deletes the socket stays, as its receiver is the socket itself.
    socket->disconnect(this);
    socket->write(reply);
    // Closes only after the written reply has gone out.
    socket->disconnectFromHost();
}
