#include "platform/Keyring.h"

#include "platform/SessionBus.h"

#include <libsecret/secret.h>
#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEvent>
#include <QPointer>
#include <QTimer>

#include <utility>

namespace {

const QString SecretsName = QStringLiteral("org.freedesktop.secrets");

// The Secret Service library keeps one connection to the keyring for the whole process, with
// the session it opened there. A keyring that restarts, or another one that takes its place,
// knows nothing of that session, and every later request would fail ("The session does not
// exist") until the program is started again. Whenever the keyring's owner on the bus changes,
// the library's connection is dropped, and the next request opens a new one.
void WatchKeyringOwner()
{
    static QPointer<QDBusServiceWatcher> watcher;
    if (watcher || !QCoreApplication::instance())
        return;
    const std::optional<QDBusConnection> bus =
        SessionBus::Connect(QStringLiteral("mirobu-keyring"));
    if (!bus)
        return;
    watcher = new QDBusServiceWatcher(SecretsName, *bus, QDBusServiceWatcher::WatchForOwnerChange,
                                      QCoreApplication::instance());
    QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, watcher,
                     [] { secret_service_disconnect(); });
}

} // namespace

struct Keyring::Pending
{
    bool done = false;
    Answer answer;
    std::function<void(const Answer&)> then;
};

Keyring::Keyring(QString service, QObject* parent) : QObject(parent), m_service(std::move(service))
{}

Keyring::~Keyring() = default;

bool Keyring::SessionBusPresent()
{
    // Without an address both D-Bus libraries would auto-launch a bus (dbus-launch); the program
    // marks that case with an address no library can use. Either way the keyring is not asked.
    const QString address = SessionBus::Address();
    return !address.isEmpty() && address != SessionBus::NoBusAddress;
}

void Keyring::AbandonWaits()
{
    ++s_abandoned;
    // Wakes the waits, which sleep until the next event.
    QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::None));
}

Keyring::Answer Keyring::Read(const QString& key) { return Await(Operation::Read, key, {}); }

Keyring::Answer Keyring::Remove(const QString& key)
{
    Answer answer = Await(Operation::Remove, key, {});
    if (answer.status == Status::NotFound)
        answer.status = Status::Ok;
    // A locked collection reports a removal it did not make as done, and a read of what it
    // still holds as nothing there: the secret is known to be gone only where it is unlocked.
    if (answer.Ok() && DefaultCollectionLocked())
        return {Status::Refused, {}, QStringLiteral("the keyring is locked")};
    return answer;
}

bool Keyring::DefaultCollectionLocked()
{
    const std::optional<QDBusConnection> bus =
        SessionBus::Connect(QStringLiteral("mirobu-keyring"));
    if (!bus)
        return false;
    QDBusPendingCallWatcher watcher(bus->asyncCall(LockedQuery(), m_timeoutMs));
    bool done = false;
    connect(&watcher, &QDBusPendingCallWatcher::finished, this, [&done] { done = true; });
    // The same wait as a request's: the program's events run meanwhile.
    const unsigned abandoned = s_abandoned;
    while (!done && !watcher.isFinished() && abandoned == s_abandoned)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    return IsLocked(watcher.reply());
}

QDBusMessage Keyring::LockedQuery()
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        SecretsName, QStringLiteral("/org/freedesktop/secrets/aliases/default"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    return get;
}

bool Keyring::IsLocked(const QDBusMessage& reply)
{
    // A keyring of another kind, or one that cannot say, is taken at its word.
    const QDBusReply<QDBusVariant> locked = reply;
    return locked.isValid() && locked.value().variant().toBool();
}

Keyring::Answer Keyring::Write(const QString& key, const QString& secret)
{
    // The keyring keeps text up to its first NUL: a secret that would come back shorter is not
    // stored at all.
    if (secret.contains(QChar(0)))
        return {Status::Failed, {}, QStringLiteral("a secret holding a NUL cannot be stored")};
    return Await(Operation::Write, key, secret);
}

void Keyring::ReadLater(const QString& key, std::function<void(const Answer&)> done)
{
    Later(Operation::Read, key, {}, std::move(done));
}

void Keyring::WriteLater(const QString& key, const QString& secret,
                         std::function<void(const Answer&)> done)
{
    Later(Operation::Write, key, secret, std::move(done));
}

void Keyring::RemoveLater(const QString& key, std::function<void(const Answer&)> done)
{
    Later(Operation::Remove, key, {},
          [self = QPointer<Keyring>(this), done = std::move(done)](Answer answer) {
              if (answer.status == Status::NotFound)
                  answer.status = Status::Ok;
              if (!answer.Ok() || !self) {
                  done(answer);
                  return;
              }
              // As Remove: a locked collection says it removed what it still holds.
              self->AskLocked([done](bool locked) {
                  done(locked ? Answer{Status::Refused, {}, QStringLiteral("the keyring is locked")}
                              : Answer{Status::Ok, {}, {}});
              });
          });
}

