#include "mail/ImapSession.h"

#include "mail/HeaderCache.h"
#include "platform/TextSocket.h"
#include "settings/SettingsAccess.h"

#include <QAbstractSocket>
#include <QTimer>

#include <algorithm>

namespace {

using Status = ImapResponse::Status;

const QString CrLf = QStringLiteral("\r\n");
const QString ServerClosed = QStringLiteral("サーバーが接続を閉じました");

// The usual IMAP port of TLS from the first byte.
constexpr quint16 ImapsPort = 993;
// A literal this long or shorter may be sent without waiting under LITERAL- (RFC 7888).
constexpr qsizetype LiteralMinusLimit = 4096;

QString EndedLine(const QString& line) { return line.endsWith(u'\n') ? line : line + CrLf; }

// A server's line for the log, the tag and all.
QString Shown(const ImapResponse& response) { return ImapSession::LineShown(response.line); }

// Whether a FETCH response names the message's flags: another client has changed them.
bool TellsOfFlags(const ImapResponse& response)
{
    const ImapValue list = response.values.value(0);
    for (qsizetype i = 0; i < list.items.size(); i += 2)
        if (list.items[i].IsAtom("FLAGS"))
            return true;
    return false;
}

bool IsSevenBitText(const QByteArray& text)
{
    return std::all_of(text.cbegin(), text.cend(), [](char c) {
        return c > 0 && c != '\r' && c != '\n'; // char is signed: 8-bit bytes are negative
    });
}

QByteArray Quoted(const QByteArray& text)
{
    QByteArray quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

} // namespace

ImapSession::ImapSession(const Account& account, MailboxHeaders& known,
                         const SettingsAccess& settings, const SessionOptions& options,
                         QObject* parent)
    : MailSession(parent), m_account(account), m_known(known), m_settings(settings),
      m_options(options), m_socket(new TextSocket(this)), m_timOut(new QTimer(this)),
      m_timRenew(new QTimer(this))
{
    m_socket->setObjectName(QStringLiteral("sckImap"));
    m_timOut->setObjectName(QStringLiteral("timTimeOut"));
    m_timOut->setSingleShot(true);
    m_timOut->setInterval(m_options.replyTimeOutMs);
    // A header, or a line of UIDs, is in the bounds of a POP3 reply; a response holds a few.
    ImapReader::Limits limits;
    limits.line = m_options.replyLimit;
    limits.literal = m_options.replyLimit;
    limits.response = m_options.replyLimit * 2;
    m_reader.SetLimits(limits);
    connect(m_socket, &TextSocket::DataArrival, this, &ImapSession::DataArrived);
    connect(m_socket, &TextSocket::Error, this, &ImapSession::SocketFailed);
    connect(m_socket, &TextSocket::PeerClosed, this, &ImapSession::PeerClosed);
    connect(m_socket, &TextSocket::Encrypted, this, &ImapSession::Encrypted);
    connect(m_timOut, &QTimer::timeout, this, &ImapSession::TimedOut);
    m_timRenew->setObjectName(QStringLiteral("timIdleRenew"));
    m_timRenew->setSingleShot(true);
    m_timRenew->setInterval(m_options.idleRenewMs);
    connect(m_timRenew, &QTimer::timeout, this, &ImapSession::SendDone);
}

ImapSession::~ImapSession() = default;

bool ImapSession::IsConnected() const { return m_socket->State() != TextSocket::Closed; }

void ImapSession::Start()
{
    m_security = ConnectionSecurity::FromStored(m_account.Security);
    m_port = m_options.port.value_or(m_account.Port);
    if (SignsInWithToken(m_account)) {
        if (!IsSendable())
            return;
        if (RefuseTokenInTheClear(m_account, m_security))
            Finish();
        else
            RequestToken();
        return;
    }
    m_settings.FetchPassword(m_account, this,
                             [this](const QString& password, const QString& refusal) {
                                 PasswordReady(password, refusal);
                             });
}

void ImapSession::Stop()
{
    if (m_finished)
        return;
    if (m_passEnded) {
        Leave();
        return;
    }
    m_stopped = true;
    m_outcome = {SessionOutcome::Kind::Stopped, QStringLiteral("チェックを中止しました"), {}};
    Finish();
}

void ImapSession::PasswordReady(const QString& password, const QString& refusal)
{
    if (m_finished)
        return;
    if (!refusal.isEmpty()) {
        Report(refusal);
        Log(refusal + CrLf + CrLf);
        m_outcome = {SessionOutcome::Kind::NotChecked, refusal, {}};
        Finish();
        return;
    }
    m_password = password;
    if (!IsSendable())
        return;
    Call();
}

void ImapSession::Call()
{
    if (m_finished)
        return;
    // The greeting is the first response; no command is owed for it.
    m_tag.clear();
    m_greeted = false;
    m_preauthenticated = false;
    m_capabilities.clear();
    m_capabilitiesKnown = false;
    m_reader.Reset();
    Await(&ImapSession::Greeted, Stage::Login);
    if (!m_socket->Connect(m_account.Server, m_port, m_security, m_account.CertPin)) {
        m_outcome = {SessionOutcome::Kind::SocketError, QStringLiteral("接続できませんでした"), {}};
        Finish();
    }
    Q_EMIT Progress();
}

void ImapSession::Greeted(const Response& response)
{
    m_greeted = true;
    if (response.kind != Response::Kind::Untagged ||
        (response.status != Status::Ok && response.status != Status::Preauth)) {
        LoginFailure(Shown(response));
        return;
    }
    if (m_socket->IsEncrypted())
        LogLine(m_socket->EncryptionSummary());
    Log(EndedLine(Shown(response)));
    m_preauthenticated = response.status == Status::Preauth;
    if (m_security == ConnectionSecurity::Mode::StartTls) {
        // A server that lets us in before STARTTLS could ever be sent leaves the connection in
        // the clear, which the user did not ask for.
        if (m_preauthenticated) {
            StartTlsRefused(Shown(response));
            return;
        }
        const QByteArray tag = 'A' + QByteArray::number(m_tags + 1);
        m_socket->SetStartTlsCommand(tag + " STARTTLS\r\n");
        Ask("STARTTLS", &ImapSession::StartTlsAnswered, Stage::Login);
        return;
    }
    if (m_capabilitiesKnown)
        LogIn();
    else
        AskCapabilities();
}

void ImapSession::StartTlsAnswered(const Response& response)
{
    if (response.status != Status::Ok) {
        StartTlsRefused(Shown(response));
        return;
    }
    // Whatever followed the OK came in the clear and is thrown away with it; what the server
    // could do before is asked again once the connection is encrypted (RFC 3501 §6.2.1).
    m_reader.Reset();
    m_capabilities.clear();
    m_capabilitiesKnown = false;
    m_waitingForTls = true;
    m_stage = Stage::Login;
    m_timOut->start();
    m_socket->StartTls();
}

void ImapSession::Encrypted()
{
    if (m_finished || !m_waitingForTls)
        return;
    m_waitingForTls = false;
    m_timOut->stop();
    LogLine(m_socket->EncryptionSummary());
    AskCapabilities();
    Q_EMIT Progress();
}

void ImapSession::AskCapabilities()
{
    Ask("CAPABILITY", &ImapSession::CapabilitiesAnswered, Stage::Login);
}

void ImapSession::CapabilitiesAnswered(const Response&)
{
    // A server that refuses to tell can still take LOGIN, which every server has.
    m_capabilitiesKnown = true;
    LogIn();
}

void ImapSession::LogIn()
{
    if (m_preauthenticated) {
        Examine();
        return;
    }
    QStringList offered;
    for (const QByteArray& capability : std::as_const(m_capabilities))
        if (capability.startsWith("AUTH="))
            offered << QString::fromLatin1(capability.mid(5));
    if (SignsInWithToken(m_account)) {
        const std::optional<Sasl::Mechanism> mechanism = TokenMechanism(offered);
        if (!mechanism) {
            LoginFailure(QString());
            return;
        }
        m_mechanisms = {*mechanism};
    } else {
        const bool loginDisabled = m_capabilities.contains("LOGINDISABLED");
        m_mechanisms = Sasl::Mechanisms(offered, m_socket->IsEncrypted(), false, !loginDisabled);
        // LOGIN is the last resort, and none where the server has turned it off; in the clear,
        // the password does not go readable as AUTHENTICATE LOGIN instead.
        if (loginDisabled) {
            m_mechanisms.removeAll(Sasl::Mechanism::Login);
            if (!m_socket->IsEncrypted())
                m_mechanisms.removeAll(Sasl::Mechanism::SaslLogin);
        }
    }
    if (m_mechanisms.isEmpty()) {
        LoginFailure(QStringLiteral("サーバーがこの接続でのログインを受け付けません "
                                    "(LOGINDISABLED)。「SSL/TLS」か「STARTTLS」を選んでください"));
        return;
    }
    TryMechanism(m_mechanisms.first());
}

void ImapSession::SendLogin()
{
    const QByteArray password = m_password.toUtf8();
    const bool literalPlus =
        m_capabilities.contains("LITERAL+") ||
        (m_capabilities.contains("LITERAL-") && password.size() <= LiteralMinusLimit &&
         m_account.User.toUtf8().size() <= LiteralMinusLimit);
    const QByteArray tag = 'A' + QByteArray::number(++m_tags);
    const QByteArrayList pieces =
        Arguments(tag + " LOGIN", {m_account.User.toUtf8(), password}, literalPlus);
    m_tag = tag;
    Await(&ImapSession::LoginAnswered, Stage::Login);
    // Neither the command nor its completion is logged: the password stays out of the log.
    SendPieces(pieces, !literalPlus);
}

void ImapSession::LoginAnswered(const Response& response)
{
    m_pieces.clear();
    if (response.status != Status::Ok) {
        SignInRefused(response);
        return;
    }
    m_password.clear();
    Examine();
}

QByteArrayList ImapSession::Arguments(const QByteArray& head, const QList<QByteArray>& arguments,
                                      bool nonSynchronising)
{
    QByteArrayList pieces;
    QByteArray line = head;
    for (const QByteArray& argument : arguments) {
        if (IsSevenBitText(argument)) {
            line += ' ' + Quoted(argument);
            continue;
        }
        line +=
            " {" + QByteArray::number(argument.size()) + (nonSynchronising ? "+" : "") + "}\r\n";
        pieces << line;
        line = argument;
    }
    pieces << line + "\r\n";
    return pieces;
}

void ImapSession::Ask(const QByteArray& command, Step then, Stage stage)
{
    m_tag = 'A' + QByteArray::number(++m_tags);
    Await(then, stage);
    SendPieces({m_tag + ' ' + command + "\r\n"}, false);
}

void ImapSession::SendPieces(const QByteArrayList& pieces, bool waitForContinuation)
{
    m_pieces.clear();
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (waitForContinuation && i > 0) {
            m_pieces.push_back(pieces[i]);
            continue;
        }
        // A piece that cannot be sent fails the conversation through the error event.
        if (!m_socket->SendBytes(pieces[i]))
            return;
    }
}

