#include "platform/DisplayProbe.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int X11TcpPort = 6000;
const QByteArray X11SocketFolder = "/tmp/.X11-unix/X";

// Whether a connection under way is made before the deadline.
bool Established(int fd, Clock::time_point deadline)
{
    pollfd waiting{fd, POLLOUT, 0};
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        const int ready = ::poll(&waiting, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        int error = 0;
        socklen_t size = sizeof error;
        return ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
               error == 0;
    }
}

// Whether something accepts a stream connection at the address before the deadline; the
// connection is closed again at once, with nothing sent.
bool Connects(const sockaddr* address, socklen_t length, Clock::time_point deadline)
{
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    // A local server whose queue of connections is full is there all the same.
    bool answered = ::connect(fd, address, length) == 0 || errno == EAGAIN;
    if (!answered && errno == EINPROGRESS)
        answered = Established(fd, deadline);
    ::close(fd);
    return answered;
}

// A local socket by its path, or by the same name in the abstract namespace, where the X server
// also listens.
bool LocalConnects(const QByteArray& path, bool abstract, Clock::time_point deadline)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const qsizetype start = abstract ? 1 : 0;
    if (path.isEmpty() || start + path.size() >= qsizetype(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path + start, path.constData(), size_t(path.size()));
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(start + path.size()) +
                                  (abstract ? 0 : 1));
    return Connects(reinterpret_cast<const sockaddr*>(&address), length, deadline);
}

bool TcpConnects(const QByteArray& host, quint16 port, Clock::time_point deadline)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.constData(), QByteArray::number(port).constData(), &hints, &found) != 0)
        return false;
    bool answered = false;
    for (const addrinfo* each = found; each && !answered && Clock::now() < deadline;
         each = each->ai_next)
        answered = Connects(each->ai_addr, each->ai_addrlen, deadline);
    ::freeaddrinfo(found);
    return answered;
}

// An X display name taken apart as the X library does: "[protocol/][host]:display[.screen]".
struct X11Name
{
    QString protocol;
    QString host;
    uint number = 0;
};

std::optional<X11Name> ParseX11(const QString& display)
{
    const qsizetype colon = display.lastIndexOf(u':');
    // No display number, a DECnet name ("host::0") or a socket's path: not for this probe.
    if (colon < 0 || display.startsWith(u'/') || (colon > 0 && display[colon - 1] == u':'))
        return std::nullopt;
    X11Name name;
    QString place = display.left(colon);
    if (const qsizetype slash = place.indexOf(u'/'); slash >= 0) {
        name.protocol = place.left(slash);
        place = place.mid(slash + 1);
    }
    name.host = place;
    if (name.host == QLatin1String("unix") && name.protocol.isEmpty()) {
        name.protocol = name.host;
        name.host.clear();
    }
    const QString numbers = display.mid(colon + 1);
    const QString number = numbers.section(u'.', 0, 0);
    const QString screen = numbers.mid(number.size() + 1);
    bool digits = !number.isEmpty();
    for (const QChar c : number + screen)
        digits = digits && c >= u'0' && c <= u'9';
    bool ok = false;
    name.number = number.toUInt(&ok);
    // An address in brackets or of IPv6 digits, or a protocol other than these, is left to the
    // toolkit.
    const bool known = name.protocol.isEmpty() || name.protocol == QLatin1String("unix") ||
                       name.protocol == QLatin1String("tcp") ||
                       name.protocol == QLatin1String("inet") ||
                       name.protocol == QLatin1String("inet6");
    if (!digits || !ok || !known || name.host.contains(u':') || name.host.contains(u'['))
        return std::nullopt;
    return name;
}

} // namespace

namespace DisplayProbe {

bool X11Answers(const QString& display, int timeoutMs)
{
    const std::optional<X11Name> name = ParseX11(display);
    if (!name)
        return true;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The port is a 16-bit number in the X library too.
    const auto port = quint16(X11TcpPort + name->number);
    const bool socketOnly = name->protocol == QLatin1String("unix");
    if (socketOnly || (name->protocol.isEmpty() && name->host.isEmpty())) {
        const QByteArray socket = X11SocketFolder + QByteArray::number(name->number);
        if (LocalConnects(socket, true, deadline) || LocalConnects(socket, false, deadline))
            return true;
        if (socketOnly)
            return false; // only ":N" goes on to TCP on this machine
    }
    return TcpConnects(name->host.isEmpty() ? QByteArray("localhost")
                                            : QFile::encodeName(name->host),
                       port, deadline);
}

bool WaylandAnswers(const QString& display, const QString& runtimeDir)
{
    const QString name = display.isEmpty() ? QStringLiteral("wayland-0") : display;
    if (!name.startsWith(u'/') && runtimeDir.isEmpty())
        return false;
    const QString path = name.startsWith(u'/') ? name : runtimeDir + u'/' + name;
    // A local connection is accepted or refused at once; the deadline only bounds the call.
    return LocalConnects(QFile::encodeName(path), false,
                         Clock::now() + std::chrono::milliseconds(2000));
}

} // namespace DisplayProbe
