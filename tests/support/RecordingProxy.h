#pragma once

#include <QByteArray>
#include <QObject>
#include <QTcpServer>

class QTcpSocket;

// A TCP relay on 127.0.0.1 in front of a server on another loopback port, which records every
// byte the client sent as it crossed the wire: what a listener on the network would have seen.
class RecordingProxy : public QObject
{
    Q_OBJECT

public:
    explicit RecordingProxy(quint16 targetPort, QObject* parent = nullptr);

    quint16 Port() const { return m_listener.serverPort(); }
    QByteArray FromClient() const { return m_fromClient; }
    int ConnectionCount() const { return m_connections; }

private:
    void Accept();

    QTcpServer m_listener;
    quint16 m_target;
    QByteArray m_fromClient;
    int m_connections = 0;
};
