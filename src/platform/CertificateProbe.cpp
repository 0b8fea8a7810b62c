/*
 * Fetches a server's certificate by running a mail connection up to the TLS handshake, while
 * looking synchronous to the caller. Probe turns the event loop itself: socket signals fill the
 * received bytes and the error text, and after each round the loop checks them against the current
 * step. With STARTTLS the steps go from greeting to reply to handshake; with TLS from the start
 * only the handshake is awaited. The loop ends on a certificate, an error, a refusal, a close or
 * the deadline, and the report is filled from the socket before it is closed.
 */
#include "platform/CertificateProbe.h"

#include "platform/TextSocket.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <optional>

namespace CertificateProbe {

namespace {

// A whole status line: its verdict, or nothing while it is still arriving.
std::optional<bool> StatusLine(const QByteArray& received)
{
    if (!received.contains('\n'))
        return std::nullopt;
    return received.startsWith("+OK");
}

// The IMAP line that begins with `head` ("* ", "A1 "): whether it says OK, or nothing while it
// has not arrived whole. Untagged lines before a tagged one are passed over.
std::optional<bool> ImapLine(const QByteArray& received, const QByteArray& head)
{
    // For the head "A1 ", a buffer holding a "* " line and then "A1 OK begin" skips the first line
    // and gives true. If only part of the second has come, the result is nothing and the whole
    // buffer is scanned again later.
    for (qsizetype start = 0; start < received.size();) {
        const qsizetype end = received.indexOf('\n', start);
        if (end < 0)
            return std::nullopt;
        const QByteArrayView line = QByteArrayView(received).sliced(start, end - start);
        if (line.startsWith(head))
            return line.sliced(head.size()).startsWith("OK ") ||
                   line.sliced(head.size()).startsWith("OK\r");
        start = end + 1;
    }
    return std::nullopt;
}

const QByteArray ImapStartTls = QByteArrayLiteral("A1 STARTTLS\r\n");

} // namespace

CertificateReport Probe(const QString& host, quint16 port, ConnectionSecurity::Mode mode,
                        int timeoutMs, Protocol protocol)
{
    const bool imap = protocol == Protocol::Imap;
    using Mode = ConnectionSecurity::Mode;
    CertificateReport report;
    // Without encryption there is no certificate to fetch, so no connection is made.
    if (mode == Mode::None) {
        report.failure = QStringLiteral("暗号化しない接続には証明書がありません");
        return report;
    }
    TextSocket socket;
    if (imap)
        socket.SetStartTlsCommand(ImapStartTls);
    QString error;
    QByteArray received;
    QObject::connect(&socket, &TextSocket::Error, [&error](int, const QString& description) {
        // The first error is kept, as later ones may only follow from it.
        if (error.isEmpty())
            error = description;
    });
    QObject::connect(&socket, &TextSocket::DataArrival,
                     [&received, &socket] { received += socket.GetData().left(4096); });
    socket.Connect(host, port, mode);

    enum class Step {
        Greeting,
        StlsReply,
        Handshake
    } step = mode == Mode::StartTls ? Step::Greeting : Step::Handshake;
    const QDeadlineTimer deadline(timeoutMs);
    QTimer wake; // ends the last wait at the deadline
    wake.setSingleShot(true);
    wake.start(timeoutMs);
    for (;;) {
        // A certificate ends the wait even if verification fails, since showing it is the purpose;
        // the errors are reported beside it.
        if (!socket.PeerCertificateChain().isEmpty() || !error.isEmpty())
            break;
        if (step == Step::Greeting) {
            if (const auto ok = imap ? ImapLine(received, "* ") : StatusLine(received)) {
                if (!*ok) {
                    report.failure = QStringLiteral("サーバーの挨拶が否定的でした");
                    break;
                }
                // The greeting must go before the reply is awaited: StatusLine looks at the start
                // of the buffer and would take the old "+OK" for the answer to STLS.
                received.clear();
                socket.SendData(imap ? QString::fromLatin1(ImapStartTls)
                                     : QStringLiteral("STLS\r\n"));
                step = Step::StlsReply;
            }
        } else if (step == Step::StlsReply) {
            if (const auto ok = imap ? ImapLine(received, "A1 ") : StatusLine(received)) {
                if (!*ok) {
                    report.failure = QStringLiteral("サーバーが STARTTLS に対応していません");
                    break;
                }
                socket.StartTls();
                step = Step::Handshake;
            }
        }
        // Tested after the steps above, so a refusal that arrived just before the close is
        // reported as the refusal.
        if (socket.State() == TextSocket::PeerClosing) {
            report.failure = QStringLiteral("サーバーが接続を閉じました");
            break;
        }
        if (deadline.hasExpired()) {
            report.failure = QStringLiteral("タイムアウト");
            break;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents |
                                        QEventLoop::ExcludeUserInputEvents);
    }
    report.chain = socket.PeerCertificateChain();
    report.errors = socket.VerificationErrors();
    // A certificate outweighs any failure noted on the way. Without one, a reason set in the loop
    // comes before the socket's error text.
    if (!report.chain.isEmpty())
        report.failure.clear();
    else if (report.failure.isEmpty())
        report.failure = error;
    socket.Close();
    return report;
}

} // namespace CertificateProbe
