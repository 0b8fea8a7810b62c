#pragma once

#include "mail/HeaderCache.h"
#include "mail/MailSession.h"
#include "mail/Pop3Session.h"
#include "mail/SessionOutput.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>

#include <QHash>
#include <QSet>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

class AccessTokens;
class MailCheckWindow;
class MailMemory;
class QTimer;
class SettingsAccess;

// The check cycle: counts the minutes of the check timer and, every Interval minutes, checks every
// enabled account, rebuilding the mail list; after every call it shows the count in the caption,
// starts the beep alert when the count has changed, and re-arms the timer unless checking is
// paused.
//
// A pass talks to up to MaxSessions servers at once, one conversation per account, and works on
// the accounts as they were when it began. What the user sees stays in account order: each
// account's log lines together and its rows after those of the accounts before it, as a pass that
// checked one account after another would show them.
//
// A connection kept to idle that tells of a change, or one that dropped and is due to be called
// again, is checked by a pass over its account alone: the other accounts are not called, and
// their rows and log lines are shown again as the last pass that called them left them. Such a
// pass leaves the minute count and the check timer alone, so polled accounts stay on time.
// An account whose provider refuses logins closer together than some minutes is held at a pass
// that comes sooner, and checked by a pass of its own at the first minute its provider takes
// one: its interval is raised to that minimum.
class CheckCycle : public QObject
{
    Q_OBJECT

public:
    using Clock = std::function<QDateTime()>;
    // The fewest minutes between two logins that an account's provider accepts, 0 for any.
    using MinimumInterval = std::function<int(const SettingsValues::Account&)>;
    static constexpr int MaxSessions = 8;

    CheckCycle(MailCheckWindow* window, const SettingsAccess* settings, QTimer* checkTimer,
               QTimer* beepTimer, QObject* parent = nullptr);
    ~CheckCycle() override;

    void RunCheck();
    // A pass now, whatever the minute count: the check-now command, a wake-up, the start.
    void CheckNow();
    // Ends a pass under way at once: its conversations stop, and it ends as the last of them
    // would have; used when the program quits.
    void StopPass();
    // Lets the conversations under way end as they would and begins no other: the pass ends
    // with them, as a stopped one does (no PassEnded, the timer not re-armed). Used when the
    // user quits during a pass.
    void FinishRunning();

    qint16 MinuteCount = 0;
    bool Checking = false;
    // The next pass is the start-up check, whose failures the window may show in boxes.
    bool StartupCheck = false;
    int AlertedCount = 0;

    // Whether a conversation has a connection open. Connections kept to idle between passes do
    // not count: they are left without asking at any time.
    bool IsConnected() const;
    // Remembers what the passes list across runs in the state file at path: read now, written
    // after each pass that changed it; a read-only memory is never written.
    void RememberIn(const QString& path, bool readOnly = false);

    // Leaves every connection kept to idle: when the program quits, and after a wake-up, when
    // they are most likely dead, so that the pass that follows calls the servers again.
    void LeaveIdle();
    int IdlingCount() const;
    // How long the mailbox's dropped idle connection waits, or last waited, to be called again;
    // each mailbox has its own.
    int ReconnectDelay(const QString& key) const { return m_reconnects.value(key).delay; }
    // Whether the pass under way checks the mailbox of this header cache key.
    bool IsChecking(const QString& key) const;
    // Messages of the mailbox that left the server, or the list: the cache forgets them, and
    // the state file does at once unless a pass is writing it soon.
    void Forget(const QString& key, const QByteArrayList& ids);
    // Whether each account's output is kept once shown: to show it again in a pass over other
    // accounts, and for a provider's held login. A check that makes one pass and ends (the
    // command line's) keeps none, and lets every row go once the window has it.
    void SetKeepingListings(bool keeping) { m_keepingListings = keeping; }
    const HeaderCache& Headers() const { return m_headers; }
    HeaderCache& Headers() { return m_headers; }

    // Where the accounts that sign in with an access token get theirs: every conversation of
    // a later pass asks it. The cycle does not own it.
    void SetAccessTokens(AccessTokens* tokens) { m_options.tokens = tokens; }

