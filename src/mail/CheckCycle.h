#pragma once

#include <QDateTime>
#include <QObject>

#include <functional>

class MailboxCheck;
class MailCheckWindow;
class QTimer;
class SettingsAccess;

// The check cycle: counts the minutes of the check timer and, every Interval minutes, checks every
// enabled account in turn, rebuilding the mail list; after every call it shows the count in the
// caption, starts the beep alert when the count has changed, and re-arms the timer unless checking
// is paused.
class CheckCycle : public QObject
{
    Q_OBJECT

public:
    using Clock = std::function<QDateTime()>;

    CheckCycle(MailCheckWindow* window, const SettingsAccess* settings, MailboxCheck* mailbox,
               QTimer* checkTimer, QTimer* beepTimer, QObject* parent = nullptr);

    void RunCheck();
    // A pass now, whatever the minute count: the check-now command, a wake-up, the start.
    void CheckNow();

    qint16 MinuteCount = 0;
    bool Checking = false;
    bool StartupCheck = false;
    int AlertedCount = 0;

    void SetClock(Clock clock) { m_clock = std::move(clock); }
    // Ends a pass under way after the conversation it is in; used when the program quits.
    void StopPass();

Q_SIGNALS:
    // A pass has gone through every account (not one ended early by StopPass); emitted just
    // before the CheckEnded of its call.
    void PassEnded();
    // A call of RunCheck has ended; a pass, if it made one, is over.
    void CheckEnded();

private:
    MailCheckWindow* m_window;
    const SettingsAccess* m_settings;
    MailboxCheck* m_mailbox;
    QTimer* m_timCheck;
    QTimer* m_timBeep;
    Clock m_clock = [] { return QDateTime::currentDateTime(); };
    bool m_stopping = false;
};
