#include "mail/CheckCycle.h"

#include "mail/HeldSession.h"
#include "mail/MailCheckWindow.h"
#include "mail/MailMemory.h"
#include "mail/ProviderTable.h"
#include "mail/StartLineTime.h"
#include "settings/SettingsAccess.h"

#include <QTimer>

#include <algorithm>
#include <utility>

CheckCycle::CheckCycle(MailCheckWindow* window, const SettingsAccess* settings, QTimer* checkTimer,
                       QTimer* beepTimer, QObject* parent)
    : QObject(parent), m_window(window), m_settings(settings), m_timCheck(checkTimer),
      m_timBeep(beepTimer), m_minimumInterval([](const SettingsValues::Account& account) {
          return ProviderMinimumInterval(account.Server);
      })
{
    m_uptime.start();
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
    for (const QString& key : m_reconnects.keys())
        ForgetReconnect(key);
    m_due.clear();
    m_keptAt.clear();
    const QHash<QString, MailSession*> idlers = std::exchange(m_idlers, {});
    for (MailSession* idler : idlers)
        LeaveServer(idler);
}

void CheckCycle::LeaveServer(MailSession* session)
{
    session->disconnect(this);
    session->Leave();
    session->deleteLater();
}

void CheckCycle::IdleChanged(const QString& key)
{
    // The list shows what a pass finds: the change is shown by a pass over this account now, or
    // after the one under way. While checking is paused nothing is checked, and the connection,
    // whose IDLE has ended, would sit silent until a NAT box forgets it: it is left, and the
    // next pass calls the server again and finds the change.
    if (m_settings->CheckPause()) {
        if (MailSession* idler = m_idlers.take(key)) {
            m_keptAt.remove(key);
            LeaveServer(idler);
        }
        return;
    }
    m_due.insert(key);
    PassOverDue();
}

void CheckCycle::IdleDropped(const QString& key)
{
    if (MailSession* idler = m_idlers.take(key)) {
        idler->disconnect(this);
        idler->deleteLater();
    }
    Reconnecting& again = m_reconnects[key];
    if (!again.timer) {
        again.timer = new QTimer(this);
        again.timer->setObjectName(QStringLiteral("timReconnect"));
        again.timer->setSingleShot(true);
        connect(again.timer, &QTimer::timeout, this, [this, key] { Reconnect(key); });
    }
    // A connection that stayed up for a while dropped as any does now and then (a NAT box, a
    // server's restart): it is called again soon. One that drops soon after it came up is
    // called later each time.
    if (const auto kept = m_keptAt.constFind(key);
        kept != m_keptAt.cend() && m_uptime.elapsed() - *kept >= m_options.reconnectStableMs)
        again.delay = 0;
    m_keptAt.remove(key);
    if (!again.timer->isActive()) {
        again.delay =
            qBound(m_options.reconnectFirstMs, again.delay * 2, m_options.reconnectLastMs);
        again.timer->start(again.delay);
    }
}

void CheckCycle::Reconnect(const QString& key)
{
    if (m_stopping || m_settings->CheckPause())
        return;
    m_due.insert(key);
    PassOverDue();
}

void CheckCycle::ForgetReconnect(const QString& key)
{
    if (const Reconnecting again = m_reconnects.take(key); again.timer) {
        again.timer->stop();
        // Later: this may run while the timer tells of its timeout.
        again.timer->deleteLater();
    }
}

void CheckCycle::PassOverDue()
{
    // One that comes while a pass runs waits for its end (Conclude).
    if (Checking || m_stopping || m_due.isEmpty() || m_settings->CheckPause())
        return;
    BeginPass(std::exchange(m_due, {}));
}

void CheckCycle::RememberIn(const QString& path, bool readOnly)
{
    m_memory = std::make_unique<MailMemory>(path, readOnly);
    if (readOnly) {
        m_memoryNote = m_memory->Load(m_headers);
        return;
    }
    // Read while the first pass logs in; the pass takes it once the server lists the mail.
    m_memory->LoadLater(m_headers, [this](const QString& note) { NoteMemory(note); });
}

void CheckCycle::NoteMemory(const QString& note)
{
    if (!Checking) {
        m_memoryNote = note;
        return;
    }
    // Where a pass logs it when the file was read before it began: under its first line.
    QString log = m_window->LogText();
    const qsizetype firstLine = log.indexOf(u'\n');
    log.insert(firstLine < 0 ? log.size() : firstLine + 1, note + QStringLiteral("\r\n"));
    m_window->SetLogText(log);
}

