/*
 * Plays queued scripts to clients as an event-driven state machine, one script per connection.
 * Steps only builds a list; Run() walks it until a step has to wait, and is entered again by a
 * pause's timer or by new client data. Received bytes are recorded first and then, unless the
 * connection ignores them, become the input that Expect steps consume. Departures from a script
 * are collected as text for Failures() and never stop the test by themselves. It all needs a
 * running event loop.
 */
#include "support/ScriptedPop3Server.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <sys/socket.h>

#include <utility>

namespace {

// A stream refills when less than this is waiting to be written, so a client that stops reading
// costs the server no more memory than this.
constexpr qint64 StreamLowWater = 64 * 1024;

const QByteArray DefaultCapaReply = "-ERR unknown command\r\n";

QString Printable(const QByteArray& bytes)
{
    QString out = QStringLiteral("\"");
    for (char ch : bytes) {
        // As uchar the byte 0xe9 is 233 and prints as \xe9; as a signed char it would be negative.
        const auto byte = uchar(ch);
        if (ch == '\r')
            out += QStringLiteral("\\r");
        else if (ch == '\n')
            out += QStringLiteral("\\n");
        else if (ch == '"' || ch == '\\')
            out += QStringLiteral("\\") + QLatin1Char(ch);
        else if (byte < 0x20 || byte >= 0x7f)
            out += QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
        else
            out += QLatin1Char(ch);
    }
    return out + QLatin1Char('"');
}

} // namespace

// The state of one accepted client. Signal handlers keep references to it, so it lives on the
// heap, where growth of m_connections does not move it. The script stays null when none was
// queued.
struct ScriptedPop3Server::Connection
{
    int number = 0;
    QTcpSocket* socket = nullptr;
    const Steps* script = nullptr;
    size_t next = 0;       // the step to run next
    bool pausing = false;  // a Pause step's timer runs
    bool ignoring = false; // Silent or Stream: the client's data is only recorded
    bool finished = false; // closed by the script or after a failure; later steps never run
    bool open = true;
    bool capaUnasked = true; // no line taken yet since the connection or its TLS began
    QByteArray input;        // received and not yet taken by an Expect
    QByteArray received;
    QByteArray streamBlock; // a Stream chunk repeated to a few kilobytes
    int written = 0;        // Write steps run
    QList<Arrival> arrivals;
    QByteArray arriving; // the part of a line that has come so far
};

ScriptedPop3Server::Steps& ScriptedPop3Server::Steps::Add(Kind kind, const QByteArray& bytes,
                                                          const QString& name, int ms)
{
    Step step;
    step.kind = kind;
    step.bytes = bytes;
    step.name = name;
    step.ms = ms;
    m_steps.push_back(std::move(step));
    return *this;
}

ScriptedPop3Server::Steps& ScriptedPop3Server::Steps::Send(const QByteArray& bytes,
                                                           const QList<int>& splitAt, int pauseMs)
{
    // Offsets must rise and lie strictly inside the bytes, so that no piece is empty. Offsets {5,
    // 7} on 8 bytes give pieces of 5, 2 and 1 with two pauses between them: five steps, and the
    // step numbers in failure messages count them all.
    qsizetype from = 0;
    for (int at : splitAt) {
        Q_ASSERT(at > from && at < bytes.size());
        Add(Kind::Write, bytes.mid(from, at - from));
        Add(Kind::Pause, {}, {}, pauseMs);
        from = at;
    }
    return Add(Kind::Write, bytes.mid(from));
}

ScriptedPop3Server::Steps& ScriptedPop3Server::Steps::Expect(const QByteArray& line)
{
    return Add(Kind::Expect, line);
}

ScriptedPop3Server::Steps& ScriptedPop3Server::Steps::Delay(int ms)
{
    return Add(Kind::Pause, {}, {}, ms);
}

ScriptedPop3Server::Steps& ScriptedPop3Server::Steps::Mark(const QString& name)
{
    return Add(Kind::Mark, {}, name);
}

ScriptedPop3Server::Steps& ScriptedPop3Server::Steps::Close() { return Add(Kind::Close); }

ScriptedPop3Server::Steps& ScriptedPop3Server::Steps::Reset() { return Add(Kind::Reset); }

ScriptedPop3Server::Steps& ScriptedPop3Server::Steps::Silent() { return Add(Kind::Silent); }

