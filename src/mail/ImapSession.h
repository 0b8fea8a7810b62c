#pragma once

#include "mail/ImapReader.h"
#include "mail/MailJob.h"
#include "mail/MailSession.h"
#include "mail/Pop3Session.h" // SessionOptions
#include "mail/SaslExchange.h"
#include "platform/ConnectionSecurity.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <deque>
#include <memory>
#include <optional>
#include <utility>

class MailboxHeaders;
class QTimer;
class SettingsAccess;
class TextSocket;

// One IMAP conversation with the server of one account, for one pass: log in, open the folder
// read-only (EXAMINE), find its unseen messages (UID SEARCH UNSEEN), fetch the size and the
// From, Subject and Date headers of those the header cache does not know (UID FETCH with
// BODY.PEEK, in batches, several in flight), log out. Nothing ever sets a flag (\Seen stays as it
// was) but a job the user asked for (SetJob).
//
// It owns its socket and its reply timer and runs on their signals: each step sends a tagged
// command and names the step that reads its completion; untagged responses on the way are
// gathered as they come. Rows are those of the POP3 conversation, oldest message first; the
// header cache knows a message by the folder's UIDVALIDITY and its UID.
class ImapSession : public MailSession
{
    Q_OBJECT

public:
    using Account = SettingsValues::Account;

    ImapSession(const Account& account, MailboxHeaders& known, const SettingsAccess& settings,
                const SessionOptions& options, QObject* parent = nullptr);
    ~ImapSession() override;

    void Start() override;
    void Stop() override;
    // The pass has ended, though the connection may be kept to idle.
    bool IsFinished() const override { return m_finished || m_passEnded; }
    bool IsConnected() const override;
    TextSocket& Socket() const { return *m_socket; }

    // Before Start(): once logged in, the conversation does the job instead of the listing
    // (ImapSessionJob.cpp); what came of it is in Job() once it has finished.
    void SetJob(const MailJob& job);
    const MailJob* Job() const;

    // With SessionOptions::idle and a server that lists IDLE, the conversation stays connected
    // once its pass has ended and idles in the folder (ImapSessionIdle.cpp).
    bool IsIdling() const override { return m_idling; }
    void RunPass(const SessionOptions& options) override;
    void Leave() override;

    // An argument of a command as IMAP writes it: a quoted string when it is 7-bit text, else a
    // literal of its UTF-8 bytes. The pieces are the lines to send: with a literal, the line that
    // announces it, then the line that begins with its bytes.
    static QByteArrayList Arguments(const QByteArray& head, const QList<QByteArray>& arguments,
                                    bool nonSynchronising);

private:
    using Response = ImapResponse;
    using Step = void (ImapSession::*)(const Response&);
    enum class Stage { Login, Fetch, Quit, Idle };

    // The conversation, in the order it runs (ImapSession.cpp).
    void PasswordReady(const QString& password, const QString& refusal);
    void Call();
    void Greeted(const Response& response);
    void StartTlsAnswered(const Response& response);
    void Encrypted();
    void AskCapabilities();
    void CapabilitiesAnswered(const Response& response);
    void LogIn();
    void SendLogin();
    void LoginAnswered(const Response& response);
    // The sign-in's choice and its SASL exchanges (ImapSessionLogin.cpp).
    void RequestToken();
    void TryMechanism(Sasl::Mechanism mechanism);
    void Authenticate(Sasl::Mechanism mechanism);
    void AuthChallenge(const Response& response);
    void AuthAnswered(const Response& response);
    // A refusal of the login: the next mechanism after SCRAM, or a fresh token, once each;
    // else the login has failed.
    void SignInRefused(const Response& response);
    bool RetryWithFreshToken(const QString& refusal);
    // The folder and its headers (ImapSessionFetch.cpp).
    void Examine();
    void ExamineAnswered(const Response& response);
    void Search();
    void SearchAnswered(const Response& response);
    // Sends the batches the window has room for; the pass ends once nothing is owed or left.
    void FetchAhead();
    // The UID set and the message after the last it names, for a batch from m_ahead on.
    std::pair<QByteArray, int> NextBatch(qsizetype room) const;
    bool IsOwedFetch(const QByteArray& tag) const;
    void FetchAnswered(const Response& response);
    // header: the fields the row was built from, for a row fetched in this pass.
    void ListRow(int n, MailRow row, QByteArrayView header = {});
    void Fetched(const Response& response);
    // Lists the rows in order as far as their headers have come; a message whose header did not
    // come in its batch, once that has completed, is gone.
    void ListFetchedRows();
    // A job instead of the listing (ImapSessionJob.cpp).
    void BeginJob();
    static QByteArray JobUidSet(const QList<quint32>& uids);
    void JobOpened(const Response& response);
    void JobUntagged(const Response& response);
    void JobFetchAnswered(const Response& response);
    void JobSearchAnswered(const Response& response);
    void JobListAnswered(const Response& response);
    void JobMarkDeleted();
    void JobMarkedDeleted(const Response& response);
    void JobExpunged(const Response& response);
    void JobUnmarked(const Response& response);
    void JobStored(const Response& response);
    // Idling between passes (ImapSessionIdle.cpp).
    bool CanIdle() const;
    void EnterIdle();
    void StartIdle();
    void IdleConfirmed();
    void ChangeSeen();
    void SendDone();
    void IdleAnswered(const Response& response);
    void BeginKeptPass();
    void Drop();
    // The end.
    void EndConversation();
    void Logout();
    void LogoutAnswered(const Response& response);

