// Idling between passes (RFC 2177): once a pass has ended, the connection stays in the folder and
// the server tells of new, expunged or newly flagged mail at once. The next pass runs on the same
// connection: one search and the fetch of what is new.
#include "mail/HeaderCache.h"
#include "mail/ImapSession.h"
#include "platform/TextSocket.h"

#include <QTimer>

#include <utility>

namespace {

const QString CrLf = QStringLiteral("\r\n");

} // namespace

bool ImapSession::CanIdle() const
{
    return m_options.idle && m_capabilities.contains("IDLE") && !m_causeKind && IsConnected();
}

void ImapSession::EnterIdle()
{
    if (m_fetchBegun) {
        EndListing(m_known, m_next > m_count);
        m_fetchBegun = false;
    }
    m_passEnded = true;
    m_idling = true;
    QMetaObject::invokeMethod(this, &ImapSession::Finished, Qt::QueuedConnection);
    if (std::exchange(m_lateNews, false)) {
        // The folder changed after the search: the pass that shows it runs next, as for news
        // during IDLE, once whoever keeps the connection has heard that this one ended.
        QMetaObject::invokeMethod(this, &ImapSession::Changed, Qt::QueuedConnection);
        return;
    }
    StartIdle();
}

void ImapSession::StartIdle()
{
    m_changed = false;
    m_doneSent = false;
    m_tag = 'A' + QByteArray::number(++m_tags);
    // The reply timer runs until the server says it idles; from then on the renewal timer.
    Await(&ImapSession::IdleAnswered, Stage::Idle);
    m_socket->SendBytes(m_tag + " IDLE\r\n");
}

void ImapSession::IdleConfirmed()
{
    m_timOut->stop();
    if (m_doneSent)
        return;
    m_timRenew->start();
}

void ImapSession::ChangeSeen()
{
    // Whatever changed, the next pass finds out: new mail, mail gone, or mail read elsewhere.
    m_changed = true;
    SendDone();
}

void ImapSession::SendDone()
{
    if (m_finished || m_doneSent || m_stage != Stage::Idle)
        return;
    m_doneSent = true;
    m_timRenew->stop();
    m_timOut->start();
    m_socket->SendBytes("DONE\r\n");
}

void ImapSession::IdleAnswered(const Response& response)
{
    m_timRenew->stop();
    if (response.status != ImapResponse::Status::Ok && !m_passWanted) {
        // A server that lists IDLE and refuses it is polled instead, as one without IDLE is.
        Leave();
        return;
    }
    if (m_passWanted) {
        BeginKeptPass();
        return;
    }
    if (m_changed) {
        // The pass that shows the change runs next, on this connection; it idles again after.
        Q_EMIT Changed();
        return;
    }
    StartIdle();
}

void ImapSession::RunPass(const SessionOptions& options)
{
    if (!m_idling || m_finished)
        return;
    m_options = options;
    m_timOut->setInterval(m_options.replyTimeOutMs);
    m_timRenew->setInterval(m_options.idleRenewMs);
    m_output = SessionOutput();
    m_outcome = SessionOutcome();
    m_causeKind.reset();
    m_cause.clear();
    m_passEnded = false;
    m_count = 0;
    m_next = 1;
    m_text = 0;
    m_passWanted = true;
    // The pass begins once the server has ended the IDLE, at once when none runs.
    if (!m_then)
        BeginKeptPass();
    else
        SendDone();
}

void ImapSession::BeginKeptPass()
{
    m_passWanted = false;
    Log(QStringLiteral("接続を保ったまま確認します") + CrLf);
    Search();
    Q_EMIT Progress();
}

void ImapSession::Drop()
{
    // The kept connection has failed: the account is called again, by whoever kept it.
    Finish();
}

void ImapSession::Leave()
{
    if (m_finished)
        return;
    if (!m_passEnded) {
        Stop();
        return;
    }
    // Goodbye without waiting for an answer: a quit never waits on a server that idles.
    if (IsConnected()) {
        // DONE ends an IDLE that runs; once its completion has come, it would be a command.
        if (m_stage == Stage::Idle && m_then == &ImapSession::IdleAnswered && !m_doneSent)
            m_socket->SendBytes("DONE\r\n");
        m_socket->SendBytes('A' + QByteArray::number(++m_tags) + " LOGOUT\r\n");
    }
    m_quitting = true;
    m_stopped = true;
    Finish();
}