ScriptedPop3Server::Steps& ScriptedPop3Server::Steps::Stream(const QByteArray& chunk,
                                                             int intervalMs)
{
    // StartStream() repeats the chunk until a block is large enough, which an empty chunk would
    // never reach.
    Q_ASSERT(!chunk.isEmpty());
    return Add(Kind::Stream, chunk, {}, intervalMs);
}

ScriptedPop3Server::Steps& ScriptedPop3Server::Steps::AnswerQuitKeepOpen(const QByteArray& reply)
{
    return Expect("QUIT\r\n").Send(reply).Silent();
}

ScriptedPop3Server::Steps& ScriptedPop3Server::Steps::StartTls(const QSslCertificate& certificate,
                                                               const QSslKey& key,
                                                               const QList<QSslCertificate>& chain,
                                                               QSsl::SslProtocol protocol)
{
    // Add() takes no TLS values, so they are filled into the step it has just appended.
    Add(Kind::StartTls);
    m_steps.back().certificate = certificate;
    m_steps.back().key = key;
    m_steps.back().chain = chain;
    m_steps.back().protocol = protocol;
    return *this;
}

void ScriptedPop3Server::Listener::incomingConnection(qintptr descriptor)
{
    auto* socket = new QSslSocket(this);
    // Only a socket that took over the descriptor is queued for nextPendingConnection(); otherwise
    // no connection is counted and no script used up.
    if (socket->setSocketDescriptor(descriptor))
        addPendingConnection(socket);
    else
        delete socket;
}

ScriptedPop3Server::ScriptedPop3Server(QObject* parent) : QObject(parent)
{
    connect(&m_listener, &QTcpServer::newConnection, this, &ScriptedPop3Server::Accept);
    if (!m_listener.listen(QHostAddress::LocalHost, 0))
        m_failures << QStringLiteral("cannot listen on 127.0.0.1: ") + m_listener.errorString();
}

ScriptedPop3Server::~ScriptedPop3Server()
{
    // The sockets belong to m_listener, which is destroyed after m_connections, so they are
    // deleted here while the state their handlers refer to still exists. Disconnecting the signals
    // first keeps abort() from calling OnDisconnected().
    for (auto& c : m_connections) {
        c->socket->disconnect();
        c->socket->abort();
        delete c->socket;
    }
}

ScriptedPop3Server::Steps& ScriptedPop3Server::Script()
{
    // Each script has its own allocation, so the reference returned stays valid when more are
    // queued.
    m_scripts.push_back(std::make_unique<Steps>());
    return *m_scripts.back();
}

bool ScriptedPop3Server::IsConnected(int connection) const
{
    return connection >= 1 && connection <= ConnectionCount() &&
           m_connections[connection - 1]->open;
}

QByteArray ScriptedPop3Server::Received(int connection) const
{
    if (connection < 1 || connection > ConnectionCount())
        return {};
    return m_connections[connection - 1]->received;
}

QStringList ScriptedPop3Server::Failures() const
{
    // Works on a copy, so that calling this twice does not list the unfinished business twice.
    QStringList failures = m_failures;
    // Script and connection match by position: with three scripts and one connection, scripts 2
    // and 3 are reported.
    for (size_t i = m_connections.size(); i < m_scripts.size(); ++i)
        failures << QStringLiteral("script %1 was queued but no connection took it").arg(i + 1);
    for (const auto& c : m_connections) {
        if (c->open && !c->finished && c->script && c->next < c->script->m_steps.size() &&
            c->script->m_steps[c->next].kind == Steps::Kind::Expect) {
            failures << QStringLiteral("connection %1 still waits at step %2 for %3")
                            .arg(c->number)
                            .arg(c->next + 1)
                            .arg(Printable(c->script->m_steps[c->next].bytes));
        }
    }
    return failures;
}

bool ScriptedPop3Server::WaitForDisconnect(int connection, int timeoutMs)
{
    // IsConnected() is also false for a connection that has not come yet, hence the check of the
    // count.
    return QTest::qWaitFor(
        [&] { return connection <= ConnectionCount() && !IsConnected(connection); }, timeoutMs);
}

bool ScriptedPop3Server::WaitForMark(const QString& name, int timeoutMs)
{
    return QTest::qWaitFor([&] { return MarkReached(name); }, timeoutMs);
}

