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

} // namespace

CertificateReport Probe(const QString& host, quint16 port, ConnectionSecurity::Mode mode,
                        int timeoutMs)
{
    using Mode = ConnectionSecurity::Mode;
    CertificateReport report;
    if (mode == Mode::None) {
        report.failure = QStringLiteral("暗号化しない接続には証明書がありません");
        return report;
    }
    TextSocket socket;
    QString error;
    QByteArray received;
    QObject::connect(&socket, &TextSocket::Error, [&error](int, const QString& description) {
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
        if (!socket.PeerCertificateChain().isEmpty() || !error.isEmpty())
            break;
        if (step == Step::Greeting) {
            if (const auto ok = StatusLine(received)) {
                if (!*ok) {
                    report.failure = QStringLiteral("サーバーの挨拶が否定的でした");
                    break;
                }
                received.clear();
                socket.SendData(QStringLiteral("STLS\r\n"));
                step = Step::StlsReply;
            }
        } else if (step == Step::StlsReply) {
            if (const auto ok = StatusLine(received)) {
                if (!*ok) {
                    report.failure = QStringLiteral("サーバーが STARTTLS に対応していません");
                    break;
                }
                socket.StartTls();
                step = Step::Handshake;
            }
        }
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
    if (!report.chain.isEmpty())
        report.failure.clear();
    else if (report.failure.isEmpty())
        report.failure = error;
    socket.Close();
    return report;
}

} // namespace CertificateProbe
