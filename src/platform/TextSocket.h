#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

class QTcpSocket;

// A TCP client as the mail check uses it: connect, send a text (as code page 932), receive what
// has arrived as the server's bytes, state and close, with the events data-arrival, error and
// close. The bytes are left for the reader to turn into text: the log shows them through code
// page 932, while a header value may be UTF-8.
//
// State is 0 exactly when the socket is closed. It is not 0 while connecting, connected, after
// the server has closed the connection (until the program closes its side) or after an error.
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

    explicit TextSocket(QObject* parent = nullptr);
    ~TextSocket() override;

    // Starts connecting and returns; false when the call itself fails (the socket is not
    // closed). Later failures come as the error event.
    bool Connect(const QString& host, quint16 port);
    // Sends the text's bytes; false when there is no connection to send on. A text with a CR or
    // LF anywhere but a CR LF at its end is refused with the error event.
    bool SendData(const QString& text);
    // Sends several such texts in one write, as commands sent ahead of their replies; none is sent
    // when one of them is not one line.
    bool SendLines(const QStringList& lines);
    // Everything that has arrived and not been received yet, as the server sent it.
    QByteArray GetData();
    qint16 State() const { return m_state; }
    void Close();

Q_SIGNALS:
    void DataArrival(qint64 bytesTotal);
    void Error(int number, const QString& description);
    void PeerClosed();

private:
    void OnAboutToBlock();
    void OnStateChanged();
    void OnErrorOccurred();
    void OnDisconnected();

    QTcpSocket* m_socket;
    QByteArray m_flushed; // what was left unread when the server closed
    qint16 m_state = Closed;
    bool m_closing = false;
    bool m_peerClosedSent = false;
    bool m_acknowledgePending = false; // data received, no command sent since
};