    // Seams for tests and benchmarks.
    void SetClock(Clock clock) { m_clock = std::move(clock); }
    void SetMinimumInterval(MinimumInterval minimum) { m_minimumInterval = std::move(minimum); }
    SessionOptions& Options() { return m_options; }
    void SetPort(quint16 port) { m_options.port = port; }
    void SetReplyTimeOut(int ms) { m_options.replyTimeOutMs = ms; }

Q_SIGNALS:
    // A pass begins: the list has been cleared and no account has been begun yet.
    void PassBegan();
    // A pass has gone through every account (not one ended early by StopPass); emitted just
    // before the CheckEnded of its call.
    void PassEnded();
    // A call of RunCheck has ended; a pass, if it made one, is over.
    void CheckEnded();
    // The server of `account` (as the pass took it) accepted its login in another charset than
    // the one remembered for it: whoever keeps the settings may remember this one.
    void LoginCharsetAccepted(const SettingsValues::Account& account,
                              SettingsValues::Charset charset);

private:
    // What an account's conversation showed in the last pass that called it.
    struct Listing
    {
        SessionOutput output;
        SessionOutcome outcome;
        QString checkedAt; // the time of that pass's start line
    };
    struct Checked
    {
        SettingsValues::Account account;
        QString key; // the header cache's: one conversation per mailbox at a time
        MailSession* session = nullptr;
        bool finished = false;
        bool begun = false; // its output has begun in the window
        OutputWriter writer;
        QDateTime loggedIn; // when its conversation began, unless it was held
        // Not called in this pass: its last listing is shown again.
        std::shared_ptr<const Listing> again;
    };
    // An account whose provider limits how often it may log in: when it last did, and what it
    // listed then.
    struct LastLogin
    {
        QDateTime at;
        QList<MailRow> rows;
    };
    // A mailbox whose kept connection failed is called again when its own timer fires, so that
    // a server that keeps dropping waits longer without holding up the others.
    struct Reconnecting
    {
        QTimer* timer = nullptr;
        int delay = 0;
    };

    // A pass over every enabled account, or with `only`, over the accounts of those mailboxes
    // (and any not listed yet) while the others are shown again; false when it had none to call.
    bool BeginPass(const QSet<QString>& only = {});
    // A pass over the mailboxes due for one of their own, unless a pass runs.
    void PassOverDue();
    void ShowAgain(Checked& checked);
    void StartSessions();
    // A held conversation when the account's provider would refuse a login this soon.
    MailSession* HeldIfTooSoon(const Checked& checked);
    // The mailboxes held at a pass whose provider takes a login now; they are no longer held.
    QSet<QString> HeldDue();
    void KeepOrDelete(Checked& checked);
    void SessionFinished(size_t index);
    // Writes what the accounts in front have to show, up to the first that is still talking.
    void WriteFront();
    void EndPass();
    // A connection kept to idle told of a change, or dropped.
    void IdleChanged(const QString& key);
    void IdleDropped(const QString& key);
    void WatchIdle(MailSession* session, const QString& key);
    // Says goodbye to the server without waiting, and lets the conversation go.
    void LeaveServer(MailSession* session);
    void Reconnect(const QString& key);
    // Forgets the mailbox's call again: none is pending, and the next waits the first delay.
    void ForgetReconnect(const QString& key);
    // The caption, the beep and the timer, after every call.
    void Conclude(bool passed);

    MailCheckWindow* m_window;
    const SettingsAccess* m_settings;
    QTimer* m_timCheck;
    QTimer* m_timBeep;
    Clock m_clock = [] { return QDateTime::currentDateTime(); };
    MinimumInterval m_minimumInterval;
    QHash<QString, LastLogin> m_lastLogins; // by the header cache's key
    QHash<QString, QDateTime> m_heldUntil;  // when each held mailbox's provider takes a login
    SessionOptions m_options;
    HeaderCache m_headers;
    // A note of the state file's read for the log: of this pass, or kept for the next.
    void NoteMemory(const QString& note);
    std::unique_ptr<MailMemory> m_memory;
    QString m_memoryNote;            // for the log of the next pass
    std::vector<Checked> m_accounts; // of the pass under way, in account order
    size_t m_front = 0;              // the first account whose output is not all written
    PassShown m_shown;
    bool m_stopping = false;
    bool m_partial = false; // the pass under way calls some accounts only
    bool m_keepingListings = true;
    QString m_passStart; // the time of its start line
    // The listing of every account in the last pass, kept while a connection idles or is to be
    // called again, or an account is held, since only then may a pass over some accounts follow.
    QHash<QString, std::shared_ptr<const Listing>> m_listed;
    QHash<QString, std::shared_ptr<const Listing>> m_listing; // of the pass under way

    // Conversations kept to idle between passes, by the header cache's key of their mailbox.
    QHash<QString, MailSession*> m_idlers;
    QSet<QString> m_wantIdle; // mailboxes that idled: a failed pass calls them again soon
    QHash<QString, Reconnecting> m_reconnects; // by the header cache's key
    QElapsedTimer m_uptime;
    QHash<QString, qint64> m_keptAt; // when each kept connection began to idle, by m_uptime
    QSet<QString> m_due;             // mailboxes due for a pass of their own: news, or called again
    bool m_passAgain = false;        // a pass over every account is due after the one under way
};
