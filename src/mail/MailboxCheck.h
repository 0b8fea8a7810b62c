#pragma once

#include "mail/HeaderCache.h"
#include "platform/ConnectionSecurity.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>

class MailCheckWindow;
class QTimer;
class SettingsAccess;
class TextSocket;

// One POP3 conversation with the server of one account: log in, read the message count, fetch
// the header and first body line of every message with TOP, log out. Each TOP reply becomes a
// row of the mail list. Nothing is ever retrieved whole or deleted.
//
// Rows of messages that an earlier pass of this run has listed come from the header cache, by
// the messages' unique ids, so that only new mail costs a TOP; a server that can pipeline gets
// its TOP commands ahead of their replies, in a bounded window.
//
// The conversation runs on the user-interface thread: each step sends a command and waits for its
// reply while the program's other events run. The socket's handlers collect what arrives into the
// reply fields, and the reply time-out marks the conversation as failed.
class MailboxCheck : public QObject
{
    Q_OBJECT

public:
    // A reply that grows past this many bytes is cut off and fails: a TOP reply is a header and
    // one line, and a server that streams without end must not fill the memory.
    static constexpr qsizetype DefaultReplyLimit = 4 * 1024 * 1024;
    // The most rows a pass lists, over all its accounts: no real mailbox needs more in a list,
    // and a server's message count is no bound on memory. The messages past it are left out.
    static constexpr int DefaultRowLimit = 100000;
    // The most characters the rows of a pass hold, over all its accounts: with every value at
    // the longest a cell shows, the row limit alone would let a server fill close to a gigabyte.
    // Real rows of a hundred characters or two fit the row limit many times over.
    static constexpr qsizetype DefaultTextLimit = 32 * 1024 * 1024;
    // At most this many TOP commands, and this many bytes of them, are sent ahead of their
    // replies. The commands in flight always fit the socket's buffer, so sending never blocks
    // however long the server takes to read them, and the replies waiting for us stay few.
    static constexpr int PipelineCommands = 100;
    static constexpr int PipelineBytes = 4096;

    MailboxCheck(TextSocket* socket, QTimer* timeOutTimer, MailCheckWindow* window,
                 const SettingsAccess* settings, QObject* parent = nullptr);

    // Failures are also shown in message boxes while this flag is up (the start-up check).
    void SetStartupFlag(const bool* startupCheck) { m_startupCheck = startupCheck; }
    // A seam for tests: every account connects to this port instead of its own.
    void SetPort(quint16 port) { m_portOverride = port; }
    void SetReplyLimit(qsizetype bytes) { m_replyLimit = bytes; }
    void SetRowLimit(int rows) { m_rowLimit = rows; }
    void SetTextLimit(qsizetype characters) { m_textLimit = characters; }
    void SetPipelineWindow(int commands, int bytes)
    {
        m_windowCommands = commands;
        m_windowBytes = bytes;
    }
    const HeaderCache& Headers() const { return m_headers; }

    void CheckMailbox(int account);
    void SendCommand(const QString& command);
    bool WaitForStatus();
    bool WaitForMultiline();
    bool WaitForClose();
    void EndConversation();

    // Ends the conversation under way as soon as its wait looks again, as a failure without
    // message boxes; used when the program goes away during a check.
    void Abort() { m_aborting = true; }
    void ClearAbort() { m_aborting = false; }
    bool IsAborting() const { return m_aborting; }

    // The reply fields, as the server's bytes: the log shows them through code page 932, and the
    // row builder reads each header value by its own rules.
    const QByteArray& Reply() const { return m_reply; }
    const QByteArray& LastChunk() const { return m_lastChunk; }
    const QByteArray& ReplyHead() const { return m_replyHead; }
    const QByteArray& ReplyTail() const { return m_replyTail; }
    bool TimedOut() const { return m_timedOut; }
    bool PeerClosed() const { return m_peerClosed; }
    // Why the last conversation failed, as its log lines say it ("ログインに失敗しました: -ERR
    // ..."); empty when it succeeded.
    const QString& Failure() const { return m_failure; }

