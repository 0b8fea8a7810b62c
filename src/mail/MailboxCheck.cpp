#include "mail/MailboxCheck.h"

#include "mail/MailCheckWindow.h"
#include "mail/MailRow.h"
#include "mail/Pop3Listing.h"
#include "mail/ReplyText.h"
#include "platform/LineBreaks.h"
#include "platform/MessageDialogs.h"
#include "platform/ProgramInfo.h"
#include "platform/TextSocket.h"
#include "settings/SettingsAccess.h"

#include <QCoreApplication>
#include <QTimer>

namespace {

const QString CrLf = QStringLiteral("\r\n");
constexpr QByteArrayView Positive("+OK");
constexpr QByteArrayView Negative("-ER");
constexpr QByteArrayView Terminator("\r\n.\r\n");
const QString LoginFailed = QStringLiteral("ログインに失敗しました");
const QString FetchFailed = QStringLiteral("メール取得に失敗しました");
const QString ServerClosed = QStringLiteral("サーバーが接続を閉じました");

// A status line for the log, always ended: a line cut at the log's limit gets a line end of its
// own, so the next line starts on a line of its own.
QString EndedLine(const QString& line) { return line.endsWith(u'\n') ? line : line + CrLf; }

} // namespace

MailboxCheck::MailboxCheck(TextSocket* socket, QTimer* timeOutTimer, MailCheckWindow* window,
                           const SettingsAccess* settings, QObject* parent)
    : QObject(parent), m_socket(socket), m_timeOut(timeOutTimer), m_window(window),
      m_settings(settings)
{
    connect(m_socket, &TextSocket::DataArrival, this, &MailboxCheck::sckPop_DataArrival);
    connect(m_socket, &TextSocket::Error, this, &MailboxCheck::sckPop_Error);
    connect(m_socket, &TextSocket::PeerClosed, this, &MailboxCheck::sckPop_Close);
    connect(m_timeOut, &QTimer::timeout, this, &MailboxCheck::timTimeOut_Timer);
}

void MailboxCheck::CheckMailbox(int account)
{
    ClearReply();
    m_timedOut = false;
    m_peerClosed = false;
    m_quitting = false;
    m_owed.clear();
    m_owedBytes = 0;
    m_failure.clear();
    m_cause.clear();

    // A password kept in the keyring is read now, before the server is called; an account whose
    // password cannot be had fails here and the pass goes on with the next.
    QString refusal;
    bool answered = false;
    m_settings->FetchPassword(m_settings->AccountAt(account), this,
                              [&](const QString& password, const QString& why) {
                                  m_password = password;
                                  refusal = why;
                                  answered = true;
                              });
    while (!answered)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (!refusal.isEmpty()) {
        Report(refusal);
        Log(refusal + CrLf + CrLf);
        m_failure = refusal;
        return;
    }
    if (!IsSendable(account))
        return;
    const quint16 port = m_portOverride.value_or(m_settings->Port(account));
    m_known = &m_headers.For(m_settings->Server(account), port, m_settings->User(account));
    m_security = ConnectionSecurity::FromStored(m_settings->Security(account));
    m_connectedPort = port;
    if (!m_socket->Connect(m_settings->Server(account), port, m_security,
                           m_settings->CertPin(account))) {
        m_timedOut = true;
        m_failure = QStringLiteral("接続できませんでした");
        return;
    }
    if (!WaitForGreeting())
        return LoginFailure();
    Log(EndedLine(ReplyText::StatusLine(m_reply)));
    // With STARTTLS nothing goes further until the connection is encrypted.
    if (!StartTls())
        return;

    SendCommand(QStringLiteral("USER ") + m_settings->User(account));
    if (!WaitForStatus())
        return LoginFailure();
    Log(EndedLine(ReplyText::StatusLine(m_reply)));

    // The reply to PASS is not logged, and no command ever is: the password stays out of the log.
    SendCommand(QStringLiteral("PASS ") + m_password);
    if (!WaitForStatus())
        return LoginFailure();

    SendCommand(QStringLiteral("STAT"));
    if (!WaitForStatus())
        return FetchFailure(ReplyText::StatusLine(m_reply));
    Log(EndedLine(ReplyText::StatusLine(m_reply)));

    const int count = ReplyText::MessageCount(m_reply);
    if (count == 0) {
        Log(QStringLiteral("メールは有りません") + CrLf);
        EndConversation();
        return;
    }
    Log(QStringLiteral("メールが") + QString::number(count) + QStringLiteral("通あります") + CrLf);

    // Past the pass's row limit the messages are left out; with fewer messages than the server
    // counts, its id and size listings no longer fit and the rows are fetched without them.
    const int listed = qMin(count, qMax(0, m_rowLimit - m_window->MailRowCount()));
    if (listed < count)
        LogLine(QStringLiteral("一覧は%1件までのため、%2通を一覧に載せません")
                    .arg(m_rowLimit)
                    .arg(count - listed));
    if (m_window->MailRowCount() == 0)
        m_passText = 0;
    m_leftOut = 0;
    if (listed == 0 || FetchHeaders(account, listed))
        EndConversation();
    if (m_leftOut > 0)
        LogLine(QStringLiteral("一覧の文字数が上限に達したため、%1通を一覧に載せません")
                    .arg(m_leftOut));
}

