#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QList>

#include <memory>

class QThread;

// A small, well-behaved POP3 server (RFC 1939) on 127.0.0.1, on an ephemeral port unless a port is
// given, serving several users: USER, PASS, STAT, LIST, TOP, RETR, NOOP, RSET and QUIT; -ERR for
// everything else, for a wrong password and for a message that does not exist. Nothing is ever
// deleted. It listens from construction on.
//
// By default it runs on the caller's event loop. With OwnThread it runs on a thread of its own,
// so that a benchmark that drives a client in this process does not measure the server too.
class MailboxServer
{
public:
    enum class Threading { CallerThread, OwnThread };

    explicit MailboxServer(Threading threading = Threading::CallerThread, quint16 port = 0);
    ~MailboxServer();
    MailboxServer(const MailboxServer&) = delete;
    MailboxServer& operator=(const MailboxServer&) = delete;

    // Adds or replaces a user. Messages are raw, with CR LF line ends. Allowed at any time: a
    // session sees the messages as they were when it logged in, as a locked maildrop would.
    void SetUser(const QByteArray& user, const QByteArray& password,
                 const QList<QByteArray>& messages = {});

    // Writes every multi-line reply in two writes, the status line and then the rest, and
    // leaves Nagle's algorithm on, as some servers do: the rest then waits for the client's
    // delayed acknowledgement of the status line (about 40 ms on Linux).
    void SetSplitReplies(bool split);
    // Answers UIDL, with ids that stay with their messages from one session to the next.
    void SetUniqueIds(bool ids);
    // Holds every reply back by this long.
    void SetReplyDelay(int ms);

    // 0 when listening failed.
    quint16 Port() const;
    int ConnectionCount() const;
    // Every command line received, without its CR LF, in arrival order over all connections.
    QByteArrayList Commands() const;

private:
    struct Shared;
    class Listener;
    class Session;
    std::unique_ptr<Shared> m_shared;
    std::unique_ptr<QThread> m_thread;
    Listener* m_listener = nullptr;
    quint16 m_port = 0;
};
