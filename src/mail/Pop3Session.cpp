#include "mail/Pop3Session.h"

#include "mail/HeaderCache.h"
#include "mail/Pop3Listing.h"
#include "mail/ReplyText.h"
#include "platform/TextSocket.h"
#include "settings/SettingsAccess.h"

#include <QAbstractSocket>
#include <QTimer>

namespace {

const QString CrLf = QStringLiteral("\r\n");
const QString ConnectFailed = QStringLiteral("接続できませんでした");
const QString LoginFailed = QStringLiteral("ログインに失敗しました");
const QString FetchFailed = QStringLiteral("メール取得に失敗しました");
const QString ServerClosed = QStringLiteral("サーバーが接続を閉じました");
const QString StartTlsRefusal = QStringLiteral("サーバーが STARTTLS に対応していません");

// A status line for the log, always ended: a line cut at the log's limit gets a line end of its
// own, so the next line starts on a line of its own.
QString EndedLine(const QString& line) { return line.endsWith(u'\n') ? line : line + CrLf; }

// The first bytes of a TLS record: a handshake or an alert, version 3.x.
bool LooksLikeTls(QByteArrayView reply)
{
    return reply.size() >= 2 && (reply[0] == '\x16' || reply[0] == '\x15') && reply[1] == '\x03';
}

} // namespace

Pop3Session::Pop3Session(const Account& account, MailboxHeaders& known,
                         const SettingsAccess& settings, const SessionOptions& options,
                         QObject* parent)
    : MailSession(parent), m_account(account), m_known(known), m_settings(settings),
      m_options(options), m_socket(new TextSocket(this)), m_timOut(new QTimer(this))
{
    m_socket->setObjectName(QStringLiteral("sckPop"));
    m_timOut->setObjectName(QStringLiteral("timTimeOut"));
    m_timOut->setSingleShot(true);
    m_timOut->setInterval(m_options.replyTimeOutMs);
    connect(m_socket, &TextSocket::DataArrival, this, &Pop3Session::DataArrived);
    connect(m_socket, &TextSocket::Error, this, &Pop3Session::SocketFailed);
    connect(m_socket, &TextSocket::PeerClosed, this, &Pop3Session::PeerClosed);
    connect(m_socket, &TextSocket::Encrypted, this, &Pop3Session::Encrypted);
    connect(m_timOut, &QTimer::timeout, this, &Pop3Session::TimedOut);
}

Pop3Session::~Pop3Session() = default;

bool Pop3Session::IsConnected() const { return m_socket->State() != TextSocket::Closed; }

void Pop3Session::Start()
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
    // A password kept in the keyring is read now, before the server is called; an account whose
    // password cannot be had fails here.
    m_settings.FetchPassword(m_account, this,
                             [this](const QString& password, const QString& refusal) {
                                 PasswordReady(password, refusal);
                             });
}

void Pop3Session::Stop()
{
    if (m_finished)
        return;
    m_stopped = true;
    m_outcome = {SessionOutcome::Kind::Stopped, QStringLiteral("チェックを中止しました"), {}};
    Finish();
}

void Pop3Session::PasswordReady(const QString& password, const QString& refusal)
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
    m_forms = LoginForms::Attempts(m_account.User, m_password, m_account.LoginCharset);
    m_formMatters = LoginForms::FormMatters(m_account.User, m_password);
    Call();
}

void Pop3Session::Call()
{
    if (m_finished)
        return;
    Await(&Pop3Session::Greeted, Stage::Login);
    m_reader.Expect(Pop3Reader::Shape::Status, m_options.replyLimit);
    if (!m_socket->Connect(m_account.Server, m_port, m_security, m_account.CertPin)) {
        m_outcome = {SessionOutcome::Kind::SocketError, QStringLiteral("接続できませんでした"), {}};
        Finish();
    }
    Q_EMIT Progress();
}

