/*
 * Passes TCP data between clients and a target port on loopback, holding it back by half the round
 * trip each way. For each client the listener opens an upstream socket and two Direction objects,
 * which queue what they read with a due time and write it when their timer fires. Sockets and
 * timers live on the relay's thread; the constructor and destructor reach them through blocking
 * calls.
 */
#include "common/DelayRelay.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <deque>

namespace {

using Clock = std::chrono::steady_clock;

// One direction of a connection: what `from` sends reaches `to` a fixed time later.
class Direction : public QObject
{
public:
    Direction(QTcpSocket* from, QTcpSocket* to, std::chrono::microseconds delay, QObject* parent)
        : QObject(parent), m_from(from), m_to(to), m_delay(delay)
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, &Direction::Deliver);
        connect(m_from, &QTcpSocket::readyRead, this, &Direction::Take);
        // Takes what is still unread first and queues the close behind it, so the other side gets
        // the last bytes before the connection ends.
        connect(m_from, &QTcpSocket::disconnected, this, [this] {
            Take();
            m_pieces.push_back({Clock::now() + m_delay, {}, true});
            Schedule();
        });
        connect(m_to, &QTcpSocket::connected, this, &Direction::Deliver);
    }

private:
    struct Piece
    {
        Clock::time_point due;
        QByteArray bytes;
        bool close = false;
    };

    void Take()
    {
        QByteArray bytes = m_from->readAll();
        if (bytes.isEmpty())
            return;
        m_pieces.push_back({Clock::now() + m_delay, std::move(bytes)});
        Schedule();
    }

    // One timer serves the whole queue: the delay is fixed, so pieces fall due in the order they
    // came. A running timer is left alone, as it was set for an earlier piece.
    void Schedule()
    {
        if (m_pieces.empty() || m_timer.isActive())
            return;
        // The cast cuts off fractions, so 999 µs are added to round up: 2.3 ms left gives a 3 ms
        // timer, not one that fires too early.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            m_pieces.front().due - Clock::now() + std::chrono::microseconds(999));
        m_timer.start(int(qMax<qint64>(0, wait.count())));
    }

    void Deliver()
    {
        if (m_to->state() != QAbstractSocket::ConnectedState)
            return; // the upstream connection is still being made: its connected signal comes
        const Clock::time_point now = Clock::now();
        while (!m_pieces.empty() && m_pieces.front().due <= now) {
            Piece piece = std::move(m_pieces.front());
            m_pieces.pop_front();
            if (piece.close) {
                m_to->disconnectFromHost(); // after what is written before it
                return;
            }
            m_to->write(piece.bytes);
        }
        Schedule();
    }

    QTcpSocket* m_from;
    QTcpSocket* m_to;
    std::chrono::microseconds m_delay;
    std::deque<Piece> m_pieces;
    QTimer m_timer;
};

} // namespace

class DelayRelay::Listener : public QObject
{
public:
    Listener(quint16 target, std::chrono::microseconds oneWay) : m_target(target), m_oneWay(oneWay)
    {}

    quint16 Listen()
    {
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* client = m_server->nextPendingConnection()) {
                // Owned by the client socket, as are both directions, so deleting the client frees
                // the whole connection.
                auto* upstream = new QTcpSocket(client);
                // Both ends pass each piece on at once: the delay is the relay's alone.
                client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                new Direction(client, upstream, m_oneWay, client);
                new Direction(upstream, client, m_oneWay, client);
                connect(upstream, &QTcpSocket::connected, upstream, [upstream] {
                    upstream->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                });
                // Either side can close last, so both handlers check the other socket: the client
                // is deleted once both are unconnected.
                connect(upstream, &QTcpSocket::disconnected, client, [client] {
                    if (client->state() == QAbstractSocket::UnconnectedState)
                        client->deleteLater();
                });
                connect(client, &QTcpSocket::disconnected, client, [client, upstream] {
                    if (upstream->state() == QAbstractSocket::UnconnectedState)
                        client->deleteLater();
                });
                upstream->connectToHost(QHostAddress::LocalHost, m_target);
            }
        });
        return m_server->listen(QHostAddress::LocalHost, 0) ? m_server->serverPort() : 0;
    }

    void Shutdown(QThread* home)
    {
        delete m_server; // and every connection with it
        m_server = nullptr;
        // An object can be moved to another thread only from its own, so this happens before the
        // relay's thread ends; the destructor then deletes the listener on the home thread.
        moveToThread(home);
    }

private:
    quint16 m_target;
    std::chrono::microseconds m_oneWay;
    QTcpServer* m_server = nullptr;
};

DelayRelay::DelayRelay(quint16 targetPort, int roundTripMs)
{
    // Microseconds keep an odd round trip exact: 25 ms gives 12500 µs each way.
    m_listener = new Listener(targetPort, std::chrono::microseconds(roundTripMs * 500));
    m_thread = std::make_unique<QThread>();
    m_thread->setObjectName(QStringLiteral("DelayRelay"));
    m_listener->moveToThread(m_thread.get());
    m_thread->start();
    // Blocks until Listen() has run on the relay's thread, so the server belongs to that thread
    // and m_port is set when the constructor returns.
    QMetaObject::invokeMethod(
        m_listener, [this] { m_port = m_listener->Listen(); }, Qt::BlockingQueuedConnection);
}

DelayRelay::~DelayRelay()
{
    QThread* home = QThread::currentThread();
    QMetaObject::invokeMethod(
        m_listener, [this, home] { m_listener->Shutdown(home); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_listener;
}