void CheckCycle::RunCheck()
{
    if (m_settings->ServerCount() == 0)
        return;
    // A request that comes while a pass runs (check now, or a tick of a timer that a command
    // re-armed) is refused: the pass under way ends by showing the count and re-arming the timer
    // itself. A pass over some accounts only does neither: the minute still counts, and a pass
    // over every account follows it when one is due.
    if (Checking) {
        if (m_partial) {
            MinuteCount = qint16(MinuteCount + 1);
            m_passAgain = m_passAgain || MinuteCount >= m_settings->Interval();
        }
        return;
    }
    m_timCheck->stop();
    MinuteCount = qint16(MinuteCount + 1);
    if (MinuteCount >= m_settings->Interval()) {
        BeginPass();
        return;
    }
    // An account held at a pass is checked on its own at the first minute its provider takes a
    // login, not at the pass after that. Such a pass leaves the timer alone: the minutes go on.
    if (!m_settings->CheckPause())
        if (const QSet<QString> held = HeldDue(); !held.isEmpty() && BeginPass(held)) {
            m_timCheck->start();
            return;
        }
    Conclude(false);
}

void CheckCycle::CheckNow()
{
    // RunCheck counts one more minute before it compares, so a pass starts at once.
    MinuteCount = m_settings->Interval();
    RunCheck();
}

bool CheckCycle::BeginPass(const QSet<QString>& only)
{
    // The pass takes the accounts as they are now: the settings may change while it runs.
    std::vector<Checked> accounts;
    bool calling = false;
    for (int i = 1; i <= m_settings->ServerCount(); ++i) {
        if (!m_settings->Checked(i))
            continue;
        Checked checked;
        checked.account = m_settings->AccountAt(i);
        const quint16 port = m_options.port.value_or(checked.account.Port);
        checked.key = MailboxKey(checked.account, port);
        // An account that no pass has listed yet is called with those that are due.
        if (!only.isEmpty() && !only.contains(checked.key)) {
            checked.again = m_listed.value(checked.key);
            checked.finished = checked.again != nullptr;
        }
        calling = calling || !checked.again;
        accounts.push_back(std::move(checked));
    }
    // Mailboxes due that no account reads any more (one left or unticked since) need no pass.
    if (!only.isEmpty() && !calling)
        return false;

    Checking = true;
    m_stopping = false;
    m_partial = !only.isEmpty();
    m_accounts = std::move(accounts);
    m_settings->BeginCheckPass();
    m_window->ClearMailRows();
    m_passStart = StartLineTime(m_clock());
    const QString start = QStringLiteral("チェック開始(") + m_passStart + QStringLiteral(")");
    m_window->SetCaption(start);
    m_window->SetLogText(
        start + QStringLiteral("\r\n") +
        (m_memoryNote.isEmpty() ? QString() : m_memoryNote + QStringLiteral("\r\n")));
    m_memoryNote.clear();
    m_shown = PassShown{m_options.rowLimit, m_options.textLimit, StartupCheck};
    m_listing.clear();

    // Whether an account of this pass reads the mailbox of this key.
    const auto read = [this](const QString& key) {
        return std::any_of(m_accounts.cbegin(), m_accounts.cend(),
                           [&](const Checked& c) { return c.key == key; });
    };
    // A connection kept for an account that this pass does not check is left. One whose server
    // refused IDLE has left already, and its account is polled from now on.
    for (auto it = m_idlers.begin(); it != m_idlers.end();) {
        if (read(it.key()) && (*it)->IsIdling()) {
            ++it;
            continue;
        }
        if (!(*it)->IsIdling())
            m_wantIdle.remove(it.key());
        m_keptAt.remove(it.key());
        LeaveServer(*it);
        it = m_idlers.erase(it);
    }
    // What is due for mailboxes no account of this pass reads is void, and so are their calls
    // again.
    for (auto it = m_due.begin(); it != m_due.end();)
        it = read(*it) ? std::next(it) : m_due.erase(it);
    for (const QString& key : m_reconnects.keys())
        if (!read(key))
            ForgetReconnect(key);
    for (auto it = m_heldUntil.begin(); it != m_heldUntil.end();)
        it = read(it.key()) ? std::next(it) : m_heldUntil.erase(it);
    m_front = 0;
    Q_EMIT PassBegan();
    StartSessions();
    WriteFront();
    return true;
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
        m_keptAt.remove(checked.key);
        if (kept)
            kept->disconnect(this);
        // Called now: whatever was due for the mailbox is seen to.
        m_due.remove(checked.key);
        if (const auto again = m_reconnects.constFind(checked.key); again != m_reconnects.cend())
            again->timer->stop();
        m_heldUntil.remove(checked.key);
        if (kept) {
            checked.session = kept;
        } else if (MailSession* held = HeldIfTooSoon(checked)) {
            checked.session = held;
        } else {
            checked.session = MakeSession(checked.account, known, *m_settings, options, this);
            checked.loggedIn = m_clock();
        }
        connect(checked.session, &MailSession::Progress, this, [this, i] {
            if (i == m_front)
                WriteFront();
        });
        connect(checked.session, &MailSession::Finished, this, [this, i] { SessionFinished(i); });
        // Its pass may end, and its connection idle, long before the accounts in front are done:
        // news or a drop in between counts.
        WatchIdle(checked.session, checked.key);
        ++running;
        if (kept)
            kept->RunPass(options);
        else
            checked.session->Start();
    }
}

