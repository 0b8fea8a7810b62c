#include "mail/MailboxCheck.h"

#include "mail/MailCheckWindow.h"
#include "mail/MailRow.h"
#include "mail/ReplyText.h"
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
    m_reply.clear();
    m_lastChunk.clear();
    m_replyHead.clear();
    m_replyTail.clear();
    m_timedOut = false;
    m_peerClosed = false;
    m_overflowed = false;
    m_failure.clear();
    m_cause.clear();

    const quint16 port = m_portOverride.value_or(m_settings->Port(account));
    if (!m_socket->Connect(m_settings->Server(account), port)) {
        m_timedOut = true;
        m_failure = QStringLiteral("接続できませんでした");
        return;
    }
    if (!WaitForStatus())
        return LoginFailure();
    Log(ReplyText::StatusLine(m_reply));

    SendCommand(QStringLiteral("USER ") + m_settings->User(account));
    if (!WaitForStatus())
        return LoginFailure();
    Log(ReplyText::StatusLine(m_reply));

    // The reply to PASS is not logged, and no command ever is: the password stays out of the log.
    SendCommand(QStringLiteral("PASS ") + m_settings->Password(account));
    if (!WaitForStatus())
        return LoginFailure();

    SendCommand(QStringLiteral("STAT"));
    if (!WaitForStatus())
        return FetchFailure(ReplyText::StatusLine(m_reply));
    Log(ReplyText::StatusLine(m_reply));

    const int count = ReplyText::MessageCount(m_reply);
    if (count == 0) {
        Log(QStringLiteral("メールは有りません") + CrLf);
        EndConversation();
        return;
    }
    Log(QStringLiteral("メールが") + QString::number(count) + QStringLiteral("通あります") + CrLf);

    for (int n = 1; n <= count; ++n) {
        SendCommand(QStringLiteral("TOP ") + QString::number(n) + QStringLiteral(" 1"));
        if (!WaitForMultiline()) {
            // A refusal shows its status line; a reply cut short shows the piece that came last.
            return FetchFailure(m_replyHead == Negative ? ReplyText::StatusLine(m_reply)
                                                        : ReplyText::LogText(m_lastChunk));
        }
        m_window->AppendMailRow(BuildMailRow(m_reply, m_settings->Server(account)));
        // Lets the list repaint and the user's commands run between two messages.
        QCoreApplication::processEvents();
    }
    EndConversation();
}

void MailboxCheck::SendCommand(const QString& command)
{
    m_reply.clear();
    m_lastChunk.clear();
    m_replyHead.clear();
    m_replyTail.clear();
    m_overflowed = false;
    m_socket->SendData(command + CrLf);
}

template <class Test> bool MailboxCheck::Wait(Test test)
{
    m_timeOut->start();
    bool result = false;
    for (;;) {
        const Outcome outcome = test();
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

bool MailboxCheck::StatusComplete() const
{
    // A status line that arrives in pieces is waited for whole, so the log and the count see all
    // of it and nothing of it spills into the next command's reply.
    return ReplyText::HasLineEnd(m_reply) || m_peerClosed || m_timedOut;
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
    Log(FetchFailed + CrLf);
    EndConversation();
}

QString MailboxCheck::FailureText(const QString& headline, const QString& shown) const
{
    // What went wrong first says most: a socket error or time-out, else the server's line.
    const QString detail = m_cause.isEmpty() ? shown.trimmed() : m_cause;
    return detail.isEmpty() ? headline : headline + QStringLiteral(": ") + detail;
}

void MailboxCheck::Report(const QString& message)
{
    if (m_startupCheck && *m_startupCheck && !m_aborting)
        MessageDialogs::Instance().ShowMessage(m_window->MessageOwner(), message,
                                               MessageDialogs::Critical,
                                               ProgramInfo::ProgramName());
}

void MailboxCheck::Log(const QString& text) { m_window->AppendLog(text); }

void MailboxCheck::sckPop_DataArrival()
{
    const QByteArray piece = m_socket->GetData();
    if (m_overflowed)
        return; // the rest of a reply that was cut off
    if (m_reply.size() + piece.size() > m_replyLimit) {
        m_overflowed = true;
        m_timedOut = true;
        m_lastChunk.clear();
        const QString text = QStringLiteral("受信データが大きすぎるため受信を打ち切りました");
        if (m_cause.isEmpty())
            m_cause = text;
        Log(text + CrLf);
        return;
    }
    m_reply += piece;
    m_lastChunk = piece;
    m_replyHead = m_reply.left(3);
    m_replyTail = m_reply.right(5);
}

void MailboxCheck::sckPop_Error(int number, const QString& description)
{
    const QString text = QStringLiteral("ソケットエラー ") + QString::number(number) +
                         QStringLiteral(" - ") + description;
    Log(text + CrLf);
    Report(text);
    if (m_cause.isEmpty())
        m_cause = text;
    m_timedOut = true;
}

void MailboxCheck::sckPop_Close() { m_peerClosed = true; }

void MailboxCheck::timTimeOut_Timer()
{
    Log(QStringLiteral("タイムアウト ") + CrLf);
    if (m_cause.isEmpty())
        m_cause = QStringLiteral("タイムアウト");
    m_timedOut = true;
}
