#pragma once

#include "mail/HeaderCache.h"
#include "mail/MailSession.h"
#include "mail/Pop3Session.h"

#include <memory>

class CheckCycle;
class MailCheckWindow;
class SettingsAccess;

// Runs the conversation of one account as a pass runs it, waits for its end, and writes what it
// shows into a window the way the pass writes it. The header cache lives as long as this object,
// as the program's lives as long as the cycle; the last session stays for a look at its socket.
class OneSession
{
public:
    OneSession(MailCheckWindow* window, const SettingsAccess* settings);
    ~OneSession();

    SessionOptions& Options() { return m_options; }
    void SetPort(quint16 port) { m_options.port = port; }
    void SetReplyTimeOut(int ms) { m_options.replyTimeOutMs = ms; }
    // The reports are written as the start-up check's while the flag is up.
    void SetStartupFlag(const bool* startup) { m_startup = startup; }
    HeaderCache& Headers() { return m_headers; }

    // False when the conversation did not end within the wait.
    bool CheckMailbox(int account, int waitMs = 30000);

    const SessionOutcome& Outcome() const { return m_outcome; }
    // The failure text, empty when the conversation succeeded.
    QString Failure() const { return m_outcome.Ok() ? QString() : m_outcome.text; }
    // The last POP3 conversation, or nullptr when the account was not POP3.
    Pop3Session* Last() const { return qobject_cast<Pop3Session*>(m_last.get()); }
    MailSession* LastSession() const { return m_last.get(); }

private:
    MailCheckWindow* m_window;
    const SettingsAccess* m_settings;
    const bool* m_startup = nullptr;
    SessionOptions m_options;
    HeaderCache m_headers;
    SessionOutcome m_outcome;
    std::unique_ptr<MailSession> m_last;
};

// Calls the cycle's RunCheck and waits until that call has ended, its pass with it; false when it
// did not end within the wait.
bool RunCheckToEnd(CheckCycle& cycle, int waitMs = 30000);
