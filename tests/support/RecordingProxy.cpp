/*
 * Relays each accepted client to the target port through a second socket, and appends what the
 * client sends to a buffer before passing it on. The server's answers go back unrecorded. All
 * connections share the one buffer, so the bytes of simultaneous clients stand in it in order of
 * arrival. Data moves only while the event loop runs.
 */
#include "support/RecordingProxy.h"

#include <QTcpSocket>

RecordingProxy::RecordingProxy(quint16 targetPort, QObject* parent)
    : QObject(parent), m_target(targetPort)
{
    connect(&m_listener, &QTcpServer::newConnection, this, &RecordingProxy::Accept);
    // Port 0 lets the system choose a free port.
    m_listener.listen(QHostAddress::LocalHost, 0);
}

void RecordingProxy::Accept()
{
    while (QTcpSocket* client = m_listener.nextPendingConnection()) {
        ++m_connections;
        // As the client's child, this socket is deleted along with it.
        auto* server = new QTcpSocket(client);
        client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(client, &QTcpSocket::readyRead, server, [this, client, server] {
            const QByteArray data = client->readAll();
            m_fromClient += data;
            server->write(data);
        });
        // What the client sends while the relay still connects waits in the socket's buffer.
        connect(server, &QTcpSocket::connected, server,
                [server] { server->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
        connect(server, &QTcpSocket::readyRead, client,
                [client, server] { client->write(server->readAll()); });
        connect(client, &QTcpSocket::disconnected, server, &QTcpSocket::disconnectFromHost);
        connect(server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        server->connectToHost(QHostAddress::LocalHost, m_target);
    }
}
