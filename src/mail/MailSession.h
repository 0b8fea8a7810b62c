#pragma once

#include "mail/AccessTokens.h"
#include "mail/Sasl.h"
#include "mail/SessionOutcome.h"
#include "mail/SessionOutput.h"
#include "platform/ConnectionSecurity.h"
#include "settings/SettingsValues.h"

#include <QObject>
#include <QString>

#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>

class MailboxHeaders;
class SettingsAccess;
struct SessionOptions;

// One conversation with the server of one account, for one pass, whatever its protocol: it owns
// its socket and timers, runs on their signals, collects what it finds in Output() and ends with
// Finished(), queued, and a typed Outcome().
class MailSession : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    virtual void Start() = 0;
    // Ends the conversation at once, as Stopped, without a word more in the log.
    virtual void Stop() = 0;
    virtual bool IsFinished() const = 0;
    // Whether the socket is open: a quit waits for the server, not in the middle of it.
    virtual bool IsConnected() const = 0;
    const SessionOutput& Output() const { return m_output; }
    // Lets go of the rows listed so far, once the window has taken them and nothing will read
    // them again (a check that prints them and ends); the rows listed later are kept as before.
    void LetRowsGo()
    {
        m_output.rowsLetGo += m_output.rows.size();
        m_output.rows = QList<MailRow>();
    }
    const SessionOutcome& Outcome() const { return m_outcome; }

    // A conversation that stays connected once its pass has ended (IMAP IDLE), waiting for the
    // server to tell of a change; it tells with Changed(), and Dropped() when its connection
    // fails. The next pass of its account runs on it with RunPass() instead of a new one.
    virtual bool IsIdling() const { return false; }
    virtual void RunPass(const SessionOptions& options) { Q_UNUSED(options); }
    // Leaves the server as a quit does, saying goodbye without waiting for an answer.
    virtual void Leave() { Stop(); }

    // Whether an access token may go to the host over a connection secured so: inside TLS
    // (STARTTLS comes before any login), or to a loopback address (127.0.0.0/8, ::1, the name
    // localhost), where a local bridge may take it in the clear. A bearer token in the clear is
    // anyone's who can read the line.
    static bool TokenMayGo(const QString& host, ConnectionSecurity::Mode security);

Q_SIGNALS:
    // The output has grown.
    void Progress();
    void Finished();
    void Changed();
    void Dropped();

protected:
    // The log of the conversation, and the reports for the window.
    void Log(const QString& text);
    // A line of the program's own, on a line of its own (these come whenever their event does,
    // maybe after a piece of a server's line); a failing event's line also becomes the cause
    // the outcome names, the first one only.
    void LogLine(const QString& line);
    void LogEvent(const QString& line, SessionOutcome::Kind kind);
    void Report(const QString& message) { m_output.reports.append(message); }

    // A stored value may come from an edited settings file, which no dialog has checked: the
    // first of the fields (a name for the log, and its value) that holds a line break or a NUL
    // is logged and reported by its name, never its value (it may be the password, and its line
    // breaks would garble the log), and makes the outcome NotChecked. Returns whether one did.
    bool RefuseUnsendable(std::initializer_list<std::pair<QString, QString>> fields);

    // Whether the account signs in with an access token (OAuth 2.0, the desktop's online
    // accounts) instead of a password.
    static bool SignsInWithToken(const SettingsValues::Account& account);
    // Whether an answer for such an account holds a token to sign in with; if not, its reason
    // is logged and reported and the outcome set: SignInNeeded where only signing in again
    // helps, else NotChecked. A null answer: there is nowhere to get a token from.
    bool TokenUsable(const AccessTokens::Answer* answer);
    // Whether the account's token may not go (TokenMayGo): then the reason is logged and
    // reported and the outcome NotChecked, before any token is asked for.
    bool RefuseTokenInTheClear(const SettingsValues::Account& account,
                               ConnectionSecurity::Mode security);
    // Asks the token source for the account's access token: ready gets a token to sign in
    // with; when none can be had, the reason is logged as TokenUsable does and failed runs.
    // Nothing runs once the conversation has finished.
    void RequestToken(const SettingsValues::Account& account, AccessTokens* tokens,
                      std::function<void(const QString&)> ready, std::function<void()> failed);
    // The mechanism a token goes in, from the SASL names the server offers: OAUTHBEARER, else
    // XOAUTH2, which a server that names no mechanism may still know. A server that names
    // others but neither has no way to take a token: that is logged, and nothing returned.
    std::optional<Sasl::Mechanism> TokenMechanism(const QStringList& offered);

    // Adds the row of message n, its texts cut to what a cell shows, unless the pass's
    // characters are used up; header: what a row fetched in this pass was built from.
    // Lists the rows of the last pass whole, before any other, when the cache finds nothing
    // changed (MailboxHeaders::UnchangedRows) and they fit in textLimit; false when it lists
    // nothing. server: the account's host, which every row shows.
    bool ListUnchangedRows(const MailboxHeaders& known, qsizetype textLimit, const QString& server);
    // The pass's listing ends; one that listed every message leaves its rows to the cache for
    // the next pass to find unchanged.
    void EndListing(MailboxHeaders& known, bool listedEvery);
    void AddRow(MailboxHeaders& known, qsizetype textLimit, int n, MailRow row,
                QByteArrayView header);

    SessionOutput m_output;
    SessionOutcome m_outcome;
    qsizetype m_text = 0; // the characters of the rows listed
    // The first event that failed the conversation: what its outcome names.
    std::optional<SessionOutcome::Kind> m_causeKind;
    QString m_cause;
};

// The conversation the account's protocol asks for.
MailSession* MakeSession(const SettingsValues::Account& account, MailboxHeaders& known,
                         const SettingsAccess& settings, const SessionOptions& options,
                         QObject* parent = nullptr);

// The header cache's key of the mailbox the account reads through this port: an IMAP folder is a
// mailbox of its own beside the same server's POP3 mailbox.
QString MailboxKey(const SettingsValues::Account& account, quint16 port);
