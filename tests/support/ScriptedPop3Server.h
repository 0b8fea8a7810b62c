#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QTcpServer>

#include <memory>
#include <vector>

// A POP3 server on 127.0.0.1 that plays one script per connection, so that a test reads as a
// transcript:
//
//     server.Script().Send("+OK hello\r\n").Expect("USER alice\r\n").Send("+OK\r\n")
//         .Expect("PASS secret\r\n").Send("-ERR denied\r\n").Close();
//
// A client's CAPA as its first line, or its first after a TLS handshake, is answered "-ERR" unless
// the script expects it there: the scripts of a login read as those of a server without CAPA.
// Scripts are taken by connections in the order they were queued. Connections are numbered from
// 1 in the order they were accepted. Everything the client sends is recorded, and every way in
// which the client strays from the script is a line of Failures(), so that a test ends with
// QVERIFY2(server.Failures().isEmpty(), qPrintable(server.Failures().join('\n'))).
class ScriptedPop3Server : public QObject
{
    Q_OBJECT

public:
    class Steps
    {
    public:
        // Writes the bytes. With split offsets they go out as separate pieces, with a pause of
        // pauseMs after each piece, so that a client on the same event loop reads each piece on
        // its own: Send("+OK\r\n.\r\n", {5, 7}) writes "+OK\r\n", ".\r" and "\n".
        Steps& Send(const QByteArray& bytes, const QList<int>& splitAt = {}, int pauseMs = 20);
        // Waits for the next line from the client (up to and including LF) and compares it with
        // the exact bytes. A different line is a failure and closes the connection. The wait
        // lasts as long as the connection does; a client that closes first is a failure too.
        Steps& Expect(const QByteArray& line);
        Steps& Delay(int ms);
        // Lets the test wait until the script has come this far (WaitForMark, MarkReached).
        Steps& Mark(const QString& name);
        // Closes the connection from the server's side; later steps never run.
        Steps& Close();
        // Breaks the connection off with a TCP reset, as a crashed server or a middlebox does.
        Steps& Reset();
        // Never answers again; whatever the client sends is recorded and otherwise ignored.
        Steps& Silent();
        // Writes the chunk again and again for as long as the client stays connected, refilling
        // only when little is left unsent; with intervalMs > 0, one chunk every intervalMs.
        // Whatever the client sends is recorded and otherwise ignored.
        Steps& Stream(const QByteArray& chunk, int intervalMs = 0);
        // Answers the client's QUIT and then keeps the connection open, silent.
        Steps& AnswerQuitKeepOpen(const QByteArray& reply = "+OK bye\r\n");
        // Adds the steps of a piece of transcript that several scripts share.
        Steps& Then(Steps& (*piece)(Steps&)) { return piece(*this); }
        // Starts the server's side of a TLS handshake with this certificate; the steps after it
        // are encrypted, and Received() records what the client sent as it was decrypted.
        // The chain follows the certificate in the handshake; protocol limits what the server
        // speaks.
        Steps& StartTls(const QSslCertificate& certificate, const QSslKey& key,
                        const QList<QSslCertificate>& chain = {},
                        QSsl::SslProtocol protocol = QSsl::SecureProtocols);

    private:
        friend class ScriptedPop3Server;
        enum class Kind { Write, Pause, Expect, Mark, Close, Reset, Silent, Stream, StartTls };
        struct Step
        {
            Kind kind = Kind::Write;
            QByteArray bytes;
            QString name;
            int ms = 0;
            QSslCertificate certificate;
            QSslKey key;
            QList<QSslCertificate> chain;
            QSsl::SslProtocol protocol = QSsl::SecureProtocols;
        };
        Steps& Add(Kind kind, const QByteArray& bytes = {}, const QString& name = {}, int ms = 0);
        std::vector<Step> m_steps;
    };

    explicit ScriptedPop3Server(QObject* parent = nullptr);
    ~ScriptedPop3Server() override;

    // The ephemeral port on 127.0.0.1; 0 when listening failed.
    quint16 Port() const { return m_listener.serverPort(); }

    // Queues a script for the next connection that has none yet. A connection without a script
    // is a failure and is closed at once.
    Steps& Script();

    int ConnectionCount() const { return int(m_connections.size()); }
    bool IsConnected(int connection) const;
    // What the client sent on one connection, or on all of them in the order it arrived.
    QByteArray Received(int connection) const;
    QByteArray Received() const { return m_received; }
    // Each line the client sent on a connection, with how many pieces the script had written by
    // the time the line came whole (a Send without split offsets is one piece): a test sees which
    // commands came before which replies, where Expect reads from what arrived early as well.
    struct Arrival
    {
        QByteArray line;
        int written = 0;
    };
    QList<Arrival> Arrivals(int connection) const;
    // Departures from the scripts, including scripts that no connection took and connections
    // that still wait for an expected line.
    QStringList Failures() const;

    // Wait while the event loop runs, as QTRY_VERIFY does; false when the time ran out.
    bool WaitForDisconnect(int connection = 1, int timeoutMs = 10000);
    bool WaitForMark(const QString& name, int timeoutMs = 10000);
    bool MarkReached(const QString& name) const { return m_marks.contains(name); }

Q_SIGNALS:
    void ClientConnected(int connection);
    void ConnectionClosed(int connection);
    void StepMarked(const QString& name);

private:
    struct Connection;
    void Accept();
    void Run(Connection& c);
    void OnReadyRead(Connection& c);
    void OnDisconnected(Connection& c);
    void StartStream(Connection& c, const QByteArray& chunk, int intervalMs);
    void Fail(const Connection& c, const QString& what);

    // Accepts every connection as a QSslSocket, so that a script can start TLS on it.
    class Listener : public QTcpServer
    {
    protected:
        void incomingConnection(qintptr descriptor) override;
    };

    Listener m_listener;
    std::vector<std::unique_ptr<Steps>> m_scripts;
    std::vector<std::unique_ptr<Connection>> m_connections;
    QByteArray m_received;
    QStringList m_failures;
    QStringList m_marks;
};
