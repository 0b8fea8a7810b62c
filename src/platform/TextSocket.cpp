#include "platform/TextSocket.h"

#include "decode/LineBreaks.h"

#include <QAbstractEventDispatcher>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>

#include <cerrno>
#include <optional>
#include <utility>

#include <sys/ioctl.h>
#include <sys/socket.h>
#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

namespace {

QList<QSslCertificate>& ExtraCaCertificates()
{
    static QList<QSslCertificate> certificates;
    return certificates;
}

// The client's TLS settings, made once. The system's CA certificates are looked up as a
// handshake needs them. A test's CA replaces them rather than joining them: a list that holds
// every system certificate would be read, parsed and loaded into every connection's store, a cost
// the program never pays, and a test's servers are on loopback with the test's certificates.
const QSslConfiguration& ClientConfiguration(bool rebuild = false)
{
    static std::optional<QSslConfiguration> configuration;
    if (rebuild)
        configuration.reset();
    if (!configuration) {
        configuration = QSslConfiguration::defaultConfiguration();
        configuration->setProtocol(QSsl::TlsV1_2OrLater);
        configuration->setPeerVerifyMode(QSslSocket::VerifyPeer);
        if (!ExtraCaCertificates().isEmpty())
            configuration->setCaCertificates(ExtraCaCertificates());
    }
    return *configuration;
}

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

TextSocket::TextSocket(QObject* parent) : QObject(parent) { UseSocket(false); }

void TextSocket::UseSocket(bool tls)
{
    if (m_socket && (m_tls != nullptr) == tls)
        return;
    if (m_socket) {
        // Closed, but it may be the sender of the signal being handled.
        m_socket->disconnect(this);
        m_socket->deleteLater();
    }
    m_tls = tls ? new QSslSocket(this) : nullptr;
    m_socket = tls ? m_tls : new QTcpSocket(this);
    connect(m_socket, &QTcpSocket::readyRead, this, [this] {
        m_acknowledgePending = true;
        if (m_refused) {
            m_socket->readAll();
            return;
        }
        Q_EMIT DataArrival(m_socket->bytesAvailable());
    });
    connect(m_socket, &QTcpSocket::stateChanged, this, &TextSocket::OnStateChanged);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &TextSocket::OnErrorOccurred);
    connect(m_socket, &QTcpSocket::disconnected, this, &TextSocket::OnDisconnected);
    if (m_tls) {
        connect(m_tls, &QSslSocket::sslErrors, this, &TextSocket::OnSslErrors);
        connect(m_tls, &QSslSocket::encrypted, this, &TextSocket::OnEncrypted);
    }
}

TextSocket::~TextSocket()
{
    m_closing = true;
    m_socket->abort();
}

void TextSocket::SetExtraCaCertificates(const QList<QSslCertificate>& certificates)
{
    ExtraCaCertificates() = certificates;
    ClientConfiguration(true);
}

bool TextSocket::Connect(const QString& host, quint16 port, Mode security, const QString& pin)
{
    if (m_state != Closed)
        return false;
    m_flushed.clear();
    m_peerClosedSent = false;
    m_acknowledgePending = false;
    m_host = host;
    m_port = port;
    m_wasConnected = false;
    m_security = security;
    m_pinned = !pin.trimmed().isEmpty();
    m_pin = ConnectionSecurity::ParsePin(pin).value_or(QByteArray());
    m_stlsSent = false;
    m_tlsStarted = false;
    m_encrypted = false;
    m_refused = false;
    m_failure.clear();
    m_peerChain.clear();
    m_verificationErrors.clear();
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread()))
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
                &TextSocket::OnAboutToBlock, Qt::UniqueConnection);
    m_state = ResolvingHost;
    UseSocket(security != Mode::None);
    if (security == Mode::None) {
        m_socket->connectToHost(host, port);
        return true;
    }
    if (!QSslSocket::supportsSsl()) {
        Refuse(QStringLiteral("TLS を使えません (%1 が読み込めません)")
                   .arg(QSslSocket::sslLibraryBuildVersionString()));
        return true;
    }
    m_tls->setSslConfiguration(ClientConfiguration());
    // The name to verify, and the one sent as SNI, is the host as the account names it.
    m_tls->setPeerVerifyName(host);
    if (security == Mode::SslTls) {
        m_tlsStarted = true;
        m_tls->connectToHostEncrypted(host, port);
    } else {
        m_tls->connectToHost(host, port);
    }
    return true;
}

bool TextSocket::SendData(const QString& text) { return SendLines({text}); }