void MailboxCheck::SendCommand(const QString& command)
{
    ClearReply();
    m_socket->SendData(command + CrLf);
}

void MailboxCheck::ClearReply()
{
    m_reply.clear();
    m_lastChunk.clear();
    m_replyHead.clear();
    m_replyTail.clear();
    m_overflowed = false;
    m_lineEnded = false;
    m_front = m_scanned = 0;
}

QString MailboxCheck::FailedReplyShown() const
{
    // A refusal shows its status line; a reply cut short shows the piece that came last.
    return m_replyHead == Negative ? ReplyText::StatusLine(m_reply)
                                   : ReplyText::LogText(m_lastChunk);
}

template <class Test> bool MailboxCheck::Wait(Test test)
{
    m_timeOut->start();
    bool result = false;
    for (;;) {
        const Outcome outcome = test();
        if (outcome == Outcome::Closed && !m_quitting)
            LogLine(ServerClosed);
        if (outcome != Outcome::Pending) {
            result = outcome == Outcome::Success;
            break;
        }
        // Once the program has closed the socket nothing more can arrive.
        if (m_aborting || m_socket->State() == 0)
            break;
        // Sleeps until the next event arrives: a wait costs no CPU while the server is silent.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    m_timeOut->stop();
    return result;
}

bool MailboxCheck::WaitUntil(const std::function<Outcome()>& test) { return Wait(test); }

bool MailboxCheck::StatusComplete() const
{
    // A status line that arrives in pieces is waited for whole, so the log and the count see all
    // of it and nothing of it spills into the next command's reply. One cut short by a close or
    // a time-out is no answer: "+OK 12" may have been "+OK 1234".
    return m_lineEnded;
}

bool MailboxCheck::WaitForStatus()
{
    return Wait([this] {
        if (m_overflowed)
            return Outcome::Failure;
        if (m_replyHead == Positive && StatusComplete())
            return Outcome::Success;
        if (m_replyHead == Negative && StatusComplete())
            return Outcome::Failure;
        if (m_timedOut)
            return Outcome::Failure;
        // All that arrived before the close has been received by now: no more can come.
        if (m_peerClosed)
            return Outcome::Closed;
        return Outcome::Pending;
    });
}

bool MailboxCheck::WaitForMultiline()
{
    return Wait([this] {
        if (m_overflowed)
            return Outcome::Failure;
        if (m_replyHead == Negative && StatusComplete())
            return Outcome::Failure;
        if (m_replyTail == Terminator)
            return Outcome::Success;
        if (m_timedOut)
            return Outcome::Failure;
        if (m_peerClosed)
            return Outcome::Closed;
        return Outcome::Pending;
    });
}

// The reply at the front of the queue of replies to commands sent ahead.
bool MailboxCheck::WaitForQueuedReply()
{
    return Wait([this] {
        if (m_overflowed)
            return Outcome::Failure;
        const qsizetype length = QueuedReplyLength();
        const bool negative = QByteArrayView(m_reply).sliced(m_front).startsWith(Negative);
        if (length >= 0)
            return negative ? Outcome::Failure : Outcome::Success;
        if (m_timedOut)
            return Outcome::Failure;
        if (m_peerClosed)
            return Outcome::Closed;
        return Outcome::Pending;
    });
}

bool MailboxCheck::WaitForClose()
{
    return Wait([this] {
        if (m_peerClosed)
            return Outcome::Success;
        if (m_timedOut)
            return Outcome::Failure;
        return Outcome::Pending;
    });
}

void MailboxCheck::EndConversation()
{
    if (m_socket->State() == 0)
        return;
    // From here on the server closing the connection is what was asked for, and so it is while
    // the replies to commands sent ahead are read: the conversation is ending either way.
    m_quitting = true;
    DiscardRepliesOwed();
    SendCommand(QStringLiteral("QUIT"));
    WaitForClose();
    m_socket->Close();
    WaitForStatus();
}

void MailboxCheck::LoginFailure()
{
    Report(LoginFailed);
    const QString shown = ReplyText::StatusLine(m_reply);
    m_failure = FailureText(LoginFailed, shown);
    Log(shown + CrLf);
    LogAdvice(shown);
    Log(LoginFailed + CrLf + CrLf);
    // No QUIT: the server has not let us in.
    if (m_socket->State() != 0)
        m_socket->Close();
}

void MailboxCheck::FetchFailure(const QString& shown)
{
    Report(FetchFailed);
    m_failure = FailureText(FetchFailed, shown);
    Log(shown + CrLf);
    LogAdvice(shown);
    Log(FetchFailed + CrLf);
    EndConversation();
}

QString MailboxCheck::FailureText(const QString& headline, const QString& shown) const
{
    // What went wrong first says most: a socket error, time-out or close, else the server's line.
    const QString detail = m_cause.isEmpty() ? shown.trimmed() : m_cause;
    return detail.isEmpty() ? headline : headline + QStringLiteral(": ") + detail;
}

void MailboxCheck::LogAdvice(const QString& statusLine)
{
    const QString advice =
        Pop3Listing::ResponseCodeAdvice(statusLine, m_known ? m_known->loginDelay : -1);
    if (!advice.isEmpty())
        Log(advice + CrLf);
}

void MailboxCheck::Report(const QString& message)
{
    if (m_startupCheck && *m_startupCheck && !m_aborting)
        MessageDialogs::Instance().ShowMessage(m_window->MessageOwner(), message,
                                               MessageDialogs::Critical,
                                               ProgramInfo::ProgramName());
}

void MailboxCheck::Log(const QString& text) { m_window->AppendLog(text); }

void MailboxCheck::LogLine(const QString& line)
{
    // Each of these lines tells of an event that fails the conversation.
    if (m_cause.isEmpty())
        m_cause = line.trimmed();
    // These lines come whenever their event does, maybe after a piece of a server's line.
    const QString log = m_window->LogText();
    if (!log.isEmpty() && !log.endsWith(u'\n'))
        Log(CrLf);
    Log(line + CrLf);
}

bool MailboxCheck::IsSendable(int account)
{
    // A stored value may come from an edited settings file, which no dialog has checked. The
    // value itself is not logged: it may be the password, and its line breaks would garble the
    // log.
    QString field;
    if (LineBreaks::HasBreakOrNul(m_settings->Server(account)))
        field = QStringLiteral("サーバー名");
    else if (LineBreaks::HasBreakOrNul(m_settings->User(account)))
        field = QStringLiteral("ユーザー名");
    else if (LineBreaks::HasBreakOrNul(m_password))
        field = QStringLiteral("パスワード");
    else
        return true;
    const QString text = field + QStringLiteral("に改行またはNUL文字が含まれているため、") +
                         QStringLiteral("このアカウントはチェックしません");
    LogLine(text);
    Report(text);
    m_failure = text;
    return false;
}

void MailboxCheck::sckPop_DataArrival()
{
    const QByteArray piece = m_socket->GetData();
    if (m_overflowed)
        return; // the rest of a reply that was cut off
    if (ReplyOverflows(piece)) {
        m_overflowed = true;
        m_timedOut = true;
        m_lastChunk.clear();
        LogLine(QStringLiteral("受信データが大きすぎるため受信を打ち切りました"));
        return;
    }
    m_reply += piece;
    m_lastChunk = piece;
    // Only the new piece is looked at: rescanning the whole reply on every read would cost
    // time that grows with the square of a line that never ends.
    if (!m_lineEnded)
        m_lineEnded = piece.contains('\n');
    m_replyHead = m_reply.mid(m_front, 3);
    m_replyTail = m_reply.right(5);
}

bool MailboxCheck::ReplyOverflows(const QByteArray& piece) const
{
    // Only the reply waited for counts: the ones before it have been read.
    if (m_reply.size() - m_front + piece.size() <= m_replyLimit)
        return false;
    if (m_owed.empty())
        return true;
    // With commands sent ahead the piece may also hold the replies after it, which count when
    // their turn comes: what matters is whether the one waited for ends within the cap. Rare, so
    // the copy does not matter.
    const QByteArray waiting = m_reply.sliced(m_front) + piece;
    const qsizetype end =
        waiting.startsWith(Negative) ? waiting.indexOf('\n') : waiting.indexOf(Terminator);
    return end < 0 || end > m_replyLimit;
}

void MailboxCheck::sckPop_Error(int number, const QString& description)
{
    const QString text = QStringLiteral("ソケットエラー ") + QString::number(number) +
                         QStringLiteral(" - ") + description;
    LogLine(text);
    Report(text);
    m_timedOut = true;
}

void MailboxCheck::sckPop_Close() { m_peerClosed = true; }

void MailboxCheck::timTimeOut_Timer()
{
    LogLine(QStringLiteral("タイムアウト "));
    m_timedOut = true;
}
