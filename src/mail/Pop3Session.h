#pragma once

#include "mail/AccessTokens.h"
#include "mail/LoginForms.h"
#include "mail/MailJob.h"
#include "mail/MailSession.h"
#include "mail/Pop3Reader.h"
#include "mail/SaslExchange.h"
#include "mail/SessionOutcome.h"
#include "mail/SessionOutput.h"
#include "platform/ConnectionSecurity.h"
#include "settings/SettingsValues.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

class MailboxHeaders;
namespace Pop3Listing {
class UniqueIdReader;
}
class QTimer;
class SettingsAccess;
class TextSocket;

// The settings of a conversation that tests and benchmarks change; the program keeps the values
// given here.
struct SessionOptions
{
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
    // replies: as many as a link of a busy round trip needs to stay full. The bytes in flight fit
    // the socket's send buffer (Linux gives at least 16 KiB and grows it to several MiB), so the
    // server can always take them while it answers, and since the replies are read as they come
    // it never blocks on a full buffer of its own; each reply owed is bounded by the reply cap.
    static constexpr int PipelineCommands = 4096;
    static constexpr int PipelineBytes = 64 * 1024;

    int replyTimeOutMs = 60000;
    std::optional<quint16> port; // every account connects here instead of its own port
    qsizetype replyLimit = DefaultReplyLimit;
    int rowLimit = DefaultRowLimit;
    qsizetype textLimit = DefaultTextLimit;
    int pipelineCommands = PipelineCommands;
    int pipelineBytes = PipelineBytes;
    // IMAP asks for the headers of at most this many messages in one UID FETCH, and keeps at
    // most fetchCommands of them, and pipelineBytes of their lines, ahead of their completions,
    // so that the server always has the next batch while the replies cross the link. A batch's
    // UIDs go as ranges where they follow each other, in a line of at most 8192 octets, as
    // servers are asked to take (RFC 7162 §4).
    int fetchBatch = 500;
    int fetchCommands = 16;
    // IMAP accounts whose server can IDLE stay connected between passes (not for --list). IDLE
    // is renewed this often, well within the 29 minutes RFC 2177 allows, since NAT boxes drop
    // connections that stay silent for long; a dropped one is called again after a delay that
    // doubles from the first to the last, and starts from the first again only once a connection
    // has stayed up for reconnectStableMs: a server that drops every connection soon after it
    // comes up is not called every second.
    bool idle = false;
    int idleRenewMs = 10 * 60 * 1000;
    int reconnectFirstMs = 1000;
    int reconnectLastMs = 5 * 60 * 1000;
    int reconnectStableMs = 60 * 1000;
    // Where the accounts that sign in with OAuth 2.0 or the desktop's online accounts get their
    // access tokens; without it they are not checked.
    AccessTokens* tokens = nullptr;
    // SCRAM's client nonce, for tests that replay a known exchange; random when empty.
    std::function<QByteArray()> scramNonce;
};

// One POP3 conversation with the server of one account, for one pass: log in, read the message
// count, fetch the header and first body line of every message with TOP, log out. Nothing is
// ever retrieved whole, and nothing is deleted but by a job the user asked for (SetJob).
//
// It owns its socket and its reply timer and runs on their signals: each step sends a command
// and names the step that reads its reply. Rows of messages that an earlier pass has listed come
// from the header cache by the messages' unique ids, so only new mail costs a TOP; a server that
// can pipeline gets its TOP commands ahead of their replies, in a bounded window. What the
// conversation finds and logs is collected in Output(); Finished() tells that it has ended, with
// Outcome().
class Pop3Session : public MailSession
{
    Q_OBJECT

public:
    using Account = SettingsValues::Account;

    Pop3Session(const Account& account, MailboxHeaders& known, const SettingsAccess& settings,
                const SessionOptions& options, QObject* parent = nullptr);
    ~Pop3Session() override;

    void Start() override;
    void Stop() override;

    bool IsFinished() const override { return m_finished; }
    bool IsConnected() const override;
    const Account& CheckedAccount() const { return m_account; }
    TextSocket& Socket() const { return *m_socket; }

    // Before Start(): once logged in, the conversation does the job instead of the listing
    // (Pop3SessionJob.cpp); what came of it is in Job() once it has finished.
    void SetJob(const MailJob& job);
    const MailJob* Job() const;

private:
    using Reply = Pop3Reader::Reply;
    using Step = void (Pop3Session::*)(const Reply&);
    // What a failure while waiting for a reply means.
    enum class Stage { Login, Fetch, Quit };

