#pragma once

#include "platform/ConnectionSecurity.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <QStringList>

class QSslSocket;
class QTcpSocket;

// A TCP client as the mail check uses it: connect, send a text (as UTF-8) or a line already in
// bytes, receive what has arrived as the server's bytes, state and close, with the events
// data-arrival, error and close. The bytes are left for the reader to turn into text: the log
// shows them through code page 932, while a header value may be UTF-8.
//
// State is 0 exactly when the socket is closed. It is not 0 while connecting, connected, after
// the server has closed the connection (until the program closes its side) or after an error.
//
// With a security mode the connection is TLS, from the first byte (SSL/TLS) or from StartTls()
// on (STARTTLS): the system's CA certificates, the host name as the name to verify and as SNI,
// TLS 1.2 or newer. A certificate that fails verification, or that is not the account's pinned
// one, ends the connection with the error event before anything has been sent or received on
// it. While such a connection is not yet encrypted, nothing but the one STLS command can be sent.
class TextSocket : public QObject
{
    Q_OBJECT

public:
    enum State : qint16 {
        Closed = 0,
        ResolvingHost = 4,
        Connecting = 6,
        Connected = 7,
        PeerClosing = 8,
        Failed = 9,
    };
    using Mode = ConnectionSecurity::Mode;

    explicit TextSocket(QObject* parent = nullptr);
    ~TextSocket() override;

    // Starts connecting and returns; false when the call itself fails (the socket is not
    // closed). Later failures come as the error event. A pin is the certificate's SHA-256
    // fingerprint as ConnectionSecurity::ParsePin reads it; with one, exactly that certificate
    // is accepted. A pin that cannot be read accepts none.
    bool Connect(const QString& host, quint16 port, Mode security = Mode::None,
                 const QString& pin = {});
    // Sends the text as UTF-8; false when there is no connection to send on, or when the
    // connection should be encrypted and is not. A text with a CR or LF anywhere but a CR LF at
    // its end is refused with the error event.
    bool SendData(const QString& text);
    // Sends several such texts in one write, as commands sent ahead of their replies; none is sent
    // when one of them is not one line.
    bool SendLines(const QStringList& lines);
    // Sends one line as the bytes given, under the rules of SendData: a login in the charset the
    // server is to hear it in, or a command of a protocol whose commands carry UTF-8.
    bool SendBytes(const QByteArray& line);
    // The one command that may cross in the clear before a STARTTLS handshake, whole with its
    // line end; "STLS\r\n" unless a protocol names its own.
    void SetStartTlsCommand(const QByteArray& command) { m_startTlsCommand = command; }
    // Everything that has arrived and not been received yet, as the server sent it.
    QByteArray GetData();
    // Whether bytes have come that the data-arrival event has not announced yet: the system
    // holds them until the event loop's next turn. A clock that ran while the process was
    // stopped may run out with a reply waiting there.
    bool HasUnannounced() const;
    qint16 State() const { return m_state; }
    // Whether the connection to the server was made since the last Connect: a failure before
    // that is a failure to reach the server, not a refusal by it.
    bool WasConnected() const { return m_wasConnected; }
    void Close();

    // STARTTLS, after the server's "+OK" to STLS: throws away whatever has arrived in the clear
    // (a man in the middle may have put it there) and starts the handshake.
    void StartTls();
    bool IsEncrypted() const { return m_encrypted; }
    // The protocol version and cipher of the encrypted connection, for the log.
    QString EncryptionSummary() const;
    // What the last handshake showed of the server, whether it was accepted or not.
    QList<QSslCertificate> PeerCertificateChain() const { return m_peerChain; }
    QList<QSslError> VerificationErrors() const { return m_verificationErrors; }

    // For tests: the CA certificates trusted in place of the system's. The program sets none.
    static void SetExtraCaCertificates(const QList<QSslCertificate>& certificates);

Q_SIGNALS:
    void DataArrival(qint64 bytesTotal);
    void Error(int number, const QString& description);
    void PeerClosed();
    // The handshake has ended with the certificate accepted.
    void Encrypted();

private:
    void OnAboutToBlock();
    void OnStateChanged();
    void OnErrorOccurred();
    void OnDisconnected();
    void OnSslErrors(const QList<QSslError>& errors);
    void OnEncrypted();
    // Whether the certificate the server showed is the pinned one; otherwise sets m_failure.
    bool MatchesPin();
    bool HandshakeUnderWay() const;
    // plainReply: the server answered the handshake with something that is not TLS.
    QString HandshakeFailure(const QString& detail, bool plainReply) const;
    // The error as a sentence a user can act on; Qt's own text is English and names no server.
    QString Describe(QAbstractSocket::SocketError error) const;
    // Ends the connection as failed and reports it, after the socket's own handler returns.
    void Refuse(const QString& description);
    bool CanSend() const;
    bool RefuseLineBreak();
    bool Write(const QByteArray& bytes);
    // Makes the socket of the kind the connection needs, if the one there is not.
    void UseSocket(bool tls);

    // A plain account never loads the TLS backend: a QSslSocket loads it when it is made.
    QTcpSocket* m_socket = nullptr;
    QSslSocket* m_tls = nullptr; // m_socket, when it is made for TLS
    QByteArray m_flushed;        // what was left unread when the server closed
    qint16 m_state = Closed;
    bool m_closing = false;
    bool m_peerClosedSent = false;
    bool m_acknowledgePending = false; // data received, no command sent since

    QString m_host;
    quint16 m_port = 0;
    bool m_wasConnected = false;
    Mode m_security = Mode::None;
    QByteArray m_pin;
    bool m_pinned = false;
    QByteArray m_startTlsCommand = QByteArrayLiteral("STLS\r\n");
    bool m_stlsSent = false;   // the one command allowed in the clear has gone
    bool m_tlsStarted = false; // the handshake has begun
    bool m_encrypted = false;  // and ended with an accepted certificate
    bool m_refused = false;    // the certificate was refused: nothing more goes either way
    QString m_failure;         // why the certificate was refused
    QList<QSslCertificate> m_peerChain;
    QList<QSslError> m_verificationErrors;
};
