#pragma once

#include <QtGlobal>

// A port on 127.0.0.1 that takes connections and never says a word: the kernel completes the
// handshake into the listen queue, and nothing ever accepts or answers. No event loop is
// involved, so the client's process sees nothing of it.
class SilentServer
{
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    quint16 Port() const { return m_port; } // 0 when listening failed

private:
    int m_fd = -1;
    quint16 m_port = 0;
};
