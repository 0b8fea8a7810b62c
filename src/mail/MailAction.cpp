/*
 * Carries out a single mail job by wrapping a whole mail session, POP3 or IMAP, whose progress and
 * results it passes on. The constructor builds the session and hands it the job before Start can
 * run it; the queries then read from the session.
 */
#include "mail/MailAction.h"

#include "mail/ImapSession.h"
#include "mail/MailSession.h"
#include "mail/Pop3Session.h"

QString JobFailedText(MailJob::Kind kind)
{
    switch (kind) {
    case MailJob::Kind::Preview: return QStringLiteral("プレビューを取得できませんでした");
    case MailJob::Kind::Delete: return QStringLiteral("サーバーから削除できませんでした");
    case MailJob::Kind::MarkRead: return QStringLiteral("既読にできませんでした");
    }
    return {};
}

namespace {

// A job ends its conversation when it is done: it never stays to idle.
SessionOptions JobOptions(SessionOptions options)
{
    options.idle = false;
    return options;
}

} // namespace

MailAction::MailAction(const SettingsValues::Account& account, const MailJob& job,
                       const SettingsAccess& settings, const SessionOptions& options,
                       QObject* parent)
    : QObject(parent), m_account(account), m_asked(job),
      m_session(MakeSession(account, m_scratch, settings, JobOptions(options), this))
{
    // The session was given m_scratch in the initializer list, which works because m_scratch is
    // declared, and so constructed, before m_session.
    m_scratch.SetKeepingRows(false);
    if (auto* pop3 = qobject_cast<Pop3Session*>(m_session))
        pop3->SetJob(job);
    else if (auto* imap = qobject_cast<ImapSession*>(m_session))
        imap->SetJob(job);
    connect(m_session, &MailSession::Finished, this, &MailAction::Finished);
}

// Members go before QObject deletes its children, so a running session is ended here while
// m_scratch still exists.
MailAction::~MailAction() { Stop(); }

void MailAction::Start() { m_session->Start(); }

void MailAction::Stop()
{
    if (!m_session->IsFinished())
        m_session->Stop();
}

bool MailAction::IsFinished() const { return m_session->IsFinished(); }

bool MailAction::IsConnected() const { return m_session->IsConnected(); }

const MailJob& MailAction::Job() const
{
    // The session's own copy comes first because it holds the results; m_asked is the request as
    // given, returned when the session has no job.
    if (const auto* pop3 = qobject_cast<const Pop3Session*>(m_session); pop3 && pop3->Job())
        return *pop3->Job();
    if (const auto* imap = qobject_cast<const ImapSession*>(m_session); imap && imap->Job())
        return *imap->Job();
    return m_asked;
}

const SessionOutcome& MailAction::Outcome() const { return m_session->Outcome(); }

QString MailAction::LogText() const { return m_session->Output().log; }