void Keyring::AskLocked(std::function<void(bool)> done)
{
    const std::optional<QDBusConnection> bus =
        SessionBus::Connect(QStringLiteral("mirobu-keyring"));
    if (!bus) {
        QTimer::singleShot(0, this, [done = std::move(done)] { done(false); });
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus->asyncCall(LockedQuery(), m_timeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, done = std::move(done)] {
        watcher->deleteLater();
        done(IsLocked(watcher->reply()));
    });
}

void Keyring::Later(Operation operation, const QString& key, const QString& secret,
                    std::function<void(const Answer&)> done)
{
    auto pending = std::make_shared<Pending>();
    if (!SessionBusPresent() || m_late > 0) {
        pending->answer = SessionBusPresent()
                              ? Answer{Status::Failed,
                                       {},
                                       QStringLiteral("an earlier request is still unanswered")}
                              : Answer{Status::Unavailable, {}, QStringLiteral("no session bus")};
        QTimer::singleShot(0, this, [pending, done = std::move(done)] { done(pending->answer); });
        return;
    }
    // The answer goes out once: the keyring's, or the time limit's when it comes first. A late
    // answer only frees the way for the next request.
    auto limit = std::make_shared<QTimer>();
    limit->setSingleShot(true);
    pending->then = [self = QPointer<Keyring>(this), limit, done](const Answer& answer) {
        if (!limit->isActive()) {
            if (self)
                --self->m_late;
            return;
        }
        limit->stop();
        if (self)
            done(answer);
    };
    connect(limit.get(), &QTimer::timeout, this, [this, done] {
        ++m_late;
        done({Status::Failed, {}, QStringLiteral("no answer from the keyring")});
    });
    limit->start(m_timeoutMs);
    Start(operation, key, secret, pending);
}

void Keyring::Start(Operation operation, const QString& key, const QString& secret,
                    const std::shared_ptr<Pending>& pending)
{
    WatchKeyringOwner();
    QKeychain::Job* job = nullptr;
    switch (operation) {
    case Operation::Read: job = new QKeychain::ReadPasswordJob(m_service); break;
    case Operation::Write: {
        auto* write = new QKeychain::WritePasswordJob(m_service);
        write->setTextData(secret);
        job = write;
        break;
    }
    case Operation::Remove: job = new QKeychain::DeletePasswordJob(m_service); break;
    }
    // The job has no parent: it must outlive a wait that gave up on it, since the keyring's
    // library still holds it, and it deletes itself once it has finished.
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(key);
    connect(job, &QKeychain::Job::finished, this, [pending, operation](QKeychain::Job* finished) {
        pending->answer = AnswerOf(finished, operation);
        pending->done = true;
        if (pending->then)
            pending->then(pending->answer);
    });
    job->start();
}

Keyring::Answer Keyring::Await(Operation operation, const QString& key, const QString& secret)
{
    if (!SessionBusPresent())
        return {Status::Unavailable, {}, QStringLiteral("no session bus")};
    if (m_late > 0)
        return {Status::Failed, {}, QStringLiteral("an earlier request is still unanswered")};

    auto pending = std::make_shared<Pending>();
    Start(operation, key, secret, pending);
    QTimer limit;
    limit.setSingleShot(true);
    bool timedOut = false;
    connect(&limit, &QTimer::timeout, this, [&timedOut] { timedOut = true; });
    limit.start(m_timeoutMs);
    const unsigned abandoned = s_abandoned;
    while (!pending->done && !timedOut && abandoned == s_abandoned)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (pending->done)
        return pending->answer;

    ++m_late;
    pending->then = [self = QPointer<Keyring>(this)](const Answer&) {
        if (self)
            --self->m_late;
    };
    return {Status::Failed,
            {},
            abandoned == s_abandoned ? QStringLiteral("no answer from the keyring")
                                     : QStringLiteral("the wait was abandoned")};
}

Keyring::Answer Keyring::AnswerOf(QKeychain::Job* job, Operation operation)
{
    Answer answer;
    answer.error = job->errorString();
    switch (job->error()) {
    case QKeychain::NoError:
        answer.status = Status::Ok;
        answer.error.clear();
        if (operation == Operation::Read)
            answer.secret = static_cast<QKeychain::ReadPasswordJob*>(job)->textData();
        break;
    case QKeychain::EntryNotFound: answer.status = Status::NotFound; break;
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser: answer.status = Status::Refused; break;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented: answer.status = Status::Unavailable; break;
    case QKeychain::CouldNotDeleteEntry:
    case QKeychain::OtherError: answer.status = Status::Failed; break;
    }
    return answer;
}