void ImapSession::Await(Step then, Stage stage)
{
    m_then = then;
    m_stage = stage;
    m_timOut->start();
}

void ImapSession::DataArrived()
{
    const QByteArray piece = m_socket->GetData();
    if (m_finished)
        return;
    m_reader.Feed(piece);
    DeliverResponses();
    Q_EMIT Progress();
}

void ImapSession::DeliverResponses()
{
    while (!m_finished && !m_waitingForTls) {
        std::optional<Response> response = m_reader.Take();
        if (m_reader.Failed() != ImapReader::Failure::None) {
            if (m_reader.Failed() == ImapReader::Failure::Malformed)
                LogEvent(QStringLiteral("サーバーの応答を読めません"),
                         SessionOutcome::Kind::FetchFailed);
            else
                LogEvent(QStringLiteral("受信データが大きすぎるため受信を打ち切りました"),
                         SessionOutcome::Kind::CutOff);
            WaitFailed();
            return;
        }
        if (!response)
            return;
        NoteCode(*response);
        if (!m_greeted) {
            const Step step = m_then;
            m_then = nullptr;
            m_timOut->stop();
            if (step)
                (this->*step)(*response);
            continue;
        }
        switch (response->kind) {
        case Response::Kind::Continuation:
            // The server is ready for the next piece of a command, or idles; a request that
            // comes when nothing is left to send is noise.
            if (m_stage == Stage::Idle && m_then == &ImapSession::IdleAnswered) {
                IdleConfirmed();
            } else if (!m_pieces.empty()) {
                const QByteArray piece = m_pieces.front();
                m_pieces.pop_front();
                m_socket->SendBytes(piece);
            } else if (m_then == &ImapSession::AuthAnswered) {
                AuthChallenge(*response);
            }
            break;
        case Response::Kind::Untagged: Untagged(*response); break;
        case Response::Kind::Tagged:
            // Several header fetches may be owed at once; each completion is its own command's.
            if (m_then && (response->tag == m_tag ||
                           (m_then == &ImapSession::FetchAnswered && IsOwedFetch(response->tag)))) {
                const Step step = m_then;
                m_then = nullptr;
                m_timOut->stop();
                (this->*step)(*response);
            }
            break;
        }
    }
}

