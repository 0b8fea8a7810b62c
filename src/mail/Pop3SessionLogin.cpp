// How a conversation signs in: what the server offers before the login (CAPA), the mechanism
// chosen from it, and the SASL exchanges of AUTH (RFC 5034) and APOP.
#include "mail/Pop3Listing.h"
#include "mail/Pop3Session.h"
#include "mail/ReplyText.h"
#include "platform/TextSocket.h"

namespace {

const QString CrLf = QStringLiteral("\r\n");

// A command line of POP3, its end included, is at most 255 octets (RFC 5034 4): an initial
// response that would make AUTH longer waits for the server's first, empty challenge.
constexpr qsizetype MaxCommandLine = 255;
// The capabilities before the login take a few lines.
constexpr qsizetype LoginCapabilitiesLimit = 64 * 1024;
// A challenge line: "+ ", its base64 and the line end.
constexpr qsizetype ChallengeLineLimit = Sasl::ChallengeLimit + 8;

QString EndedLine(const QString& line) { return line.endsWith(u'\n') ? line : line + CrLf; }

// Whether the mechanism sends the user name and password as their bytes, whose form may matter.
bool SendsTheLogin(Sasl::Mechanism mechanism)
{
    return mechanism == Sasl::Mechanism::Login || mechanism == Sasl::Mechanism::Plain ||
           mechanism == Sasl::Mechanism::SaslLogin;
}

} // namespace

void Pop3Session::RequestToken()
{
    MailSession::RequestToken(
        m_account, m_options.tokens,
        [this](const QString& token) {
            m_token = token;
            Call();
        },
        [this] { Finish(); });
}

void Pop3Session::AskLoginCapabilities()
{
    // A server that does not know CAPA (RFC 2449) answers "-ERR" and is logged in with USER and
    // PASS, as always. The reply is not logged: the log reads the same whatever the server offers.
    Ask(QStringLiteral("CAPA"), Pop3Reader::Shape::Multiline,
        &Pop3Session::LoginCapabilitiesAnswered, Stage::Login, LoginCapabilitiesLimit);
}

void Pop3Session::LoginCapabilitiesAnswered(const Reply& reply)
{
    const Pop3Listing::Capabilities capabilities = Pop3Listing::ParseCapabilities(
        reply.verdict == Pop3Reader::Verdict::Negative ? QByteArrayView() : reply.bytes);
    if (SignsInWithToken(m_account)) {
        const std::optional<Sasl::Mechanism> mechanism = TokenMechanism(capabilities.sasl);
        if (!mechanism) {
            LoginFailure(QString());
            return;
        }
        m_mechanisms = {*mechanism};
    } else if (m_formMechanism) {
        m_mechanisms = {*m_formMechanism};
    } else {
        m_mechanisms =
            Sasl::Mechanisms(capabilities.sasl, m_socket->IsEncrypted(), !m_apopTimestamp.isEmpty(),
                             !capabilities.known || capabilities.user);
    }
    TryMechanism(m_mechanisms.first());
}

void Pop3Session::TryMechanism(Sasl::Mechanism mechanism)
{
    switch (mechanism) {
    case Sasl::Mechanism::Login: LogIn(); return;
    case Sasl::Mechanism::Apop:
        // The digest shows nothing of the password, but the line is still not logged whole.
        LogLine(QStringLiteral("APOP"));
        AskLogin("APOP " + m_account.User.toUtf8() + ' ' +
                     Sasl::ApopDigest(m_apopTimestamp, m_password),
                 &Pop3Session::ApopAnswered);
        return;
    default: Authenticate(mechanism); return;
    }
}

void Pop3Session::Authenticate(Sasl::Mechanism mechanism)
{
    Sasl::Credentials credentials;
    credentials.user = m_account.User;
    credentials.secret = Sasl::IsToken(mechanism) ? m_token : m_password;
    if ((mechanism == Sasl::Mechanism::Plain || mechanism == Sasl::Mechanism::SaslLogin) &&
        !m_forms.isEmpty())
        credentials.plainForm = std::pair(m_forms.first().user, m_forms.first().password);
    credentials.host = m_account.Server;
    credentials.port = m_port;
    credentials.nonce = m_options.scramNonce;
    m_exchange = std::make_unique<Sasl::Exchange>(mechanism, std::move(credentials));
    m_pendingInitial.clear();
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
    // Only the command is logged, never the data that goes with it.
    const QByteArray command = "AUTH " + Sasl::MechanismName(mechanism).toLatin1();
    LogLine(QString::fromLatin1(command));
    QByteArray line = command;
    if (!initial->isEmpty()) {
        if (command.size() + 1 + initial->size() + 2 <= MaxCommandLine)
            line += ' ' + *initial;
        else
            m_pendingInitial = *initial;
    }
    Expect(Pop3Reader::Shape::Status, &Pop3Session::AuthAnswered, Stage::Login, ChallengeLineLimit);
    m_socket->SendBytes(line + "\r\n");
}

