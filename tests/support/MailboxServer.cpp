/*
 * Serves mailboxes over POP3 on the loopback address. A Listener accepts connections and makes a
 * Session for each, which cuts its input into lines, answers them in order and works on a copy of
 * the mailbox taken at login. What the sessions share with the test's thread lives in Shared,
 * where the mutex covers the users and the command log and the rest is atomic. When the server has
 * a thread of its own, the listener and its sockets live there, and starting and shutting down are
 * passed to it by blocking calls.
 */
#include "support/MailboxServer.h"

#include <QCryptographicHash>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>

namespace {

struct Message
{
    QByteArray raw;
    qsizetype bodyStart = 0; // just after the empty line that ends the header
};

struct User
{
    QByteArray password;
    QList<Message> messages;
};

// Finds where the body begins. In "A: b\r\n\r\nhi" the empty line is found at 4, so the body
// starts at 8, the "h". A message that opens with an empty line has no header and its body starts
// at 2; one without an empty line is all header.
Message Prepare(const QByteArray& raw)
{
    qsizetype bodyStart = raw.size();
    if (raw.startsWith("\r\n"))
        bodyStart = 2;
    else if (const qsizetype blank = raw.indexOf("\r\n\r\n"); blank >= 0)
        bodyStart = blank + 4;
    return {raw, bodyStart};
}

// Appends the text with every line that starts with "." dot-stuffed; a last line without a
// line end gets one, so the terminator always stands on a line of its own.
void AppendStuffed(QByteArray& out, QByteArrayView text)
{
    // pos stands at the start of a line on each turn. The text ".a\nb" comes out as "..a\nb\r\n";
    // without the second dot, a line holding a single one would end the reply early for the
    // client.
    qsizetype pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '.')
            out += '.';
        const qsizetype lf = text.indexOf('\n', pos);
        if (lf < 0) {
            out += text.sliced(pos);
            out += "\r\n";
            return;
        }
        out += text.sliced(pos, lf + 1 - pos);
        pos = lf + 1;
    }
}

QByteArray Octets(const Message& m) { return QByteArray::number(m.raw.size()) + " octets\r\n"; }

} // namespace

struct MailboxServer::Shared
{
    QMutex mutex;
    QHash<QByteArray, User> users;
    // Every line received, in order of arrival over all sessions, including those refused and
    // those with passwords.
    QByteArrayList commands;
    // Connections accepted so far; it does not go down when a client leaves.
    std::atomic<int> connections{0};
    std::atomic<bool> split{false};
    // While this is false, UIDL gets the answer for an unknown command, as from a server without
    // it.
    std::atomic<bool> uniqueIds{false};
    std::atomic<int> delayMs{0};
};

// One client's conversation. A child of its socket, so it goes when the socket goes.
class MailboxServer::Session : public QObject
{
public:
    Session(QTcpSocket* socket, Shared& shared);

private:
    void ProcessInput();
    void Handle(const QByteArray& line);
    void HandleTransaction(const QByteArray& command, const QList<QByteArray>& args);
    // The message the argument numbers, or null after answering -ERR.
    const Message* Find(const QByteArray& arg);
    void Reply(const QByteArray& status, const QByteArray& rest = {}, bool close = false);
    void Write(const QByteArray& status, const QByteArray& rest, bool close);

    QTcpSocket* m_socket;
    Shared& m_shared;
    QByteArray m_input;
    QByteArray m_user;
    bool m_loggedIn = false;
    bool m_busy = false; // a delayed reply has not been written yet
    bool m_closing = false;
    // Copied at login and not changed after, so a later SetUser() does not reach this session and
    // the pointers from Find() stay valid.
    QList<Message> m_drop;
    qint64 m_dropSize = 0;
};

MailboxServer::Session::Session(QTcpSocket* socket, Shared& shared)
    : QObject(socket), m_socket(socket), m_shared(shared)
{
    // TCP keeps no line boundaries: a read may bring half a command or several, so the bytes
    // gather in m_input.
    connect(socket, &QTcpSocket::readyRead, this, [this] {
        m_input += m_socket->readAll();
        ProcessInput();
    });
    // Deletion is deferred because the signal can come while a method of the session, which is the
    // socket's child, is still running.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // The greeting takes the same path as other replies, so a set delay holds it back too, along
    // with any command sent before it.
    Reply("+OK POP3 server ready\r\n");
}

