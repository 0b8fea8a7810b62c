#include "platform/TextSocket.h"

#include "platform/Cp932Codec.h"
#include "platform/LineBreaks.h"

#include <QAbstractEventDispatcher>
#include <QTcpSocket>

#include <cerrno>
#include <utility>

#include <sys/socket.h>
#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

namespace {

// Sends the acknowledgement of what has been received now instead of holding it back.
void AcknowledgeAtOnce(const QTcpSocket* socket)
{
#if defined(Q_OS_LINUX) && defined(TCP_QUICKACK)
    const qintptr descriptor = socket->socketDescriptor();
    if (descriptor < 0)
        return;
    const int on = 1;
    setsockopt(int(descriptor), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    Q_UNUSED(socket);
#endif
}

} // namespace

TextSocket::TextSocket(QObject* parent) : QObject(parent), m_socket(new QTcpSocket(this))
{
    connect(m_socket, &QTcpSocket::readyRead, this, [this] {
        m_acknowledgePending = true;
        Q_EMIT DataArrival(m_socket->bytesAvailable());
    });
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
    m_flushed.clear();
    m_peerClosedSent = false;
    m_acknowledgePending = false;
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread()))
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
                &TextSocket::OnAboutToBlock, Qt::UniqueConnection);
    m_state = ResolvingHost;
    m_socket->connectToHost(host, port);
    return true;
}

bool TextSocket::SendData(const QString& text) { return SendLines({text}); }

bool TextSocket::SendLines(const QStringList& lines)
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    // A line break inside a command would make the rest of it a command of its own, whatever
    // checked the text before: such a text is never sent, and the conversation fails at once.
    QByteArray bytes;
    for (const QString& text : lines) {
        if (!LineBreaks::IsOneLine(text)) {
            Q_EMIT Error(int(QAbstractSocket::OperationError),
                         QStringLiteral("改行を含むコマンドは送信しません"));
            return false;
        }
        bytes += Cp932::Encode(text);
    }
    // The command carries the acknowledgement of the reply before it.
    m_acknowledgePending = false;
    // A command is a few bytes and the socket's buffer is empty between commands, so it goes
    // straight to the kernel: through QTcpSocket's buffer it would wait for the event loop's next
    // turn and switch the write notifier on and off, several system calls for every message of
    // a pass. Whatever the kernel does not take at once goes the usual way.
    if (m_socket->bytesToWrite() == 0) {
        const ssize_t sent = ::send(int(m_socket->socketDescriptor()), bytes.constData(),
                                    size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == bytes.size())
            return true;
        if (sent > 0)
            return m_socket->write(bytes.mid(sent)) == bytes.size() - sent;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
    }
    return m_socket->write(bytes) == bytes.size();
}

QByteArray TextSocket::GetData()
{
    if (m_flushed.isEmpty())
        return m_socket->readAll();
    return std::exchange(m_flushed, QByteArray()) + m_socket->readAll();
}

void TextSocket::Close()
{
    m_closing = true;
    m_socket->abort();
    m_closing = false;
    m_state = Closed;
}

void TextSocket::OnAboutToBlock()
{
    // Some servers write a reply in two pieces with Nagle's algorithm on, so the second piece
    // waits until the first is acknowledged, and Linux holds that acknowledgement back for about
    // 40 ms in the hope of sending it with the next command, which comes only once the reply is
    // complete: every reply would stall that long. So when the program is about to wait with data
    // received and no command sent since, the acknowledgement goes out at once. A reply that came
    // whole is followed by the next command without a wait, and costs no extra packet.
    if (!m_acknowledgePending)
        return;
    m_acknowledgePending = false;
    AcknowledgeAtOnce(m_socket);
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
    m_flushed += m_socket->readAll();
    if (!m_flushed.isEmpty())
        Q_EMIT DataArrival(m_flushed.size());
    Q_EMIT PeerClosed();
}
