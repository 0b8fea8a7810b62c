// How an IMAP conversation signs in: the mechanism chosen from the capabilities, and the SASL
// exchange of AUTHENTICATE (RFC 3501 6.2.2), with its first message on the command line where
// the server takes one (SASL-IR, RFC 4959).
#include "mail/ImapSession.h"
#include "platform/TextSocket.h"

#include <QTimer>

namespace {

using Status = ImapResponse::Status;

} // namespace

void ImapSession::RequestToken()
{
    MailSession::RequestToken(
        m_account, m_options.tokens,
        [this](const QString& token) {
            m_token = token;
            Call();
        },
        [this] { Finish(); });
}

void ImapSession::TryMechanism(Sasl::Mechanism mechanism)
{
    if (mechanism == Sasl::Mechanism::Login)
        SendLogin();
    else
        Authenticate(mechanism);
}

void ImapSession::Authenticate(Sasl::Mechanism mechanism)
{
    Sasl::Credentials credentials;
    credentials.user = m_account.User;
    credentials.secret = Sasl::IsToken(mechanism) ? m_token : m_password;
    credentials.host = m_account.Server;
    credentials.port = m_port;
    credentials.nonce = m_options.scramNonce;
    m_exchange = std::make_unique<Sasl::Exchange>(mechanism, std::move(credentials));
    const std::optional<QByteArray> initial = m_exchange->Initial();
    if (!initial) {
        // A password SCRAM cannot prepare may still go in the next mechanism.
        if (mechanism == Sasl::Mechanism::ScramSha256 && m_mechanisms.size() > 1) {
            m_mechanisms = m_mechanisms.mid(1, 1);
            TryMechanism(m_mechanisms.first());
            return;
        }
        LogEvent(m_exchange->Error(), SessionOutcome::Kind::NotChecked);
        LoginFailure(QString());
        return;
    }
    const QByteArray tag = 'A' + QByteArray::number(++m_tags);
    const QByteArray command = tag + " AUTHENTICATE " + Sasl::MechanismName(mechanism).toLatin1();
    // Only the command is logged, never the data that goes with it.
    LogLine(QString::fromLatin1(command));
    QByteArrayList pieces{command};
    if (!initial->isEmpty()) {
        if (m_capabilities.contains("SASL-IR"))
            pieces.first() += ' ' + *initial;
        else
            pieces << *initial + "\r\n"; // after the server's first, empty challenge
    }
    pieces.first() += "\r\n";
    m_tag = tag;
    Await(&ImapSession::AuthAnswered, Stage::Login);
    SendPieces(pieces, true);
}

void ImapSession::AuthChallenge(const Response& response)
{
    const QByteArray answer = m_exchange->Answer(response.text.trimmed());
    m_socket->SendBytes(answer + "\r\n");
    if (m_exchange->Failed() != Sasl::Exchange::Failure::None) {
        // "*" has cancelled the exchange; nothing more is waited for.
        LogEvent(m_exchange->Error(), SessionOutcome::Kind::LoginRefused);
        LoginFailure(QString());
        return;
    }
    if (m_exchange->Refusing())
        LogLine(Sasl::RefusalLine(m_exchange->ServerStatus()));
    m_timOut->start();
}

void ImapSession::AuthAnswered(const Response& response)
{
    m_pieces.clear();
    if (response.status != Status::Ok) {
        SignInRefused(response);
        return;
    }
    if (!m_exchange->Complete()) {
        // A SCRAM server that lets us in without proving it knows the password may be anyone's.
        LogEvent(QStringLiteral("サーバーが署名を示さないままログインを認めました"),
                 SessionOutcome::Kind::LoginRefused);
        LoginFailure(QString());
        return;
    }
    m_exchange.reset();
    m_password.clear();
    m_token.clear();
    Examine();
}

void ImapSession::SignInRefused(const Response& response)
{
    const Sasl::Mechanism mechanism = m_mechanisms.value(0, Sasl::Mechanism::Login);
    m_exchange.reset();
    const QString line = LineShown(response.line);
    if (Sasl::IsToken(mechanism) && RetryWithFreshToken(line))
        return;
    if (mechanism == Sasl::Mechanism::ScramSha256 && m_mechanisms.size() > 1) {
        // Some servers list SCRAM for accounts whose password they keep in a form SCRAM cannot
        // use: the next mechanism, once, on the same connection.
        m_mechanisms = m_mechanisms.mid(1, 1);
        Log(line.endsWith(u'\n') ? line : line + QStringLiteral("\r\n"));
        LogLine(QStringLiteral("SCRAM-SHA-256 でログインできなかったため、次の方式で試します"));
        TryMechanism(m_mechanisms.first());
        return;
    }
    LoginFailure(line, Advice(response.code));
}

bool ImapSession::RetryWithFreshToken(const QString& refusal)
{
    // The source learns that this token no longer works, so that no request gives it again; a
    // fresh one goes on a new connection, since a request may take a while.
    if (m_options.tokens)
        m_options.tokens->Refused(m_account, m_token);
    m_token.clear();
    if (m_tokenRetried || !m_options.tokens)
        return false;
    m_tokenRetried = true;
    Log(refusal.endsWith(u'\n') ? refusal : refusal + QStringLiteral("\r\n"));
    LogLine(QStringLiteral("アクセストークンを取得し直して、接続し直します"));
    m_socket->SendBytes('A' + QByteArray::number(++m_tags) + " LOGOUT\r\n");
    m_socket->Close();
    m_reader.Reset();
    m_then = nullptr;
    m_timOut->stop();
    RequestToken();
    return true;
}