void MailboxServer::Session::ProcessInput()
{
    qsizetype pos = 0;
    // A line that arrives while a reply is delayed stays in the buffer, which keeps the replies in
    // the order of the commands. Nothing is handled after QUIT has been answered.
    while (!m_busy && !m_closing) {
        const qsizetype lf = m_input.indexOf('\n', pos);
        if (lf < 0)
            break;
        qsizetype end = lf;
        // "NOOP\r\n" and "NOOP\n" both give "NOOP".
        if (end > pos && m_input[end - 1] == '\r')
            --end;
        const QByteArray line = m_input.mid(pos, end - pos);
        pos = lf + 1;
        Handle(line);
    }
    // Consumed lines go in one step, not one at a time, so a burst of commands stays linear.
    m_input.remove(0, pos);
}

void MailboxServer::Session::Handle(const QByteArray& line)
{
    {
        // The lock covers the append alone. PASS takes the same mutex further down, and QMutex is
        // not recursive, so holding on to it would deadlock.
        QMutexLocker lock(&m_shared.mutex);
        m_shared.commands << line;
    }
    QList<QByteArray> args = line.split(' ');
    // Repeated spaces leave empty parts; without them "LIST  1" reads the same as "LIST 1". An
    // empty line gives an empty command, which is answered with -ERR.
    args.removeAll(QByteArray());
    const QByteArray command = args.isEmpty() ? QByteArray() : args.takeFirst().toUpper();

    if (command == "QUIT") {
        Reply("+OK bye\r\n", {}, true);
    } else if (command == "NOOP" && m_loggedIn) {
        Reply("+OK\r\n");
    } else if (m_loggedIn) {
        HandleTransaction(command, args);
    } else if (command == "USER" && args.size() == 1) {
        // The name is taken unchecked. Whether it exists is decided at PASS, which answers the
        // same for an unknown user as for a wrong password.
        m_user = args[0];
        Reply("+OK\r\n");
    } else if (command == "PASS" && !m_user.isEmpty()) {
        // The password is the rest of the line, spaces included.
        const QByteArray password = line.mid(line.indexOf(' ') + 1);
        QMutexLocker lock(&m_shared.mutex);
        const auto user = m_shared.users.constFind(m_user);
        if (user == m_shared.users.cend() || user->password != password) {
            // Released before replying, so that no socket work runs under the lock. With the name
            // cleared, the client has to send USER again.
            lock.unlock();
            m_user.clear();
            Reply("-ERR invalid user name or password\r\n");
            return;
        }
        // The iterator points into the shared table, which SetUser() may change, so the messages
        // are copied before the lock is released.
        m_drop = user->messages;
        lock.unlock();
        for (const Message& m : std::as_const(m_drop))
            m_dropSize += m.raw.size();
        m_loggedIn = true;
        Reply("+OK logged in\r\n");
    } else {
        Reply("-ERR not logged in\r\n");
    }
}

