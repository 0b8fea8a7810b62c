// The failures of an IMAP conversation, its end, and its log.
#include "decode/HeaderText.h"
#include "mail/HeaderCache.h"
#include "mail/ImapSession.h"
#include "platform/TextSocket.h"

#include <QTimer>

namespace {

const QString CrLf = QStringLiteral("\r\n");
const QString LoginFailed = QStringLiteral("ログインに失敗しました");
const QString FetchFailed = QStringLiteral("メール取得に失敗しました");
const QString StartTlsRefusal = QStringLiteral("サーバーが STARTTLS に対応していません");

QString EndedLine(const QString& line) { return line.endsWith(u'\n') ? line : line + CrLf; }

// What a response code tells the user to do, in the words of the POP3 advice where the cause is
// the same.
QString AdviceFor(const QByteArray& code)
{
    if (code == "AUTHENTICATIONFAILED")
        return QStringLiteral("ユーザー名またはパスワードが違います。アカウントの設定を確かめて"
                              "ください");
    if (code == "AUTHORIZATIONFAILED")
        return QStringLiteral("このユーザーはメールボックスを使えません。アカウントの設定を確かめ"
                              "てください");
    if (code == "EXPIRED")
        return QStringLiteral("パスワードの有効期限が切れています。プロバイダーの案内に従って"
                              "パスワードを変えてください");
    if (code == "PRIVACYREQUIRED")
        return QStringLiteral("サーバーが暗号化された接続を求めています。「SSL/TLS」か"
                              "「STARTTLS」を選んでください");
    if (code == "UNAVAILABLE")
        return QStringLiteral("サーバーに一時的な障害が起きています。しばらく待ってから、もう一度"
                              "チェックしてください");
    if (code == "INUSE")
        return QStringLiteral("メールボックスを他のプログラムが使用中です。そのプログラムの受信が"
                              "終わってから、もう一度チェックしてください");
    if (code == "NONEXISTENT")
        return QStringLiteral("フォルダが見つかりません。アカウントの設定でフォルダ名を確かめて"
                              "ください");
    return {};
}

} // namespace

void ImapSession::Fail(SessionOutcome::Kind kind, const QString& headline, const QString& shown)
{
    const QString detail = m_cause.isEmpty() ? shown.trimmed() : m_cause;
    m_outcome.kind = m_causeKind.value_or(kind);
    m_outcome.text = detail.isEmpty() ? headline : headline + QStringLiteral(": ") + detail;
    m_outcome.serverLine = m_cause.isEmpty() ? shown.trimmed() : QString();
}

void ImapSession::LoginFailure(const QString& shown, const QString& advice)
{
    Report(LoginFailed);
    Fail(SessionOutcome::Kind::LoginRefused, LoginFailed, shown);
    if (!shown.isEmpty())
        Log(EndedLine(shown));
    if (!advice.isEmpty())
        Log(advice + CrLf);
    Log(LoginFailed + CrLf + CrLf);
    Finish();
}

void ImapSession::FetchFailure(const QString& shown, const QString& advice)
{
    const QString failed = m_job ? JobFailedText(m_job->kind) : FetchFailed;
    Report(failed);
    Fail(SessionOutcome::Kind::FetchFailed, failed, shown);
    if (!shown.isEmpty())
        Log(EndedLine(shown));
    if (!advice.isEmpty())
        Log(advice + CrLf);
    Log(failed + CrLf);
    EndConversation();
}

void ImapSession::StartTlsRefused(const QString& shown)
{
    // Nothing more is sent: the server has not agreed to encrypt, and the user asked for it.
    Report(StartTlsRefusal);
    Fail(SessionOutcome::Kind::StlsRefused, StartTlsRefusal, shown);
    Log(EndedLine(shown));
    Log(StartTlsRefusal + CrLf + CrLf);
    Finish();
}

bool ImapSession::IsSendable()
{
    if (!RefuseUnsendable({{QStringLiteral("サーバー名"), m_account.Server},
                           {QStringLiteral("ユーザー名"), m_account.User},
                           {QStringLiteral("パスワード"), m_password},
                           {QStringLiteral("フォルダ名"), m_account.Folder}}))
        return true;
    Finish();
    return false;
}

void ImapSession::Finish()
{
    if (m_finished)
        return;
    m_finished = true;
    m_then = nullptr;
    m_pieces.clear();
    m_waitingForTls = false;
    m_idling = false;
    m_timOut->stop();
    m_timRenew->stop();
    m_password.clear();
    m_token.clear();
    m_exchange.reset();
    if (m_fetchBegun) {
        EndListing(m_known, m_next > m_count);
    }
    m_fetchBegun = false;
    if (m_socket->State() != TextSocket::Closed)
        m_socket->Close();
    if (m_stopped)
        return;
    // Told once the handler that ended the conversation has returned, so that whoever hears it
    // may let this object go. A kept connection that fails has told of its pass already.
    if (m_passEnded)
        QMetaObject::invokeMethod(this, &ImapSession::Dropped, Qt::QueuedConnection);
    else
        QMetaObject::invokeMethod(this, &ImapSession::Finished, Qt::QueuedConnection);
}

QString ImapSession::Advice(const QByteArray& code) { return AdviceFor(code); }

QString ImapSession::LineShown(QByteArrayView line)
{
    // IMAP servers write their texts, and echo folder names, in UTF-8 today; older ones in the
    // code page of their country, as POP3 servers do.
    constexpr qsizetype MaxStatusLine = 512;
    return HeaderText::RawText(line.first(qMin(line.size(), 4 * MaxStatusLine)))
        .left(MaxStatusLine);
}
