#include "mail/CheckCycle.h"

#include "mail/MailCheckWindow.h"
#include "mail/MailMemory.h"
#include "mail/StartLineTime.h"
#include "settings/SettingsAccess.h"

#include <QTimer>

#include <algorithm>
#include <utility>

CheckCycle::CheckCycle(MailCheckWindow* window, const SettingsAccess* settings, QTimer* checkTimer,
                       QTimer* beepTimer, QObject* parent)
    : QObject(parent), m_window(window), m_settings(settings), m_timCheck(checkTimer),
      m_timBeep(beepTimer)
{
    m_timReconnect.setSingleShot(true);
    connect(&m_timReconnect, &QTimer::timeout, this, &CheckCycle::Reconnect);
}

CheckCycle::~CheckCycle()
{
    for (Checked& checked : m_accounts)
        if (checked.session)
            checked.session->Stop();
    LeaveIdle();
}

void CheckCycle::LeaveIdle()
{
    m_timReconnect.stop();
    m_reconnectDelay = 0;
    const QHash<QString, MailSession*> idlers = std::exchange(m_idlers, {});
    for (MailSession* idler : idlers) {
        idler->disconnect(this);
        idler->Leave();
        idler->deleteLater();
    }
}

void CheckCycle::IdleChanged()
{
    // The list shows what a pass finds: the change is shown by a pass now, or after the one
    // under way. While checking is paused nothing is checked; the next pass finds the change.
    if (m_settings->CheckPause())
        return;
    if (Checking)
        m_passAgain = true;
    else
        CheckNow();
}

void CheckCycle::IdleDropped(const QString& key)
{
    if (MailSession* idler = m_idlers.take(key)) {
        idler->disconnect(this);
        idler->deleteLater();
    }
    if (!m_timReconnect.isActive()) {
        m_reconnectDelay =
            qBound(m_options.reconnectFirstMs, m_reconnectDelay * 2, m_options.reconnectLastMs);
        m_timReconnect.start(m_reconnectDelay);
    }
}

void CheckCycle::Reconnect()
{
    if (m_stopping || m_settings->CheckPause())
        return;
    if (Checking)
        m_passAgain = true;
    else
        CheckNow();
}

void CheckCycle::RememberIn(const QString& path, bool readOnly)
{
    m_memory = std::make_unique<MailMemory>(path, readOnly);
    m_memoryNote = m_memory->Load(m_headers);
}

void CheckCycle::RunCheck()
{
    if (m_settings->ServerCount() == 0)
        return;
    // A request that comes while a pass runs (check now, or a tick of a timer that a command
    // re-armed) is refused: the pass under way ends by showing the count and re-arming the timer
    // itself.
    if (Checking)
        return;
    m_timCheck->stop();
    MinuteCount = qint16(MinuteCount + 1);
    if (MinuteCount >= m_settings->Interval())
        BeginPass();
    else
        Conclude(false);
}

void CheckCycle::CheckNow()
{
    // RunCheck counts one more minute before it compares, so a pass starts at once.
    MinuteCount = m_settings->Interval();
    RunCheck();
}

void CheckCycle::BeginPass()
{
    Checking = true;
    m_stopping = false;
    m_settings->BeginCheckPass();
    m_window->ClearMailRows();
    const QString start =
        QStringLiteral("チェック開始(") + StartLineTime(m_clock()) + QStringLiteral(")");
    m_window->SetCaption(start);
    m_window->SetLogText(
        start + QStringLiteral("\r\n") +
        (m_memoryNote.isEmpty() ? QString() : m_memoryNote + QStringLiteral("\r\n")));
    m_memoryNote.clear();
    m_shown = PassShown{m_options.rowLimit, m_options.textLimit, StartupCheck};

    // The pass takes the accounts as they are now: the settings may change while it runs.
    m_accounts.clear();
    for (int i = 1; i <= m_settings->ServerCount(); ++i) {
        if (!m_settings->Checked(i))
            continue;
        Checked checked;
        checked.account = m_settings->AccountAt(i);
        const quint16 port = m_options.port.value_or(checked.account.Port);
        checked.key = MailboxKey(checked.account, port);
        m_accounts.push_back(std::move(checked));
    }
    // A connection kept for an account that this pass does not check is left.
    for (auto it = m_idlers.begin(); it != m_idlers.end();) {
        const bool used = std::any_of(m_accounts.cbegin(), m_accounts.cend(),
                                      [&](const Checked& c) { return c.key == it.key(); });
        if (used && (*it)->IsIdling()) {
            ++it;
            continue;
        }
        (*it)->disconnect(this);
        (*it)->Leave();
        (*it)->deleteLater();
        it = m_idlers.erase(it);
    }
    m_front = 0;
    Q_EMIT PassBegan();
    StartSessions();
    WriteFront();
}

void CheckCycle::StartSessions()
{
    int running = 0;
    for (const Checked& checked : m_accounts)
        running += checked.session && !checked.finished ? 1 : 0;
    for (size_t i = m_front; i < m_accounts.size() && running < MaxSessions; ++i) {
        Checked& checked = m_accounts[i];
        if (checked.session || checked.finished)
            continue;
        // Two accounts of one mailbox share its cached headers: the second waits for the first.
        bool busy = false;
        for (size_t j = m_front; j < i && !busy; ++j)
            busy = !m_accounts[j].finished && m_accounts[j].key == checked.key;
        if (busy)
            continue;
        MailboxHeaders& known = m_headers.For(checked.key);
        // No account lists more than the rows the pass has left; those before it that are
        // still talking may take more, which the writing in account order settles.
        SessionOptions options = m_options;
        options.rowLimit = qMax(0, m_options.rowLimit - m_shown.rows);
        // An account whose connection idles is checked on it.
        MailSession* kept = m_idlers.take(checked.key);
        if (kept)
            kept->disconnect(this);
        checked.session =
            kept ? kept : MakeSession(checked.account, known, *m_settings, options, this);
        connect(checked.session, &MailSession::Progress, this, [this, i] {
            if (i == m_front)
                WriteFront();
        });
        connect(checked.session, &MailSession::Finished, this, [this, i] { SessionFinished(i); });
        ++running;
        if (kept)
            kept->RunPass(options);
        else
            checked.session->Start();
    }
}