    // The conversation, in the order it runs (Pop3Session.cpp).
    void PasswordReady(const QString& password, const QString& refusal);
    void Call();
    void Greeted(const Reply& reply);
    void StlsAnswered(const Reply& reply);
    void Encrypted();
    void LogIn();
    void UserAnswered(const Reply& reply);
    void PassAnswered(const Reply& reply);
    // After a refusal, the login's other form on a new connection, once; false when there is
    // none to try.
    bool TryOtherForm(const QString& refusal, bool atUser);
    // The sign-in's choice and its SASL exchanges (Pop3SessionLogin.cpp).
    void RequestToken();
    void AskLoginCapabilities();
    void LoginCapabilitiesAnswered(const Reply& reply);
    void TryMechanism(Sasl::Mechanism mechanism);
    void Authenticate(Sasl::Mechanism mechanism);
    void AuthAnswered(const Reply& reply);
    void ApopAnswered(const Reply& reply);
    // A refusal of the login: the next mechanism after SCRAM, the login's other form, or a
    // fresh token, once each; else the login has failed.
    void SignInRefused(const QString& line, bool atUser = false);
    bool RetryWithFreshToken(const QString& refusal);
    // QUIT and a close, before the login goes again on a new connection.
    void HangUp();
    void LoggedIn();
    void StatAnswered(const Reply& reply);
    // The header fetch (Pop3SessionFetch.cpp).
    void AskCapabilities();
    void CapabilitiesAnswered(const Reply& reply);
    void ReadingIds();
    void IdsAnswered(const Reply& reply);
    void BeginFetch(const QByteArrayList& ids);
    void SizesAnswered(const Reply& reply);
    void FetchNext();
    void TopAnswered(const Reply& reply);
    void ListFetchedRow(int n, const QByteArray& reply);
    // reply: the TOP reply the row was built from, for a row fetched in this pass.
    void ListRow(int n, MailRow row, QByteArrayView reply = {});
    void ListKnownRows();
    void SendTops();
    // A job instead of the listing (Pop3SessionJob.cpp).
    void BeginJob(int count);
    void JobIdsAnswered(const Reply& reply);
    void JobFound(const QByteArrayList& ids);
    void JobSizeAnswered(const Reply& reply);
    void JobTopAnswered(const Reply& reply);
    void DeleteNext();
    void JobDeleAnswered(const Reply& reply);
    void JobQuitAnswered(const Reply& reply);
    // A failure while messages are marked deleted: the connection ends without QUIT, which
    // leaves them all on the server. False when no deletion is under way.
    bool AbandonJob();
    // The end.
    void EndConversation();
    void DiscardOwed(const Reply& reply);
    void SendQuit();
    void QuitAnswered(const Reply& reply);

    // Waiting for replies.
    void Ask(const QString& command, Pop3Reader::Shape shape, Step then, Stage stage,
             qsizetype limit = -1);
    void AskLogin(const QByteArray& command, Step then);
    void Expect(Pop3Reader::Shape shape, Step then, Stage stage, qsizetype limit = -1);
    void Await(Step then, Stage stage);
    void DeliverReplies();
    void DataArrived();
    void SocketFailed(int number, const QString& description);
    void PeerClosed();
    void TimedOut();
    void WaitFailed();

    // Failures.
    void ConnectFailure();
    void LoginFailure(const QString& shown);
    void FetchFailure(const QString& shown);
    void StlsRefused(const QString& shown);
    void GreetingHint();
    bool IsSendable();
    QString FailedReplyShown() const;
    QString Named(const QString& headline) const;
    void Fail(SessionOutcome::Kind kind, const QString& headline, const QString& shown);
    void Finish();

    void LogAdvice(const QString& statusLine);

    Account m_account;
    MailboxHeaders& m_known;
    const SettingsAccess& m_settings;
    SessionOptions m_options;
    TextSocket* m_socket;
    QTimer* m_timOut;
    Pop3Reader m_reader;
    ConnectionSecurity::Mode m_security = ConnectionSecurity::Mode::None;
    quint16 m_port = 110;
    QString m_password;
    // The forms of the login still to try, the one being tried first; whether a form accepted
    // is worth remembering.
    QList<LoginForms::Form> m_forms;
    bool m_formMatters = false;
    // The sign-in: the greeting's APOP timestamp, the mechanisms still to try (the one being
    // tried first), the one a new connection for the login's other form keeps, the SASL
    // exchange under way and its first message where it waits for the server's challenge.
    QByteArray m_apopTimestamp;
    QList<Sasl::Mechanism> m_mechanisms;
    std::optional<Sasl::Mechanism> m_formMechanism;
    std::unique_ptr<Sasl::Exchange> m_exchange;
    QByteArray m_pendingInitial;
    QString m_token;
    bool m_tokenRetried = false;

    // The step waiting for a reply, and what a failure while waiting means.
    Step m_then = nullptr;
    Stage m_stage = Stage::Login;
    bool m_waitingForTls = false;
    bool m_stalled = false; // a whole status line that is neither +OK nor -ERR: wait for time-out
    QByteArray m_stalledLine;
    bool m_clockGraced = false; // the time-out waited a turn for bytes already there
    bool m_quitting = false;    // QUIT is near: a close is expected
    bool m_finished = false;
    bool m_stopped = false;

    // The header fetch.
    int m_count = 0; // messages to list
    int m_next = 1;  // the next message to list
    int m_ahead = 1; // the next message whose TOP may be sent
    bool m_pipelining = false;
    bool m_fetchBegun = false; // the header cache's pass has begun
    QStringList m_sizes;
    std::unique_ptr<Pop3Listing::UniqueIdReader> m_idReader; // while UIDL's reply arrives
    std::deque<int> m_owed; // the lengths of the TOP commands sent ahead whose replies are unread
    int m_owedBytes = 0;

    // The job, when the conversation does one.
    std::unique_ptr<MailJob> m_job;
    QList<int> m_jobNumbers; // of the messages found, in this conversation's numbering
    int m_jobNext = 0;
    qint64 m_jobSize = -1;      // of the message previewed, -1 when the server did not say
    bool m_jobDeleting = false; // DELE has been sent and QUIT not yet answered
};
