#include "mail/CheckCycle.h"

#include "mail/MailCheckWindow.h"
#include "mail/MailboxCheck.h"
#include "mail/StartLineTime.h"
#include "settings/SettingsAccess.h"

#include <QTimer>

CheckCycle::CheckCycle(MailCheckWindow* window, const SettingsAccess* settings,
                       MailboxCheck* mailbox, QTimer* checkTimer, QTimer* beepTimer,
                       QObject* parent)
    : QObject(parent), m_window(window), m_settings(settings), m_mailbox(mailbox),
      m_timCheck(checkTimer), m_timBeep(beepTimer)
{}

void CheckCycle::RunCheck()
{
    if (m_settings->ServerCount() == 0)
        return;
    // A request that comes while a pass runs (check now, or a tick of a timer that a command
    // re-armed) is refused: the pass under way owns the socket and the reply fields, and it
    // ends by showing the count and re-arming the timer itself.
    if (Checking)
        return;
    m_timCheck->stop();
    MinuteCount = qint16(MinuteCount + 1);
    bool passed = false;
    if (MinuteCount >= m_settings->Interval()) {
        Checking = true;
        m_stopping = false;
        m_mailbox->ClearAbort();
        m_settings->BeginCheckPass();
        m_window->ClearMailRows();
        const QString start =
            QStringLiteral("チェック開始(") + StartLineTime(m_clock()) + QStringLiteral(")");
        m_window->SetCaption(start);
        m_window->SetLogText(start + QStringLiteral("\r\n"));
        const int count = m_settings->ServerCount();
        for (int i = 1; i <= count && !m_stopping; ++i) {
            // Accounts deleted in the settings while the pass waited are gone: the pass reads
            // each account by its number when it gets to it and skips numbers past the end.
            if (i > m_settings->ServerCount())
                break;
            if (m_settings->Checked(i))
                m_mailbox->CheckMailbox(i);
        }
        MinuteCount = 0;
        m_window->AppendLog(QStringLiteral("チェック終了"));
        Checking = false;
        passed = !m_stopping;
    }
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
}

void CheckCycle::CheckNow()
{
    MinuteCount = m_settings->Interval();
    RunCheck();
}

void CheckCycle::StopPass()
{
    if (!Checking)
        return;
    m_stopping = true;
    m_mailbox->Abort();
}