void CheckCycle::SessionFinished(size_t index)
{
    if (index >= m_accounts.size() || m_accounts[index].finished)
        return;
    m_accounts[index].finished = true;
    StartSessions();
    WriteFront();
}

void CheckCycle::WriteFront()
{
    while (m_front < m_accounts.size()) {
        Checked& checked = m_accounts[m_front];
        if (!checked.session) {
            if (!checked.finished)
                break; // not started yet
            ++m_front; // left out by a stop
            continue;
        }
        if (!checked.begun) {
            checked.begun = true;
            m_window->BeginAccount(checked.account);
        }
        checked.writer.Write(checked.session->Output(), *m_window, m_shown, checked.finished);
        if (!checked.finished)
            break;
        if (const auto accepted = checked.session->Output().loginCharset;
            accepted && *accepted != checked.account.LoginCharset)
            Q_EMIT LoginCharsetAccepted(checked.account, *accepted);
        m_window->EndAccount(checked.account, checked.session->Outcome());
        checked.session->disconnect(this);
        KeepOrDelete(checked);
        checked.session = nullptr;
        ++m_front;
    }
    if (Checking && m_front == m_accounts.size())
        EndPass();
}

void CheckCycle::KeepOrDelete(Checked& checked)
{
    MailSession* session = checked.session;
    if (session->IsIdling() && !m_stopping) {
        m_idlers.insert(checked.key, session);
        m_wantIdle.insert(checked.key);
        const QString key = checked.key;
        connect(session, &MailSession::Changed, this, &CheckCycle::IdleChanged);
        connect(session, &MailSession::Dropped, this, [this, key] { IdleDropped(key); });
        return;
    }
    // An account that idled and whose server could not be reached this time is called again
    // soon, and later and later while it stays away; one that no longer idles is polled.
    const SessionOutcome::Kind kind = session->Outcome().kind;
    const bool unreachable = kind == SessionOutcome::Kind::SocketError ||
                             kind == SessionOutcome::Kind::Closed ||
                             kind == SessionOutcome::Kind::TimedOut;
    if (m_wantIdle.contains(checked.key) && unreachable && !m_stopping)
        IdleDropped(checked.key);
    else
        m_wantIdle.remove(checked.key);
    session->Leave();
    session->deleteLater();
}

void CheckCycle::StopPass()
{
    if (!Checking)
        return;
    m_stopping = true;
    // Accounts not begun are left out; those under way stop where they are.
    for (size_t i = m_front; i < m_accounts.size(); ++i) {
        Checked& checked = m_accounts[i];
        if (checked.session)
            checked.session->Stop();
        checked.finished = true;
    }
    WriteFront();
}

void CheckCycle::FinishRunning()
{
    if (!Checking)
        return;
    m_stopping = true;
    for (size_t i = m_front; i < m_accounts.size(); ++i)
        if (!m_accounts[i].session)
            m_accounts[i].finished = true; // left out
    WriteFront();
}

void CheckCycle::EndPass()
{
    // A pass in which every connection kept came up again calls the next dropped one at once.
    if (!m_timReconnect.isActive())
        m_reconnectDelay = 0;
    m_accounts.clear();
    m_front = 0;
    MinuteCount = 0;
    if (m_memory) {
        if (const QString failure = m_memory->Save(m_headers); !failure.isEmpty())
            m_window->AppendLog(failure + QStringLiteral("\r\n"));
    }
    m_window->AppendLog(QStringLiteral("チェック終了"));
    Checking = false;
    Conclude(!m_stopping);
}

bool CheckCycle::IsConnected() const
{
    for (const Checked& checked : m_accounts)
        if (checked.session && checked.session->IsConnected())
            return true;
    return false;
}

bool CheckCycle::IsChecking(const QString& key) const
{
    return Checking && std::any_of(m_accounts.cbegin(), m_accounts.cend(),
                                   [&](const Checked& c) { return c.key == key && !c.finished; });
}

void CheckCycle::Forget(const QString& key, const QByteArrayList& ids)
{
    m_headers.For(key).Forget(ids);
    if (m_memory && !Checking)
        if (const QString failure = m_memory->Save(m_headers); !failure.isEmpty())
            m_window->AppendLog(failure + QStringLiteral("\r\n"));
}

void CheckCycle::Conclude(bool passed)
{
    const int rows = m_window->MailRowCount();
    m_window->SetCaption(QStringLiteral("メール:") + QString::number(rows) + QStringLiteral("件"));
    if (m_settings->BeepNotify() && rows != AlertedCount) {
        AlertedCount = rows;
        if (rows != 0)
            m_timBeep->start();
    }
    if (!m_settings->CheckPause() && !m_stopping)
        m_timCheck->start();
    if (passed)
        Q_EMIT PassEnded();
    Q_EMIT CheckEnded();
    if (std::exchange(m_passAgain, false) && !m_stopping)
        QTimer::singleShot(0, this, &CheckCycle::CheckNow);
}