void Pop3Session::Greeted(const Reply& reply)
{
    if (reply.verdict != Pop3Reader::Verdict::Positive) {
        GreetingHint();
        LoginFailure(ReplyText::StatusLine(reply.bytes));
        return;
    }
    if (m_socket->IsEncrypted())
        LogLine(m_socket->EncryptionSummary());
    Log(EndedLine(ReplyText::StatusLine(reply.bytes)));
    m_apopTimestamp = Sasl::ApopTimestamp(reply.bytes);
    // With STARTTLS nothing goes further until the connection is encrypted.
    if (m_security == ConnectionSecurity::Mode::StartTls)
        Ask(QStringLiteral("STLS"), Pop3Reader::Shape::Status, &Pop3Session::StlsAnswered,
            Stage::Login);
    else
        AskLoginCapabilities();
}

void Pop3Session::StlsAnswered(const Reply& reply)
{
    // Any whole reply but "+OK" is a refusal, not only one beginning with "-ER".
    if (reply.verdict != Pop3Reader::Verdict::Positive) {
        StlsRefused(ReplyText::StatusLine(reply.bytes));
        return;
    }
    // Whatever followed the "+OK" came in the clear and is thrown away with it; the
    // conversation goes on from nothing once the connection is encrypted.
    m_reader.Reset();
    m_waitingForTls = true;
    m_stage = Stage::Login;
    m_clockGraced = false;
    m_timOut->start(m_options.replyTimeOutMs);
    m_socket->StartTls();
}

void Pop3Session::Encrypted()
{
    if (m_finished || !m_waitingForTls)
        return;
    m_waitingForTls = false;
    m_timOut->stop();
    LogLine(m_socket->EncryptionSummary());
    // What the server offers may differ once encrypted (RFC 2595 4): it is asked again.
    AskLoginCapabilities();
    Q_EMIT Progress();
}

void Pop3Session::LogIn() { AskLogin("USER " + m_forms.first().user, &Pop3Session::UserAnswered); }

void Pop3Session::UserAnswered(const Reply& reply)
{
    if (reply.verdict != Pop3Reader::Verdict::Positive) {
        SignInRefused(ReplyText::StatusLine(reply.bytes), true);
        return;
    }
    Log(EndedLine(ReplyText::StatusLine(reply.bytes)));
    // The reply to PASS is not logged, and no command ever is: the password stays out of the log.
    AskLogin("PASS " + m_forms.first().password, &Pop3Session::PassAnswered);
}

void Pop3Session::PassAnswered(const Reply& reply)
{
    if (reply.verdict != Pop3Reader::Verdict::Positive) {
        SignInRefused(ReplyText::StatusLine(reply.bytes));
        return;
    }
    LoggedIn();
}

bool Pop3Session::TryOtherForm(const QString& refusal, bool atUser)
{
    if (m_forms.size() < 2 || !LoginForms::MayBeTheForm(refusal))
        return false;
    // A refused user name is worth sending again only when its other form differs.
    if (atUser && m_forms[0].user == m_forms[1].user)
        return false;
    m_forms.removeFirst();
    // The new connection signs in the same way, only in the other form.
    m_formMechanism = m_mechanisms.value(0, Sasl::Mechanism::Login);
    Log(EndedLine(refusal));
    LogLine(QStringLiteral("ユーザー名とパスワードを%1で送り直すため、接続し直します")
                .arg(LoginForms::Name(m_forms.first().charset)));
    HangUp();
    // Called once the socket's handler that brought the refusal has returned.
    QMetaObject::invokeMethod(this, &Pop3Session::Call, Qt::QueuedConnection);
    return true;
}

void Pop3Session::HangUp()
{
    // On a new connection: after a refused login some servers close, some count the refusals of
    // a connection, and some want the user name again or refuse it again; a fresh start reads
    // the same on all of them. The server hears QUIT first, which leaves its state untouched.
    m_socket->SendData(QStringLiteral("QUIT") + CrLf);
    m_socket->Close();
    m_reader.Reset();
    m_exchange.reset();
    m_pendingInitial.clear();
}