bool TextSocket::SendLines(const QStringList& lines)
{
    if (!CanSend())
        return false;
    // A line break inside a command would make the rest of it a command of its own, whatever
    // checked the text before: such a text is never sent, and the conversation fails at once.
    QByteArray bytes;
    for (const QString& text : lines) {
        if (!LineBreaks::IsOneLine(text))
            return RefuseLineBreak();
        bytes += text.toUtf8();
    }
    return Write(bytes);
}

bool TextSocket::SendBytes(const QByteArray& line)
{
    if (!CanSend())
        return false;
    if (!LineBreaks::IsOneLine(line))
        return RefuseLineBreak();
    return Write(line);
}

bool TextSocket::CanSend() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState && !m_refused;
}

bool TextSocket::RefuseLineBreak()
{
    Q_EMIT Error(int(QAbstractSocket::OperationError),
                 QStringLiteral("改行を含むコマンドは送信しません"));
    return false;
}

bool TextSocket::Write(const QByteArray& bytes)
{
    if (m_security != Mode::None && !m_encrypted) {
        // Nothing but the request to encrypt crosses the line in the clear, and only once.
        if (m_security != Mode::StartTls || m_stlsSent || bytes != m_startTlsCommand)
            return false;
        m_stlsSent = true;
    }
    // The command carries the acknowledgement of the reply before it.
    m_acknowledgePending = false;
    if (m_encrypted) {
        if (m_socket->write(bytes) != bytes.size())
            return false;
        m_socket->flush(); // encrypts and hands it to the kernel now, not at the loop's next turn
        return true;
    }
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
    if (m_refused) {
        m_socket->readAll();
        m_flushed.clear();
        return {};
    }
    if (m_flushed.isEmpty())
        return m_socket->readAll();
    return std::exchange(m_flushed, QByteArray()) + m_socket->readAll();
}

bool TextSocket::HasUnannounced() const
{
    if (m_socket->state() != QAbstractSocket::ConnectedState || m_refused)
        return false;
    int waiting = 0;
    return m_socket->bytesAvailable() > 0 ||
           (::ioctl(int(m_socket->socketDescriptor()), FIONREAD, &waiting) == 0 && waiting > 0);
}

void TextSocket::Close()
{
    m_closing = true;
    m_socket->abort();
    m_closing = false;
    m_state = Closed;
}

void TextSocket::StartTls()
{
    if (m_security != Mode::StartTls || m_tlsStarted ||
        m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    m_tlsStarted = true;
    // Whatever came after the server's "+OK" came in the clear: the conversation starts afresh
    // once the connection is encrypted.
    m_socket->readAll();
    m_flushed.clear();
    m_tls->startClientEncryption();
}

QString TextSocket::EncryptionSummary() const
{
    if (!m_encrypted)
        return {};
    QString version;
    switch (m_tls->sessionProtocol()) {
    case QSsl::TlsV1_2: version = QStringLiteral("TLS 1.2"); break;
    case QSsl::TlsV1_3: version = QStringLiteral("TLS 1.3"); break;
    default: version = QStringLiteral("TLS"); break;
    }
    return QStringLiteral("%1 で暗号化して接続しました (%2)")
        .arg(version, m_tls->sessionCipher().name());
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
        if (m_state == Failed)
            break;
        m_state = Connected;
        m_wasConnected = true;
        // Each command goes out in one write; nothing is gained by holding it back.
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        break;
    default:
        // QTcpSocket drops to unconnected on its own when the server closes or an error occurs;
        // the socket counts as closed only once the program has closed it.
        break;
    }
}

bool TextSocket::HandshakeUnderWay() const { return m_tlsStarted && !m_encrypted && !m_refused; }

QString TextSocket::HandshakeFailure(const QString& detail, bool plainReply) const
{
    QString text = QStringLiteral("サーバー %1 と TLS で接続できません (%2)").arg(m_host, detail);
    // A TLS handshake with a port that speaks plain POP3 fails at its first reply, the greeting.
    // A server that speaks TLS and fails otherwise (a version we refuse, a chain too long) is
    // not such a port.
    if (m_security == Mode::SslTls && plainReply)
        text += QStringLiteral("。このポートは暗号化しない接続用のようです: 「STARTTLS」を選ぶか、"
                               "ポート番号を確かめてください");
    return text;
}

void TextSocket::OnErrorOccurred()
{
    if (m_closing || m_state == Failed)
        return;
    const QAbstractSocket::SocketError error = m_socket->error();
    if (error == QAbstractSocket::RemoteHostClosedError) {
        // The server's orderly close, which the close event reports.
        OnDisconnected();
        return;
    }
    QString description = Describe(error);
    if (!m_failure.isEmpty()) {
        description = m_failure;
        m_refused = true;
    }
    m_state = Failed;
    Q_EMIT Error(int(error), description);
}