void ImapSession::NoteCode(const Response& response)
{
    if (response.code == "CAPABILITY") {
        m_capabilities.clear();
        for (const QByteArray& name : response.codeArguments.split(' '))
            if (!name.isEmpty())
                m_capabilities.insert(name.toUpper());
        m_capabilitiesKnown = true;
    } else if (response.code == "ALERT") {
        // RFC 3501 §7.1: the text must be shown to the user.
        LogLine(QStringLiteral("サーバーからの警告: ") + LineShown(response.text));
    }
}

void ImapSession::Untagged(const Response& response)
{
    if (response.status == Status::Bye) {
        if (m_quitting)
            return; // the close that follows ends the conversation
        // The server is going away: the BYE is the event that failed the conversation.
        LogEvent(Shown(response), SessionOutcome::Kind::Closed);
        WaitFailed();
        return;
    }
    const bool change =
        response.name == "EXISTS" || response.name == "EXPUNGE" || response.name == "FETCH";
    if (change && m_stage == Stage::Idle) {
        ChangeSeen();
        return;
    }
    // Outside IDLE, news is kept for the pass's end. A FETCH is news only when it tells of
    // flags: the headers asked for come as FETCH responses too.
    if (change && (response.name != "FETCH" || TellsOfFlags(response)))
        m_lateNews = true;
    if (response.code == "UIDVALIDITY") {
        m_uidValidity = response.codeArguments.trimmed().toUInt();
        return;
    }
    if (response.name == "CAPABILITY") {
        m_capabilities.clear();
        for (const ImapValue& value : response.values)
            m_capabilities.insert(value.text.toUpper());
        m_capabilitiesKnown = true;
    } else if (response.name == "SEARCH" && m_then == &ImapSession::SearchAnswered) {
        for (const ImapValue& value : response.values)
            if (const std::optional<quint32> uid = value.Number(); uid && *uid > 0)
                m_unseen.append(*uid);
    } else if (response.name == "FETCH" && m_then == &ImapSession::FetchAnswered) {
        Fetched(response);
    } else if (m_job) {
        JobUntagged(response);
    }
}

