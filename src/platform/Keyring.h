#pragma once

#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace QKeychain {
class Job;
}

// Secrets in the desktop keyring (a Secret Service such as GNOME Keyring or KeePassXC, or KWallet),
// stored under one service name with a key for each secret.
//
// Every operation waits for the keyring's answer while the program's other events run, as the
// mail check's reply waits do: the window never freezes, and an unlock prompt the keyring opens
// meanwhile is the keyring's own window. A keyring that does not answer within the time limit
// counts as failed; until that late request has ended, further requests fail at once instead of
// queueing behind it.
//
// Without a session bus nothing is attempted: the answer is Unavailable at once, and no bus is
// ever started for the keyring's sake.
class Keyring : public QObject
{
    Q_OBJECT

public:
    enum class Status {
        Ok,
        NotFound,    // the keyring answered and holds nothing under the key
        Refused,     // locked and not unlocked, or access denied
        Unavailable, // no session bus, no keyring service on it, no backend
        Failed,      // any other error, or no answer within the time limit
    };

    struct Answer
    {
        Status status = Status::Failed;
        QString secret; // for a read that succeeded
        QString error;  // the keyring's own words, for the log; never holds a secret
        bool Ok() const { return status == Status::Ok; }
    };

    static constexpr int DefaultTimeoutMs = 60000;

    explicit Keyring(QString service = QStringLiteral("mirobu"), QObject* parent = nullptr);
    ~Keyring() override;

    QString Service() const { return m_service; }
    void SetTimeout(int ms) { m_timeoutMs = ms; }

    Answer Read(const QString& key);
    Answer Write(const QString& key, const QString& secret);
    // Removing a key that holds nothing succeeds; in a locked keyring it is refused. A secret
    // holding a NUL is refused: the keyring would keep only what comes before it.
    Answer Remove(const QString& key);

    // Starts a read and returns at once; `done` hears the answer later, within the time limit
    // (no answer by then is a failure), unless this object has gone by then. Nothing waits.
    void ReadLater(const QString& key, std::function<void(const Answer&)> done);
    // The same for a write and a removal.
    void WriteLater(const QString& key, const QString& secret,
                    std::function<void(const Answer&)> done);
    void RemoveLater(const QString& key, std::function<void(const Answer&)> done);

    // Ends every wait under way at once, as failed: the program is going away and must not wait
    // for an unlock prompt to be answered. Requests made afterwards wait as usual.
    static void AbandonWaits();

    // Whether a session bus can be reached without starting one: an address in the environment,
    // or the bus socket in the runtime folder.
    static bool SessionBusPresent();

private:
    struct Pending;
    enum class Operation { Read, Write, Remove };
    void Start(Operation operation, const QString& key, const QString& secret,
               const std::shared_ptr<Pending>& pending);
    void Later(Operation operation, const QString& key, const QString& secret,
               std::function<void(const Answer&)> done);
    Answer Await(Operation operation, const QString& key, const QString& secret);
    static Answer AnswerOf(QKeychain::Job* job, Operation operation);
    // Whether the Secret Service's default collection says it is locked; false when it cannot
    // be asked or is no Secret Service.
    bool DefaultCollectionLocked();
    // The same, answered from the event loop.
    void AskLocked(std::function<void(bool)> done);
    static QDBusMessage LockedQuery();
    static bool IsLocked(const QDBusMessage& reply);

    QString m_service;
    int m_timeoutMs = DefaultTimeoutMs;
    int m_late = 0;                         // requests whose wait ended before the keyring answered
    static inline unsigned s_abandoned = 0; // how many times waits were abandoned
};
