#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class QProcess;

// Waits until the POP3 server that `server` runs greets on 127.0.0.1:port with a line beginning
// with `expected`, then says QUIT. Nothing when it did; otherwise why not: the process ended,
// the port answered something else, or nothing came within timeoutMs.
std::optional<QString> WaitForPop3Greeting(const QProcess& server, quint16 port,
                                           const QByteArray& expected, int timeoutMs);
