/*
 * Polls a loopback port with a fresh TCP connection per attempt until a greeting comes. Each
 * attempt first looks whether the process still runs, then connects and reads up to the first line
 * feed. A failed connection is retried after a short pause, but the first one that succeeds
 * decides the result, even if the server sends nothing.
 */
#include "support/Pop3Greeting.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QTest>

std::optional<QString> WaitForPop3Greeting(const QProcess& server, quint16 port,
                                           const QByteArray& expected, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (server.state() == QProcess::NotRunning)
            return QStringLiteral("%1 ended with exit code %2")
                .arg(server.program())
                .arg(server.exitCode());
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(500)) {
            QByteArray greeting;
            // The greeting may come in pieces. The floor of 1 ms applies once remainingTime() has
            // fallen to 0.
            while (!greeting.contains('\n') &&
                   probe.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
                greeting += probe.readAll();
            if (greeting.startsWith(expected)) {
                probe.write("QUIT\r\n");
                probe.waitForBytesWritten(1000);
                probe.disconnectFromHost();
                return std::nullopt;
            }
            return QStringLiteral("port %1 answered \"%2\" instead of a greeting beginning \"%3\"")
                .arg(port)
                .arg(QString::fromLatin1(greeting.trimmed()), QString::fromLatin1(expected));
        }
        QTest::qWait(50); // lets the process report its end
    }
    return QStringLiteral("no greeting on port %1 within %2 ms").arg(port).arg(timeoutMs);
}