void ScriptedPop3Server::Accept()
{
    // Several clients may be waiting when the signal comes, so all are taken.
    while (QTcpSocket* socket = m_listener.nextPendingConnection()) {
        auto owned = std::make_unique<Connection>();
        Connection& c = *owned;
        c.number = ConnectionCount() + 1;
        c.socket = socket;
        // Stored before the signal below, so that its slots already find the connection by number.
        m_connections.push_back(std::move(owned));
        // Pieces must leave at once, each in its own segment, for split sends to arrive split.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::readyRead, this, [this, &c] { OnReadyRead(c); });
        connect(socket, &QTcpSocket::disconnected, this, [this, &c] { OnDisconnected(c); });
        Q_EMIT ClientConnected(c.number);
        // Checked after ClientConnected, so a directly connected slot can still queue the script.
        if (size_t(c.number) > m_scripts.size()) {
            Fail(c, QStringLiteral("no script was queued for it"));
            c.finished = true;
            socket->disconnectFromHost();
            continue;
        }
        c.script = m_scripts[c.number - 1].get();
        Run(c);
    }
}

void ScriptedPop3Server::Run(Connection& c)
{
    const auto& steps = c.script->m_steps;
    while (c.open && !c.finished && !c.pausing && !c.ignoring && c.next < steps.size()) {
        const Steps::Step& step = steps[c.next];
        switch (step.kind) {
        case Steps::Kind::Write:
            c.socket->write(step.bytes);
            // Sends the piece now, so that it does not wait in the buffer and join the next one.
            c.socket->flush();
            ++c.written;
            ++c.next;
            break;
        case Steps::Kind::Pause:
            // The step counts as done before the timer starts, so the timer's Run() goes on with
            // the one after it. Until then `pausing` holds the script still, and client data
            // gathers in the input.
            ++c.next;
            c.pausing = true;
            QTimer::singleShot(step.ms, c.socket, [this, &c] {
                c.pausing = false;
                Run(c);
            });
            return;
        case Steps::Kind::Expect: {
            // Without a line feed the step stays current and OnReadyRead() tries again. What
            // follows the line stays in the input, so "USER a\r\nPASS b\r\n" arriving at once
            // serves two Expect steps.
            const qsizetype end = c.input.indexOf('\n');
            if (end < 0)
                return;
            const QByteArray line = c.input.left(end + 1);
            c.input.remove(0, end + 1);
            // The first line clears the flag whatever it says, so a later CAPA is compared like
            // any other line.
            const bool capaFirst = std::exchange(c.capaUnasked, false);
            if (capaFirst && line == "CAPA\r\n" && line != step.bytes) {
                // The client asks what the server offers before it logs in; a script that does
                // not say is a server from before CAPA.
                c.socket->write(DefaultCapaReply);
                c.socket->flush();
                // The step is not advanced: the same Expect now judges the line after CAPA.
                break;
            }
            if (line != step.bytes) {
                // Both texts go in with one arg() call, so a %1 or %2 in the client's line is not
                // taken for a placeholder.
                Fail(c, QStringLiteral("step %1 expected %2, got %3")
                            .arg(c.next + 1)
                            .arg(Printable(step.bytes), Printable(line)));
                // Set before disconnecting, so that OnDisconnected() does not add a second failure
                // for the same step.
                c.finished = true;
                c.socket->disconnectFromHost();
                return;
            }
            ++c.next;
            break;
        }
        case Steps::Kind::Mark:
            // Advanced before the signal, so that a slot leading back into Run() does not play the
            // mark again.
            ++c.next;
            m_marks << step.name;
            Q_EMIT StepMarked(step.name);
            break;
        case Steps::Kind::Close:
            ++c.next;
            c.finished = true;
            c.socket->disconnectFromHost();
            return;
        case Steps::Kind::Reset: {
            ++c.next;
            c.finished = true;
            // Lingering for no time makes the close a reset.
            const linger off{1, 0};
            ::setsockopt(int(c.socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &off,
                         sizeof off);
            c.socket->abort();
            return;
        }
        case Steps::Kind::Silent:
            ++c.next;
            // Nothing resets this flag, so the script ends here, and the client may close without
            // a failure.
            c.ignoring = true;
            c.input.clear();
            return;
        case Steps::Kind::Stream:
            ++c.next;
            c.ignoring = true;
            c.input.clear();
            StartStream(c, step.bytes, step.ms);
            return;
        case Steps::Kind::StartTls: {
            ++c.next;
            // The cast holds because Listener creates every socket as a QSslSocket.
            auto* ssl = static_cast<QSslSocket*>(c.socket);
            ssl->setLocalCertificateChain(QList<QSslCertificate>{step.certificate} + step.chain);
            ssl->setProtocol(step.protocol);
            ssl->setPrivateKey(step.key);
            ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
            // What the client sent in the clear before the handshake is not part of it.
            c.input.clear();
            // A client may ask for capabilities afresh once the connection is encrypted.
            c.capaUnasked = true;
            // This only begins the handshake. The loop goes on, and the socket holds later writes
            // until the connection is encrypted.
            ssl->startServerEncryption();
            break;
        }
        }
    }
    // Bytes left over count only when every step has been played; before that they wait for an
    // Expect to come.
    if (c.open && !c.finished && !c.ignoring && c.next == steps.size() && !c.input.isEmpty()) {
        Fail(c, QStringLiteral("the client sent %1 after the end of the script")
                    .arg(Printable(c.input)));
        // Cleared so that the next Run() does not report the same bytes again.
        c.input.clear();
    }
}

void ScriptedPop3Server::OnReadyRead(Connection& c)
{
    const QByteArray data = c.socket->readAll();
    c.received += data;
    m_received += data;
    c.arriving += data;
    // TCP may cut or join lines anywhere. "US" followed by "ER a\r\nPA" records the line "USER
    // a\r\n" and keeps "PA" for later.
    for (qsizetype end; (end = c.arriving.indexOf('\n')) >= 0;) {
        // Noted before Run(), so the replies this line sets off are not in its count.
        c.arrivals.append({c.arriving.first(end + 1), c.written});
        c.arriving.remove(0, end + 1);
    }
    if (c.finished || c.ignoring || !c.script)
        return;
    c.input += data;
    Run(c);
}

QList<ScriptedPop3Server::Arrival> ScriptedPop3Server::Arrivals(int connection) const
{
    for (const auto& c : m_connections)
        if (c->number == connection)
            return c->arrivals;
    return {};
}

void ScriptedPop3Server::OnDisconnected(Connection& c)
{
    // Ends the loops of Run() and of a stream, and lets WaitForDisconnect() succeed.
    c.open = false;
    if (!c.finished && !c.ignoring && c.script) {
        const auto& steps = c.script->m_steps;
        // A client may leave when only steps other than Expect remain. Otherwise the first Expect
        // left is reported, and the ones after it would add nothing.
        for (size_t i = c.next; i < steps.size(); ++i) {
            if (steps[i].kind != Steps::Kind::Expect)
                continue;
            Fail(c, QStringLiteral("closed by the client while step %1 expected %2 (unread: %3)")
                        .arg(i + 1)
                        .arg(Printable(steps[i].bytes), Printable(c.input)));
            break;
        }
    }
    Q_EMIT ConnectionClosed(c.number);
}

void ScriptedPop3Server::StartStream(Connection& c, const QByteArray& chunk, int intervalMs)
{
    if (intervalMs > 0) {
        // A child of the socket, so the timer goes when the socket does.
        auto* timer = new QTimer(c.socket);
        connect(timer, &QTimer::timeout, c.socket, [&c, chunk, timer] {
            if (c.open)
                c.socket->write(chunk);
            else
                timer->stop();
        });
        // The first chunk leaves at once, not after the first interval.
        c.socket->write(chunk);
        timer->start(intervalMs);
        return;
    }
    // Writing whole blocks keeps the number of write calls low for tiny chunks.
    while (c.streamBlock.size() < 4096)
        c.streamBlock += chunk;
    // A 10-byte chunk has become a block of 4100 bytes here. Blocks are added until at least
    // StreamLowWater bytes wait, and each bytesWritten signal tops the buffer up again.
    auto refill = [&c] {
        while (c.open && c.socket->bytesToWrite() < StreamLowWater)
            c.socket->write(c.streamBlock);
    };
    connect(c.socket, &QTcpSocket::bytesWritten, c.socket, refill);
    // bytesWritten comes only after a write, so the first fill has to be made by hand.
    refill();
}

void ScriptedPop3Server::Fail(const Connection& c, const QString& what)
{
    // The text goes in last, so percent signs in it are not replaced. Closing the connection is
    // left to the caller.
    m_failures << QStringLiteral("connection %1: %2").arg(c.number).arg(what);
}