void MailboxServer::Session::HandleTransaction(const QByteArray& command,
                                               const QList<QByteArray>& args)
{
    if (command == "STAT" && args.isEmpty()) {
        // Two messages of 100 and 50 bytes give "+OK 2 150". Sizes are those of the raw message,
        // without the dots added in transfer.
        Reply("+OK " + QByteArray::number(m_drop.size()) + ' ' + QByteArray::number(m_dropSize) +
              "\r\n");
    } else if (command == "LIST" && args.isEmpty()) {
        QByteArray rest;
        for (qsizetype i = 0; i < m_drop.size(); ++i)
            rest +=
                QByteArray::number(i + 1) + ' ' + QByteArray::number(m_drop[i].raw.size()) + "\r\n";
        rest += ".\r\n";
        Reply("+OK " + QByteArray::number(m_drop.size()) + " messages\r\n", rest);
    } else if (command == "LIST" && args.size() == 1) {
        // For a bad number Find() has already sent the error, so there is nothing left to answer.
        if (const Message* m = Find(args[0]))
            Reply("+OK " + args[0] + ' ' + QByteArray::number(m->raw.size()) + "\r\n");
    } else if (command == "UIDL" && args.isEmpty() && m_shared.uniqueIds) {
        // A message's id is a digest of its bytes: the same message has the same id in every
        // session, as RFC 1939 asks.
        QByteArray rest;
        for (qsizetype i = 0; i < m_drop.size(); ++i)
            rest += QByteArray::number(i + 1) + ' ' +
                    QCryptographicHash::hash(m_drop[i].raw, QCryptographicHash::Sha1).toHex() +
                    "\r\n";
        rest += ".\r\n";
        Reply("+OK\r\n", rest);
    } else if (command == "TOP" && args.size() == 2) {
        bool ok = false;
        const int lines = args[1].toInt(&ok);
        if (!ok || lines < 0) {
            Reply("-ERR bad line count\r\n");
            return;
        }
        const Message* m = Find(args[0]);
        if (!m)
            return;
        // Starting at the body means that the header and its empty line are sent even for a count
        // of 0. For "A: b\r\n\r\nx\r\ny\r\n" and one line, end moves from 8 to 11, just past "x".
        // A count beyond the last line stops at the end of the message.
        qsizetype end = m->bodyStart;
        for (int i = 0; i < lines && end < m->raw.size(); ++i) {
            const qsizetype lf = m->raw.indexOf('\n', end);
            end = lf < 0 ? m->raw.size() : lf + 1;
        }
        QByteArray rest;
        // The spare bytes are for the terminator and a few added dots; with more, the array grows.
        rest.reserve(end + 64);
        AppendStuffed(rest, QByteArrayView(m->raw).first(end));
        rest += ".\r\n";
        Reply("+OK " + Octets(*m), rest);
    } else if (command == "RETR" && args.size() == 1) {
        const Message* m = Find(args[0]);
        if (!m)
            return;
        QByteArray rest;
        rest.reserve(m->raw.size() + 64);
        AppendStuffed(rest, m->raw);
        rest += ".\r\n";
        Reply("+OK " + Octets(*m), rest);
    } else if (command == "RSET" && args.isEmpty()) {
        // No command here deletes a message, so there is nothing to undo.
        Reply("+OK\r\n");
    } else {
        Reply("-ERR unknown command\r\n");
    }
}

// Messages are numbered from 1: in a drop of three, "3" gives element 2, while "0", "4" and "x"
// are refused. The caller must not reply again after a null.
const Message* MailboxServer::Session::Find(const QByteArray& arg)
{
    bool ok = false;
    const int number = arg.toInt(&ok);
    if (!ok || number < 1 || number > m_drop.size()) {
        Reply("-ERR no such message\r\n");
        return nullptr;
    }
    return &m_drop[number - 1];
}

void MailboxServer::Session::Reply(const QByteArray& status, const QByteArray& rest, bool close)
{
    // Read once for each reply, so a changed delay counts from the next one on.
    const int delay = m_shared.delayMs;
    if (delay <= 0) {
        Write(status, rest, close);
        return;
    }
    m_busy = true;
    // The texts are captured by value, since the caller's are gone when the timer fires. With the
    // session as its context, the timer is dropped if the session goes first.
    QTimer::singleShot(delay, this, [this, status, rest, close] {
        m_busy = false;
        Write(status, rest, close);
        // Takes up the lines that came in during the delay; no further readyRead may come to do
        // it.
        ProcessInput();
    });
}

void MailboxServer::Session::Write(const QByteArray& status, const QByteArray& rest, bool close)
{
    m_socket->write(status);
    if (!rest.isEmpty()) {
        // Two separate sends; without the flush both would leave in one.
        if (m_shared.split)
            m_socket->flush();
        m_socket->write(rest);
    }
    if (close) {
        // Stops ProcessInput() from handling lines sent after QUIT. The disconnect still lets the
        // bytes already written go out.
        m_closing = true;
        m_socket->disconnectFromHost();
    }
}