void Pop3Session::StatAnswered(const Reply& reply)
{
    const QString line = ReplyText::StatusLine(reply.bytes);
    if (reply.verdict != Pop3Reader::Verdict::Positive) {
        FetchFailure(line);
        return;
    }
    Log(EndedLine(line));
    if (m_job) {
        BeginJob(ReplyText::MessageCount(reply.bytes));
        return;
    }
    const int count = ReplyText::MessageCount(reply.bytes);
    if (count == 0) {
        Log(QStringLiteral("メールは有りません") + CrLf);
        EndConversation();
        return;
    }
    Log(QStringLiteral("メールが") + QString::number(count) + QStringLiteral("通あります") + CrLf);
    m_output.messageCount = count;
    m_output.countLineEnd = m_output.log.size();
    // Past the row limit the messages are left out; with fewer messages than the server counts,
    // its id and size listings no longer fit and the rows are fetched without them.
    m_count = qMin(count, qMax(0, m_options.rowLimit));
    if (m_count == 0)
        EndConversation();
    else
        AskCapabilities();
}

void Pop3Session::EndConversation()
{
    if (!IsConnected()) {
        Finish();
        return;
    }
    // From here on the server closing the connection is what was asked for, and so it is while
    // the replies to commands sent ahead are read: the conversation is ending either way.
    m_quitting = true;
    if (m_causeKind) {
        // The connection has failed already: QUIT goes out, and nothing more is waited for.
        m_reader.Reset();
        m_owed.clear();
        m_socket->SendData(QStringLiteral("QUIT") + CrLf);
        Finish();
        return;
    }
    // The replies to commands sent ahead are read before QUIT, so that the QUIT's reply is not
    // taken for one of them. A read-only TOP changes nothing on the server.
    if (m_reader.Owed() > 0)
        Await(&Pop3Session::DiscardOwed, Stage::Quit);
    else
        SendQuit();
}

void Pop3Session::DiscardOwed(const Reply&)
{
    if (m_reader.Owed() > 0)
        Await(&Pop3Session::DiscardOwed, Stage::Quit);
    else
        SendQuit();
}

void Pop3Session::SendQuit()
{
    m_owed.clear();
    Ask(QStringLiteral("QUIT"), Pop3Reader::Shape::Status, &Pop3Session::QuitAnswered, Stage::Quit);
}

void Pop3Session::QuitAnswered(const Reply&)
{
    // The conversation is over once the server closes the connection, as QUIT asks it to.
    Await(&Pop3Session::QuitAnswered, Stage::Quit);
}

void Pop3Session::Ask(const QString& command, Pop3Reader::Shape shape, Step then, Stage stage,
                      qsizetype limit)
{
    Expect(shape, then, stage, limit);
    // A command that cannot be sent fails the conversation through the error event.
    m_socket->SendData(command + CrLf);
}

void Pop3Session::AskLogin(const QByteArray& command, Step then)
{
    Expect(Pop3Reader::Shape::Status, then, Stage::Login);
    m_socket->SendBytes(command + "\r\n");
}

void Pop3Session::Expect(Pop3Reader::Shape shape, Step then, Stage stage, qsizetype limit)
{
    // A command sent on its own starts from nothing: whatever came unasked before it is dropped.
    if (m_reader.Owed() == 0)
        m_reader.Reset();
    m_reader.Expect(shape, limit < 0 ? m_options.replyLimit : limit);
    Await(then, stage);
}

void Pop3Session::Await(Step then, Stage stage)
{
    m_then = then;
    m_stage = stage;
    m_stalled = false;
    m_stalledLine.clear();
    m_clockGraced = false;
    m_timOut->start(m_options.replyTimeOutMs);
}

void Pop3Session::DataArrived()
{
    const QByteArray piece = m_socket->GetData();
    if (m_finished)
        return;
    m_reader.Feed(piece);
    ReadingIds();
    DeliverReplies();
    Q_EMIT Progress();
}

