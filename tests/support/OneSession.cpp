/*
 * Runs one mail conversation to its end in a nested event loop and writes its output into the
 * window, so that a test can then look at the outcome, the session and the window.
 */
#include "support/OneSession.h"

#include "mail/CheckCycle.h"
#include "mail/MailCheckWindow.h"
#include "mail/SessionOutput.h"
#include "settings/SettingsAccess.h"

#include <QSignalSpy>

OneSession::OneSession(MailCheckWindow* window, const SettingsAccess* settings)
    : m_window(window), m_settings(settings)
{}

OneSession::~OneSession() = default;

bool OneSession::CheckMailbox(int account, int waitMs)
{
    m_last.reset();
    const SettingsValues::Account values = m_settings->AccountAt(account);
    const quint16 port = m_options.port.value_or(values.Port);
    // As in a pass, the rows already listed count against the limit.
    SessionOptions options = m_options;
    // With a limit of 100 and 30 rows listed the session gets 70; qMax stops at 0 once the window
    // holds more than the limit.
    options.rowLimit = qMax(0, m_options.rowLimit - m_window->MailRowCount());
    m_last.reset(
        MakeSession(values, m_headers.For(MailboxKey(values, port)), *m_settings, options));
    QSignalSpy finished(m_last.get(), &MailSession::Finished);
    m_last->Start();
    // Start may finish before wait is entered, and wait sees only signals still to come, so the
    // count is looked at first.
    const bool ended = finished.count() > 0 || finished.wait(waitMs);
    if (!ended)
        m_last->Stop();
    PassShown pass{m_options.rowLimit, m_options.textLimit, m_startup && *m_startup,
                   m_window->MailRowCount()};
    OutputWriter writer;
    writer.Write(m_last->Output(), *m_window, pass, true);
    m_outcome = m_last->Outcome();
    return ended;
}

bool RunCheckToEnd(CheckCycle& cycle, int waitMs)
{
    QSignalSpy ended(&cycle, &CheckCycle::CheckEnded);
    cycle.RunCheck();
    return ended.count() > 0 || ended.wait(waitMs);
}