MailSession* CheckCycle::HeldIfTooSoon(const Checked& checked)
{
    // The pass waits for no one: a login the provider would refuse (and that may lock the
    // account) is not made, and the account shows what its last login listed.
    const int minutes = m_minimumInterval(checked.account);
    const auto last = m_lastLogins.constFind(checked.key);
    if (minutes <= 0 || last == m_lastLogins.cend() || m_clock() >= last->at.addSecs(minutes * 60))
        return nullptr;
    m_heldUntil.insert(checked.key, last->at.addSecs(minutes * 60));
    return new HeldSession(checked.account, minutes, last->at, last->rows, this);
}

QSet<QString> CheckCycle::HeldDue()
{
    QSet<QString> due;
    const QDateTime now = m_clock();
    for (auto it = m_heldUntil.begin(); it != m_heldUntil.end();) {
        if (now < *it) {
            ++it;
            continue;
        }
        due.insert(it.key());
        it = m_heldUntil.erase(it);
    }
    return due;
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
        if (checked.again) {
            ShowAgain(checked);
            ++m_front;
            continue;
        }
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
        if (!m_keepingListings)
            checked.session->LetRowsGo();
        if (!checked.finished)
            break;
        if (const auto accepted = checked.session->Output().loginCharset;
            accepted && *accepted != checked.account.LoginCharset)
            Q_EMIT LoginCharsetAccepted(checked.account, *accepted);
        m_window->EndAccount(checked.account, checked.session->Outcome());
        if (m_keepingListings) {
            if (checked.loggedIn.isValid() && m_minimumInterval(checked.account) > 0)
                m_lastLogins.insert(checked.key,
                                    {checked.loggedIn, checked.session->Output().rows});
            m_listing.insert(checked.key, std::make_shared<const Listing>(
                                              Listing{checked.session->Output(),
                                                      checked.session->Outcome(), m_passStart}));
        }
        checked.session->disconnect(this);
        KeepOrDelete(checked);
        checked.session = nullptr;
        ++m_front;
    }
    if (Checking && m_front == m_accounts.size())
        EndPass();
}

void CheckCycle::WatchIdle(MailSession* session, const QString& key)
{
    connect(session, &MailSession::Changed, this, [this, key] { IdleChanged(key); });
    connect(session, &MailSession::Dropped, this, [this, key] { IdleDropped(key); });
}

void CheckCycle::ShowAgain(Checked& checked)
{
    SessionOutput shown = checked.again->output;
    // Its failures were told when it was called, and its rows were listed then: none is new.
    shown.reports.clear();
    for (MailRow& row : shown.rows)
        row.IsNew = false;
    // Its log lines are those of the pass that called it, and say so.
    const QString note =
        QStringLiteral("(") + checked.again->checkedAt + QStringLiteral(" のチェックの結果)\r\n");
    shown.log.prepend(note);
    if (shown.countLineEnd >= 0)
        shown.countLineEnd += note.size();
    m_window->BeginAccount(checked.account);
    checked.writer.Write(shown, *m_window, m_shown, true);
    m_window->EndAccount(checked.account, checked.again->outcome);
    m_listing.insert(checked.key, checked.again);
}

void CheckCycle::KeepOrDelete(Checked& checked)
{
    MailSession* session = checked.session;
    if (session->IsIdling() && !m_stopping) {
        m_idlers.insert(checked.key, session);
        m_wantIdle.insert(checked.key);
        m_keptAt.insert(checked.key, m_uptime.elapsed());
        WatchIdle(session, checked.key);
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
    m_accounts.clear();
    m_front = 0;
    // A pass over some accounts is no tick of the cycle: the others are due when they were.
    if (!m_partial)
        MinuteCount = 0;
    if (m_idlers.isEmpty() && m_wantIdle.isEmpty() && m_heldUntil.isEmpty())
        m_listed.clear();
    else
        m_listed = std::move(m_listing);
    m_listing.clear();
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

int CheckCycle::IdlingCount() const
{
    return int(std::count_if(m_idlers.cbegin(), m_idlers.cend(),
                             [](const MailSession* idler) { return idler->IsIdling(); }));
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
    if (!m_settings->CheckPause() && !m_stopping && !m_partial)
        m_timCheck->start();
    m_partial = false;
    if (passed)
        Q_EMIT PassEnded();
    Q_EMIT CheckEnded();
    if (m_stopping) {
        m_passAgain = false;
        return;
    }
    // A pass over every account sees to what is due for some of them.
    if (std::exchange(m_passAgain, false))
        QTimer::singleShot(0, this, &CheckCycle::CheckNow);
    else if (!m_due.isEmpty())
        QTimer::singleShot(0, this, &CheckCycle::PassOverDue);
}