void Pop3Session::DeliverReplies()
{
    while (!m_finished && m_then) {
        if (m_reader.Overflowed()) {
            LogEvent(QStringLiteral("受信データが大きすぎるため受信を打ち切りました"),
                     SessionOutcome::Kind::CutOff);
            WaitFailed();
            return;
        }
        if (m_stalled)
            return;
        std::optional<Reply> reply = m_reader.Take();
        if (!reply)
            return;
        // A status line that is neither an answer nor a refusal is no answer: the time-out
        // decides. Only STLS takes any whole line as its answer, and AUTH a challenge ("+ ").
        const bool challenge = m_then == &Pop3Session::AuthAnswered &&
                               (reply->bytes.startsWith("+ ") || reply->bytes.startsWith("+\r\n"));
        if (reply->verdict == Pop3Reader::Verdict::Other && m_then != &Pop3Session::StlsAnswered &&
            !challenge) {
            m_stalled = true;
            m_stalledLine = reply->bytes;
            return;
        }
        const Step step = m_then;
        m_then = nullptr;
        m_timOut->stop();
        (this->*step)(*reply);
    }
}

void Pop3Session::SocketFailed(int number, const QString& description)
{
    if (m_finished)
        return;
    // The sentence first; the number is for whoever reads the log for help.
    const QString text =
        description + QStringLiteral(" (ソケットエラー ") + QString::number(number) + u')';
    LogEvent(text, number == int(QAbstractSocket::SslHandshakeFailedError)
                       ? SessionOutcome::Kind::TlsFailure
                       : SessionOutcome::Kind::SocketError);
    Report(text);
    WaitFailed();
    Q_EMIT Progress();
}

void Pop3Session::PeerClosed()
{
    if (m_finished)
        return;
    // All that arrived before the close has been read by now: no more can come.
    if (m_quitting) {
        Finish();
    } else {
        LogEvent(ServerClosed, SessionOutcome::Kind::Closed);
        WaitFailed();
    }
    Q_EMIT Progress();
}

void Pop3Session::TimedOut()
{
    if (m_finished)
        return;
    // The clock also runs while the process is stopped, and may run out with the reply waiting
    // in the socket: what has arrived is read first, at the loop's next turn, once per wait.
    if (!m_clockGraced && m_socket->HasUnannounced()) {
        m_clockGraced = true;
        m_timOut->start(0);
        return;
    }
    LogEvent(QStringLiteral("タイムアウト "), SessionOutcome::Kind::TimedOut);
    WaitFailed();
    Q_EMIT Progress();
}

void Pop3Session::WaitFailed()
{
    m_timOut->stop();
    const Step waiting = m_then;
    m_then = nullptr;
    if (m_stage == Stage::Quit) {
        Finish();
        return;
    }
    // A server never reached, or one whose certificate was refused, has refused no login: the
    // user is told the connection failed.
    const bool notConnected = m_causeKind == SessionOutcome::Kind::TlsFailure ||
                              (waiting == &Pop3Session::Greeted && !m_socket->WasConnected());
    if (m_stage == Stage::Login && notConnected) {
        m_waitingForTls = false;
        ConnectFailure();
        return;
    }
    if (m_waitingForTls) {
        m_waitingForTls = false;
        LoginFailure(QString());
        return;
    }
    const QByteArrayView current = m_stalled ? QByteArrayView(m_stalledLine) : m_reader.Partial();
    if (m_stage == Stage::Login) {
        if (waiting == &Pop3Session::Greeted)
            GreetingHint();
        LoginFailure(ReplyText::StatusLine(current));
    } else if (waiting == &Pop3Session::StatAnswered) {
        FetchFailure(ReplyText::StatusLine(current));
    } else {
        FetchFailure(FailedReplyShown());
    }
}

QString Pop3Session::FailedReplyShown() const
{
    // A refusal shows its status line; a reply cut short shows the piece that came last.
    return m_reader.PartialIsNegative() ? ReplyText::StatusLine(m_reader.Partial())
                                        : ReplyText::LogText(m_reader.LastPiece());
}