void Pop3Session::AuthAnswered(const Reply& reply)
{
    if (reply.verdict == Pop3Reader::Verdict::Positive) {
        if (!m_exchange->Complete()) {
            // A SCRAM server that lets us in without proving it knows the password may be
            // anyone's.
            LogEvent(QStringLiteral("サーバーが署名を示さないままログインを認めました"),
                     SessionOutcome::Kind::LoginRefused);
            LoginFailure(QString());
            return;
        }
        LoggedIn();
        return;
    }
    if (reply.verdict == Pop3Reader::Verdict::Negative) {
        SignInRefused(ReplyText::StatusLine(reply.bytes));
        return;
    }
    // A challenge: "+", a space and base64 (RFC 5034 4).
    const QByteArray text = reply.bytes.mid(1).trimmed();
    const QByteArray answer =
        m_pendingInitial.isEmpty() ? m_exchange->Answer(text) : std::exchange(m_pendingInitial, {});
    if (m_exchange->Failed() != Sasl::Exchange::Failure::None) {
        // "*" cancels the exchange; nothing more is waited for.
        m_socket->SendBytes("*\r\n");
        LogEvent(m_exchange->Error(), SessionOutcome::Kind::LoginRefused);
        LoginFailure(QString());
        return;
    }
    if (m_exchange->Refusing())
        LogLine(Sasl::RefusalLine(m_exchange->ServerStatus()));
    Expect(Pop3Reader::Shape::Status, &Pop3Session::AuthAnswered, Stage::Login, ChallengeLineLimit);
    m_socket->SendBytes(answer + "\r\n");
}

void Pop3Session::ApopAnswered(const Reply& reply)
{
    if (reply.verdict != Pop3Reader::Verdict::Positive) {
        SignInRefused(ReplyText::StatusLine(reply.bytes));
        return;
    }
    LoggedIn();
}

void Pop3Session::SignInRefused(const QString& line, bool atUser)
{
    const Sasl::Mechanism mechanism = m_mechanisms.value(0, Sasl::Mechanism::Login);
    m_exchange.reset();
    m_pendingInitial.clear();
    if (Sasl::IsToken(mechanism)) {
        if (!RetryWithFreshToken(line))
            LoginFailure(line);
        return;
    }
    if (mechanism == Sasl::Mechanism::ScramSha256 && m_mechanisms.size() > 1) {
        // Some servers list SCRAM for accounts whose password they keep in a form SCRAM cannot
        // use: the next mechanism, once, on the same connection.
        m_mechanisms = m_mechanisms.mid(1, 1);
        Log(EndedLine(line));
        LogLine(QStringLiteral("SCRAM-SHA-256 でログインできなかったため、次の方式で試します"));
        TryMechanism(m_mechanisms.first());
        return;
    }
    if (SendsTheLogin(mechanism) && TryOtherForm(line, atUser))
        return;
    LoginFailure(line);
}

bool Pop3Session::RetryWithFreshToken(const QString& refusal)
{
    // The source learns that this token no longer works, so that no request gives it again; a
    // fresh one goes on a new connection, since a request may take a while.
    if (m_options.tokens)
        m_options.tokens->Refused(m_account, m_token);
    m_token.clear();
    if (m_tokenRetried || !m_options.tokens)
        return false;
    m_tokenRetried = true;
    Log(EndedLine(refusal));
    LogLine(QStringLiteral("アクセストークンを取得し直して、接続し直します"));
    HangUp();
    RequestToken();
    return true;
}

void Pop3Session::LoggedIn()
{
    const Sasl::Mechanism mechanism = m_mechanisms.value(0, Sasl::Mechanism::Login);
    if (m_formMatters && !m_forms.isEmpty() && SendsTheLogin(mechanism))
        m_output.loginCharset = m_forms.first().charset;
    m_password.clear();
    m_forms.clear();
    m_token.clear();
    m_exchange.reset();
    Ask(QStringLiteral("STAT"), Pop3Reader::Shape::Status, &Pop3Session::StatAnswered,
        Stage::Fetch);
}