    // Waiting for responses.
    void Ask(const QByteArray& command, Step then, Stage stage);
    void SendPieces(const QByteArrayList& pieces, bool waitForContinuation);
    void Await(Step then, Stage stage);
    void DataArrived();
    void DeliverResponses();
    void Untagged(const Response& response);
    void NoteCode(const Response& response);
    void SocketFailed(int number, const QString& description);
    void PeerClosed();
    void TimedOut();
    void WaitFailed();

    // Failures.
    void LoginFailure(const QString& shown, const QString& advice = {});
    void FetchFailure(const QString& shown, const QString& advice = {});
    static QString Advice(const QByteArray& code);

public:
    // A server's line as the log shows it: UTF-8 when it is, else code page 932, cut at 512
    // characters.
    static QString LineShown(QByteArrayView line);

private:
    void StartTlsRefused(const QString& shown);
    bool IsSendable();
    void Fail(SessionOutcome::Kind kind, const QString& headline, const QString& shown);
    void Finish();

    Account m_account;
    MailboxHeaders& m_known;
    const SettingsAccess& m_settings;
    SessionOptions m_options;
    TextSocket* m_socket;
    QTimer* m_timOut;
    QTimer* m_timRenew; // ends an IDLE to begin the next before a NAT box forgets the connection
    ImapReader m_reader;
    ConnectionSecurity::Mode m_security = ConnectionSecurity::Mode::None;
    quint16 m_port = 143;
    QString m_password;
    // The sign-in: the mechanisms still to try (the one being tried first), the SASL exchange
    // under way, and the access token of an account that signs in with one.
    QList<Sasl::Mechanism> m_mechanisms;
    std::unique_ptr<Sasl::Exchange> m_exchange;
    QString m_token;
    bool m_tokenRetried = false;

    int m_tags = 0;
    QByteArray m_tag; // of the command whose completion is awaited
    Step m_then = nullptr;
    Stage m_stage = Stage::Login;
    bool m_greeted = false;
    bool m_waitingForTls = false;
    std::deque<QByteArray> m_pieces; // of a command, each sent on a continuation request
    bool m_quitting = false;         // LOGOUT is near: a BYE and a close are expected
    bool m_finished = false;
    bool m_stopped = false;
    bool m_passEnded = false; // Finished has been told; the connection is kept
    bool m_idling = false;
    bool m_doneSent = false;   // for the IDLE under way
    bool m_changed = false;    // the server told of a change during it
    bool m_passWanted = false; // a pass waits for the IDLE to end
    // News of the folder once its search has gone out may be too late for this pass: the
    // session runs the next at once instead of idling.
    bool m_lateNews = false;

    // What the server has told.
    QSet<QByteArray> m_capabilities; // in capitals
    bool m_capabilitiesKnown = false;
    bool m_preauthenticated = false;
    quint32 m_uidValidity = 0; // 0: the server gave none, and no UID is kept past the pass
    QList<quint32> m_unseen;   // UIDs, oldest first

    // The header fetch: batches of messages, by their place in the list, each asked for with
    // one UID FETCH; several are asked for ahead of their completions.
    struct Header
    {
        std::optional<quint64> size;
        QByteArray bytes;
    };
    struct Batch
    {
        QByteArray tag;
        int end = 0;           // the message after the batch
        qsizetype bytes = 0;   // of its command line
        bool complete = false; // its tagged OK has come
    };
    int m_count = 0; // messages to list
    int m_next = 1;  // the next message to list
    int m_ahead = 1; // the next message to ask for
    bool m_fetchBegun = false;
    std::deque<Batch> m_batches;      // asked for and not yet listed, oldest first
    int m_owed = 0;                   // of them, those not yet complete
    qsizetype m_batchBytes = 0;       // the command lines of m_batches
    QHash<quint32, Header> m_fetched; // headers come ahead of their turn in the list, by UID
    qsizetype m_fetchedBytes = 0;

    // The job, when the conversation does one.
    std::unique_ptr<MailJob> m_job;
    QList<quint32> m_jobUids; // asked for, then those found
    QSet<quint32> m_jobFound;
    QByteArray m_jobTrash; // the folder with the \Trash special use, as the server names it
    Response m_jobRefusal; // of the expunge, told once the flags are back as they were
};
