#pragma once

#include "platform/InstanceChannel.h"

#include <QLocalSocket>
#include <QSignalSpy>

// A client of a running instance's command channel that, unlike the program's own blocking
// one, lets this thread's event loop run, so the channel can answer in the same process. It
// sends bytes and collects whatever comes back until the channel hangs up; hungUp says whether
// it did.
inline QByteArray ExchangeOnChannel(const QString& name, const QByteArray& bytes, bool* hungUp)
{
    QLocalSocket client;
    client.connectToServer(InstanceChannel::Path(name));
    if (!client.waitForConnected(2000)) {
        *hungUp = false;
        return "(not connected)";
    }
    QByteArray received;
    QObject::connect(&client, &QLocalSocket::readyRead, [&] { received += client.readAll(); });
    QSignalSpy gone(&client, &QLocalSocket::disconnected);
    client.write(bytes);
    *hungUp = gone.wait(3000) || client.state() == QLocalSocket::UnconnectedState;
    received += client.readAll();
    return received;
}
