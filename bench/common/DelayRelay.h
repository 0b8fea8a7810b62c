#pragma once

#include <QtGlobal>

#include <memory>

class QThread;

// A TCP relay on 127.0.0.1 that holds every piece of data for a fixed time in each direction
// before passing it on, as a link with that round-trip time would: the kernel of the benchmark
// machine has no netem to delay loopback traffic. Each connection to Port() gets a connection of
// its own to the target; a close is passed on after the data before it, with the same delay.
// The relay runs on a thread of its own, so that it costs the measured program nothing.
class DelayRelay
{
public:
    DelayRelay(quint16 targetPort, int roundTripMs);
    ~DelayRelay();
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    // 0 when listening failed.
    quint16 Port() const { return m_port; }

private:
    class Listener;
    std::unique_ptr<QThread> m_thread;
    Listener* m_listener = nullptr;
    quint16 m_port = 0;
};