    void sckPop_DataArrival();
    void sckPop_Error(int number, const QString& description);
    void sckPop_Close();
    void timTimeOut_Timer();

private:
    enum class Outcome { Pending, Success, Failure, Closed };
    template <class Test> bool Wait(Test test);
    // The same wait, for the conversation's parts in other files.
    bool WaitUntil(const std::function<Outcome()>& test);
    bool StatusComplete() const;
    // Empties the reply fields for the next reply.
    void ClearReply();
    // What the log shows of a reply that failed.
    QString FailedReplyShown() const;
    // The secure parts of a conversation (MailboxSecurity.cpp).
    bool WaitForGreeting();
    bool StartTls();
    void StartTlsRefused();
    void LogEncryption();
    void LoginFailure();
    void FetchFailure(const QString& shown);
    bool IsSendable(int account);
    void LogAdvice(const QString& statusLine);

    // Fetching the headers (MailboxCheckFetch.cpp). Each returns false once a failure path has
    // ended the conversation.
    bool FetchHeaders(int account, int count);
    std::optional<QByteArray> AskListing(const QString& command);
    bool FetchOneByOne(int account, int count, const QStringList& sizes);
    bool FetchPipelined(int account, int count, const QStringList& sizes);
    void ListRow(int account, int n, MailRow row);
    void ListFetchedRow(int account, int n, const QByteArray& reply, const QStringList& sizes);
    void ListKnownRows(int account, int& n, int count);
    void LetEventsRun();
    bool WaitForQueuedReply();
    qsizetype QueuedReplyLength();
    QByteArray TakeQueuedReply();
    void DiscardRepliesOwed();
    bool ReplyOverflows(const QByteArray& piece) const;
    QString FailureText(const QString& headline, const QString& shown) const;
    void Report(const QString& message);
    void Log(const QString& text);
    // Appends a line of the program's own, on a line of its own.
    void LogLine(const QString& line);

    TextSocket* m_socket;
    QTimer* m_timeOut;
    MailCheckWindow* m_window;
    const SettingsAccess* m_settings;
    const bool* m_startupCheck = nullptr;
    std::optional<quint16> m_portOverride;
    qsizetype m_replyLimit = DefaultReplyLimit;
    int m_rowLimit = DefaultRowLimit;
    qsizetype m_textLimit = DefaultTextLimit;
    qsizetype m_passText = 0; // characters listed since the list was last empty
    int m_leftOut = 0;        // rows of this conversation past the text limit
    bool m_aborting = false;
    ConnectionSecurity::Mode m_security = ConnectionSecurity::Mode::None;
    quint16 m_connectedPort = ConnectionSecurity::PlainPort;

    QByteArray m_reply;
    QByteArray m_lastChunk;
    QByteArray m_replyHead;
    QByteArray m_replyTail;
    bool m_timedOut = false;
    bool m_peerClosed = false;
    bool m_overflowed = false;
    QString m_failure;
    QString m_password;
    QString m_cause; // the first socket error, time-out, close or cut-off of the conversation
    bool m_lineEnded = false; // the reply holds a line end
    bool m_quitting = false;  // QUIT is sent: a close is expected

    HeaderCache m_headers;
    MailboxHeaders* m_known = nullptr; // of the account under way
    int m_windowCommands = PipelineCommands;
    int m_windowBytes = PipelineBytes;
    // With commands sent ahead, the replies queue up in m_reply: the one waited for starts at
    // m_front, and m_scanned bytes of it have been searched for its end.
    qsizetype m_front = 0;
    qsizetype m_scanned = 0;
    std::deque<int> m_owed; // the lengths of the commands sent ahead whose replies are unread
    int m_owedBytes = 0;
    QElapsedTimer m_sinceEvents;
};
