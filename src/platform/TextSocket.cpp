#include "platform/TextSocket.h"

#include <QTcpSocket>

#include <utility>

TextSocket::TextSocket(QObject* parent) : QObject(parent), m_socket(new QTcpSocket(this))
{
    connect(m_socket, &QTcpSocket::readyRead, this,
            [this] { Q_EMIT DataArrival(m_socket->bytesAvailable()); });
    connect(m_socket, &QTcpSocket::stateChanged, this, &TextSocket::OnStateChanged);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &TextSocket::OnErrorOccurred);
    connect(m_socket, &QTcpSocket::disconnected, this, &TextSocket::OnDisconnected);
}

TextSocket::~TextSocket()
{
    m_closing = true;
    m_socket->abort();
}

bool TextSocket::Connect(const QString& host, quint16 port)
{
    if (m_state != Closed)
        return false;
    m_decoder.Reset();
    m_flushed.clear();
    m_peerClosedSent = false;
    m_state = ResolvingHost;
    m_socket->connectToHost(host, port);
    return true;
}

bool TextSocket::SendData(const QString& text)
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    const QByteArray bytes = Cp932::Encode(text);
    return m_socket->write(bytes) == bytes.size();
}

QString TextSocket::GetData()
{
    QString text = std::exchange(m_flushed, QString());
    text += m_decoder.Decode(m_socket->readAll());
    return text;
}

void TextSocket::Close()
{
    m_closing = true;
    m_socket->abort();
    m_closing = false;
    m_state = Closed;
}

void TextSocket::OnStateChanged()
{
    if (m_closing)
        return;
    switch (m_socket->state()) {
    case QAbstractSocket::HostLookupState: m_state = ResolvingHost; break;
    case QAbstractSocket::ConnectingState: m_state = Connecting; break;
    case QAbstractSocket::ConnectedState:
        m_state = Connected;
        // Each command goes out in one write; nothing is gained by holding it back.
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        break;
    default:
        // QTcpSocket drops to unconnected on its own when the server closes or an error occurs;
        // the socket counts as closed only once the program has closed it.
        break;
    }
}

void TextSocket::OnErrorOccurred()
{
    if (m_closing)
        return;
    const QAbstractSocket::SocketError error = m_socket->error();
    if (error == QAbstractSocket::RemoteHostClosedError) {
        // The server's orderly close, which the close event reports.
        OnDisconnected();
        return;
    }
    m_state = Failed;
    Q_EMIT Error(int(error), m_socket->errorString());
}

void TextSocket::OnDisconnected()
{
    if (m_closing || m_peerClosedSent)
        return;
    m_peerClosedSent = true;
    if (m_state != Failed)
        m_state = PeerClosing;
    // A lead byte left waiting for its trail byte when the server closes shows as U+FFFD.
    m_flushed = m_decoder.Decode(m_socket->readAll()) + m_decoder.Flush();
    if (!m_flushed.isEmpty())
        Q_EMIT DataArrival(m_flushed.size());
    Q_EMIT PeerClosed();
}
