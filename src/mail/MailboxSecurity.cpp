// The parts of a conversation that protect it: the greeting of a TLS connection, the STLS step
// and the log lines that tell the user how the connection went.
#include "mail/MailboxCheck.h"

#include "mail/ReplyText.h"
#include "platform/TextSocket.h"

#include <QTimer>

namespace {

const QString CrLf = QStringLiteral("\r\n");
constexpr QByteArrayView Positive("+OK");
const QString StartTlsRefusal = QStringLiteral("サーバーが STARTTLS に対応していません");

// The first bytes of a TLS record: a handshake or an alert, version 3.x.
bool LooksLikeTls(const QByteArray& reply)
{
    return reply.size() >= 2 && (reply[0] == '\x16' || reply[0] == '\x15') && reply[1] == '\x03';
}

} // namespace

bool MailboxCheck::WaitForGreeting()
{
    if (WaitForStatus()) {
        LogEncryption();
        return true;
    }
    // A port that expects TLS from the first byte waits for the client to begin, so a plain
    // connection to it hears nothing, or a TLS record, where the greeting should be.
    // Without any encryption asked for, silence is only a silent server, as it always was,
    // unless the port is the one TLS usually has.
    const qint16 state = m_socket->State();
    const bool silent = m_reply.isEmpty() && (m_security == ConnectionSecurity::Mode::StartTls ||
                                              m_connectedPort == ConnectionSecurity::TlsPort);
    if (m_security != ConnectionSecurity::Mode::SslTls && !m_aborting &&
        (state == TextSocket::Connected || state == TextSocket::PeerClosing) &&
        (silent || LooksLikeTls(m_reply))) {
        LogLine(QStringLiteral("サーバーから挨拶がありません。このポートは SSL/TLS 用のようです: "
                               "「SSL/TLS」を選ぶか、ポート番号を確かめてください"));
    }
    return false;
}

bool MailboxCheck::StartTls()
{
    if (m_security != ConnectionSecurity::Mode::StartTls)
        return true;
    SendCommand(QStringLiteral("STLS"));
    // Any whole reply but "+OK" is a refusal, not only one beginning with "-ER".
    const bool accepted = WaitUntil([this] {
        if (m_overflowed)
            return Outcome::Failure;
        if (m_lineEnded)
            return m_replyHead == Positive ? Outcome::Success : Outcome::Failure;
        if (m_peerClosed)
            return Outcome::Closed;
        if (m_timedOut)
            return Outcome::Failure;
        return Outcome::Pending;
    });
    if (!accepted) {
        if (m_lineEnded)
            StartTlsRefused();
        else
            LoginFailure(); // no whole answer: the time-out, the close or the error says why
        return false;
    }
    // Whatever followed the "+OK" came in the clear and is thrown away with it; the
    // conversation goes on from an empty reply once the connection is encrypted.
    m_socket->StartTls();
    ClearReply();
    const bool encrypted = WaitUntil([this] {
        if (m_socket->IsEncrypted())
            return Outcome::Success;
        if (m_timedOut)
            return Outcome::Failure;
        return Outcome::Pending;
    });
    if (!encrypted) {
        LoginFailure();
        return false;
    }
    LogEncryption();
    return true;
}

void MailboxCheck::StartTlsRefused()
{
    Report(StartTlsRefusal);
    Log(ReplyText::StatusLine(m_reply) + CrLf);
    Log(StartTlsRefusal + CrLf + CrLf);
    // Nothing more is sent: the server has not agreed to encrypt.
    if (m_socket->State() != 0)
        m_socket->Close();
}

void MailboxCheck::LogEncryption()
{
    if (m_socket->IsEncrypted())
        LogLine(m_socket->EncryptionSummary());
}