void Pop3Session::GreetingHint()
{
    // A port that expects TLS from the first byte waits for the client to begin, so a plain
    // connection to it hears nothing, or a TLS record, where the greeting should be.
    // Without any encryption asked for, silence is only a silent server, as it always was,
    // unless the port is the one TLS usually has.
    const QByteArrayView heard = m_stalled ? QByteArrayView(m_stalledLine) : m_reader.Partial();
    const qint16 state = m_socket->State();
    const bool silent = heard.isEmpty() && (m_security == ConnectionSecurity::Mode::StartTls ||
                                            m_port == ConnectionSecurity::TlsPort);
    if (m_security == ConnectionSecurity::Mode::SslTls ||
        (state != TextSocket::Connected && state != TextSocket::PeerClosing) ||
        !(silent || LooksLikeTls(heard)))
        return;
    LogLine(QStringLiteral("サーバーから挨拶がありません。このポートは SSL/TLS 用のようです: "
                           "「SSL/TLS」を選ぶか、ポート番号を確かめてください"));
}

void Pop3Session::Fail(SessionOutcome::Kind kind, const QString& headline, const QString& shown)
{
    // What went wrong first says most: a socket error, time-out, close or cut-off, else the
    // server's line.
    const QString detail = m_cause.isEmpty() ? shown.trimmed() : m_cause;
    m_outcome.kind = m_causeKind.value_or(kind);
    m_outcome.text = detail.isEmpty() ? headline : headline + QStringLiteral(": ") + detail;
    m_outcome.serverLine = m_cause.isEmpty() ? shown.trimmed() : QString();
}

QString Pop3Session::Named(const QString& headline) const
{
    // With several accounts the log is read by the account whose check failed.
    return headline + QStringLiteral(" (") + m_account.User + u'@' + m_account.Address() + u')';
}

void Pop3Session::ConnectFailure()
{
    Report(ConnectFailed);
    // The kind is the event's that failed: the socket's error, the certificate or the time-out.
    Fail(SessionOutcome::Kind::SocketError, ConnectFailed, QString());
    Log(Named(ConnectFailed) + CrLf + CrLf);
    Finish();
}

void Pop3Session::LoginFailure(const QString& shown)
{
    Report(LoginFailed);
    Fail(SessionOutcome::Kind::LoginRefused, LoginFailed, shown);
    Log(shown + CrLf);
    LogAdvice(shown);
    Log(Named(LoginFailed) + CrLf + CrLf);
    // No QUIT: the server has not let us in.
    Finish();
}

void Pop3Session::FetchFailure(const QString& shown)
{
    const QString failed = m_job ? JobFailedText(m_job->kind) : FetchFailed;
    Report(failed);
    Fail(SessionOutcome::Kind::FetchFailed, failed, shown);
    Log(shown + CrLf);
    LogAdvice(shown);
    Log(Named(failed) + CrLf);
    if (!AbandonJob())
        EndConversation();
}

void Pop3Session::StlsRefused(const QString& shown)
{
    // Nothing more is sent: the server has not agreed to encrypt, and the user asked for it.
    Report(StartTlsRefusal);
    Fail(SessionOutcome::Kind::StlsRefused, StartTlsRefusal, shown);
    Log(shown + CrLf);
    Log(Named(StartTlsRefusal) + CrLf + CrLf);
    Finish();
}

bool Pop3Session::IsSendable()
{
    if (!RefuseUnsendable({{QStringLiteral("サーバー名"), m_account.Server},
                           {QStringLiteral("ユーザー名"), m_account.User},
                           {QStringLiteral("パスワード"), m_password}}))
        return true;
    Finish();
    return false;
}

void Pop3Session::Finish()
{
    if (m_finished)
        return;
    m_finished = true;
    m_then = nullptr;
    m_waitingForTls = false;
    m_timOut->stop();
    m_password.clear();
    m_forms.clear();
    m_token.clear();
    m_exchange.reset();
    m_pendingInitial.clear();
    if (m_fetchBegun) {
        EndListing(m_known, m_next > m_count);
    }
    if (m_socket->State() != TextSocket::Closed)
        m_socket->Close();
    if (m_stopped)
        return;
    // Told once the handler that ended the conversation has returned, so that whoever hears it
    // may let this object go.
    QMetaObject::invokeMethod(this, &Pop3Session::Finished, Qt::QueuedConnection);
}

void Pop3Session::LogAdvice(const QString& statusLine)
{
    const QString advice = Pop3Listing::ResponseCodeAdvice(statusLine, m_known.loginDelay);
    if (!advice.isEmpty())
        Log(advice + CrLf);
}