class MailboxServer::Listener : public QObject
{
public:
    explicit Listener(Shared& shared) : m_shared(shared) {}

    quint16 Listen(quint16 port)
    {
        // Made here and not in the constructor, so that the server belongs to the thread that runs
        // Listen(). Port 0 lets the system choose, and serverPort() then tells which it took; a
        // return of 0 means failure.
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the queue is emptied.
            while (QTcpSocket* socket = m_server->nextPendingConnection()) {
                ++m_shared.connections;
                new Session(socket, m_shared);
            }
        });
        if (!m_server->listen(QHostAddress::LocalHost, port)) {
            qWarning("MailboxServer: cannot listen on 127.0.0.1:%u: %s", unsigned(port),
                     qPrintable(m_server->errorString()));
            return 0;
        }
        return m_server->serverPort();
    }

    // Runs on the server's thread; afterwards the listener may be deleted on `home`.
    void Shutdown(QThread* home)
    {
        if (m_server) {
            const auto sockets = m_server->findChildren<QTcpSocket*>();
            for (QTcpSocket* socket : sockets) {
                // With its signals cut first, abort() cannot call into the session that is about
                // to be deleted along with the socket.
                socket->disconnect();
                socket->abort();
                delete socket;
            }
            delete m_server;
            m_server = nullptr;
        }
        // An object can only be moved away by the thread it lives in, which is why this step is
        // not left to the destructor's thread.
        moveToThread(home);
    }

private:
    Shared& m_shared;
    QTcpServer* m_server = nullptr;
};

MailboxServer::MailboxServer(Threading threading, quint16 port)
    : m_shared(std::make_unique<Shared>())
{
    m_listener = new Listener(*m_shared);
    if (threading == Threading::CallerThread) {
        m_port = m_listener->Listen(port);
        return;
    }
    m_thread = std::make_unique<QThread>();
    m_thread->setObjectName(QStringLiteral("MailboxServer"));
    m_listener->moveToThread(m_thread.get());
    m_thread->start();
    // Blocks until the listener is listening, so the port is known when the constructor returns.
    // The same kind of call to the caller's own thread would deadlock, hence the direct call
    // above.
    QMetaObject::invokeMethod(
        m_listener, [this, port] { m_port = m_listener->Listen(port); },
        Qt::BlockingQueuedConnection);
}

MailboxServer::~MailboxServer()
{
    QThread* home = QThread::currentThread();
    if (m_thread) {
        // The sockets have to go while their thread still handles events, so the shutdown comes
        // before quit(). Once the thread has ended, the listener belongs to this one and can be
        // deleted here, ahead of the shared state it refers to.
        QMetaObject::invokeMethod(
            m_listener, [this, home] { m_listener->Shutdown(home); }, Qt::BlockingQueuedConnection);
        m_thread->quit();
        m_thread->wait();
    } else {
        m_listener->Shutdown(home);
    }
    delete m_listener;
}

void MailboxServer::SetUser(const QByteArray& user, const QByteArray& password,
                            const QList<QByteArray>& messages)
{
    // Built before the lock is taken, so sessions wait only for the insertion. An existing user of
    // that name is replaced, for logins from then on.
    User entry{password, {}};
    entry.messages.reserve(messages.size());
    for (const QByteArray& raw : messages)
        entry.messages << Prepare(raw);
    QMutexLocker lock(&m_shared->mutex);
    m_shared->users.insert(user, std::move(entry));
}

void MailboxServer::SetSplitReplies(bool split) { m_shared->split = split; }

void MailboxServer::SetUniqueIds(bool ids) { m_shared->uniqueIds = ids; }

void MailboxServer::SetReplyDelay(int ms) { m_shared->delayMs = ms; }

quint16 MailboxServer::Port() const { return m_port; }

int MailboxServer::ConnectionCount() const { return m_shared->connections; }

QByteArrayList MailboxServer::Commands() const
{
    // The list is copied under the lock, so the caller's copy does not change as more commands
    // arrive.
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->commands;
}