void ImapSession::SocketFailed(int number, const QString& description)
{
    if (m_finished)
        return;
    const QString text = QStringLiteral("ソケットエラー ") + QString::number(number) +
                         QStringLiteral(" - ") + description;
    LogEvent(text, number == int(QAbstractSocket::SslHandshakeFailedError)
                       ? SessionOutcome::Kind::TlsFailure
                       : SessionOutcome::Kind::SocketError);
    Report(text);
    WaitFailed();
    Q_EMIT Progress();
}

void ImapSession::PeerClosed()
{
    if (m_finished)
        return;
    if (m_passEnded && !m_quitting) {
        Drop();
        return;
    }
    if (m_quitting) {
        Finish();
    } else {
        LogEvent(ServerClosed, SessionOutcome::Kind::Closed);
        WaitFailed();
    }
    Q_EMIT Progress();
}

void ImapSession::TimedOut()
{
    if (m_finished)
        return;
    LogEvent(QStringLiteral("タイムアウト "), SessionOutcome::Kind::TimedOut);
    if (!m_greeted && m_security != ConnectionSecurity::Mode::SslTls && m_port == ImapsPort &&
        m_reader.Partial().isEmpty())
        LogLine(QStringLiteral("サーバーから挨拶がありません。このポートは SSL/TLS 用のようです: "
                               "「SSL/TLS」を選ぶか、ポート番号を確かめてください"));
    WaitFailed();
    Q_EMIT Progress();
}

void ImapSession::WaitFailed()
{
    if (m_passEnded) {
        Drop();
        return;
    }
    m_timOut->stop();
    m_then = nullptr;
    m_pieces.clear();
    if (m_stage == Stage::Quit) {
        Finish();
        return;
    }
    m_waitingForTls = false;
    if (m_stage == Stage::Login)
        LoginFailure(QString());
    else
        FetchFailure(QString());
}

void ImapSession::EndConversation()
{
    if (!IsConnected()) {
        Finish();
        return;
    }
    if (m_causeKind) {
        // The connection has failed already: LOGOUT goes out, and nothing more is waited for.
        m_quitting = true;
        m_socket->SendBytes('A' + QByteArray::number(++m_tags) + " LOGOUT\r\n");
        Finish();
        return;
    }
    // A fetch that failed with batches still owed logs out: their responses, read during IDLE,
    // would look like news.
    if (CanIdle() && m_owed == 0)
        EnterIdle();
    else
        Logout();
}

void ImapSession::Logout()
{
    m_quitting = true;
    Ask("LOGOUT", &ImapSession::LogoutAnswered, Stage::Quit);
}

void ImapSession::LogoutAnswered(const Response&) { Finish(); }