QString TextSocket::Describe(QAbstractSocket::SocketError error) const
{
    switch (error) {
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("サーバー %1 が見つかりません。サーバー名と、ネットワークに"
                              "つながっているかを確かめてください")
            .arg(m_host);
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("サーバー %1 のポート %2 に接続を拒否されました。ポート番号を"
                              "確かめてください")
            .arg(m_host)
            .arg(m_port);
    case QAbstractSocket::SocketTimeoutError:
        return QStringLiteral("サーバー %1 への接続がタイムアウトしました").arg(m_host);
    case QAbstractSocket::NetworkError:
        return QStringLiteral("サーバー %1 へのネットワークにつながりません").arg(m_host);
    case QAbstractSocket::SocketAccessError:
        return QStringLiteral("サーバー %1 への接続が許可されていません").arg(m_host);
    case QAbstractSocket::SocketResourceError:
        return QStringLiteral("接続に必要なシステムの資源が足りません");
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::ProxyConnectionClosedError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
    case QAbstractSocket::ProxyNotFoundError:
    case QAbstractSocket::ProxyProtocolError:
    case QAbstractSocket::ProxyAuthenticationRequiredError:
        return QStringLiteral("プロキシーを通して接続できません");
    case QAbstractSocket::SslHandshakeFailedError: {
        // The TLS library's reason when what came back is no TLS record: a record's version
        // byte is 3 for every TLS version, and "+OK" is not.
        const QString reason = m_socket->errorString();
        return HandshakeFailure(reason, reason.contains(QLatin1String("wrong version number")));
    }
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return QStringLiteral("TLS の処理でエラーが起きました");
    default: return QStringLiteral("サーバー %1 との通信でエラーが起きました").arg(m_host);
    }
}

void TextSocket::OnDisconnected()
{
    if (m_closing || m_peerClosedSent)
        return;
    m_peerClosedSent = true;
    if (HandshakeUnderWay() && m_state != Failed) {
        m_state = Failed;
        Q_EMIT Error(int(QAbstractSocket::SslHandshakeFailedError),
                     HandshakeFailure(QStringLiteral("サーバーが接続を閉じました"), false));
        // The failure may have made the program close its side: a closed socket stays closed.
        if (m_state == Closed)
            return;
    }
    if (m_state != Failed)
        m_state = PeerClosing;
    m_flushed += m_socket->readAll();
    if (!m_flushed.isEmpty() && !m_refused)
        Q_EMIT DataArrival(m_flushed.size());
    // The last data may have made the program close its side: a closed socket reports nothing.
    if (m_state == Closed)
        return;
    Q_EMIT PeerClosed();
}

bool TextSocket::MatchesPin()
{
    const QByteArray seen = ConnectionSecurity::Fingerprint(m_tls->peerCertificate());
    if (m_pin.isEmpty()) {
        m_failure =
            QStringLiteral("サーバー %1 の証明書を受け入れられません: 保存されている証明書の"
                           "指紋 (SHA-256) を読めません")
                .arg(m_host);
        return false;
    }
    if (seen == m_pin)
        return true;
    m_failure = QStringLiteral("サーバー %1 の証明書が固定した証明書から変わりました: 固定した "
                               "SHA-256 %2、今の証明書 %3")
                    .arg(m_host, ConnectionSecurity::ShownFingerprint(m_pin),
                         ConnectionSecurity::ShownFingerprint(seen));
    return false;
}

void TextSocket::OnSslErrors(const QList<QSslError>& errors)
{
    m_peerChain = m_tls->peerCertificateChain();
    m_verificationErrors = errors;
    if (m_pinned) {
        // A pinned certificate is trusted as it is, whoever signed it and whatever it names.
        if (MatchesPin())
            m_tls->ignoreSslErrors();
        return;
    }
    // Not ignored: the handshake fails, and the error event tells why.
    m_failure = ConnectionSecurity::DescribeVerificationFailure(errors, m_host);
}

void TextSocket::OnEncrypted()
{
    m_peerChain = m_tls->peerCertificateChain();
    // A pin holds even for a certificate that verifies: it is the only one accepted.
    if (m_pinned && !MatchesPin()) {
        Refuse(m_failure);
        return;
    }
    m_encrypted = true;
    Q_EMIT Encrypted();
}

void TextSocket::Refuse(const QString& description)
{
    m_refused = true;
    m_state = Failed;
    // Reported once the socket's own handler has returned, as its other errors are.
    QMetaObject::invokeMethod(
        this,
        [this, description] {
            if (m_state == Failed && m_refused)
                Q_EMIT Error(int(QAbstractSocket::SslHandshakeFailedError), description);
        },
        Qt::QueuedConnection);
}
