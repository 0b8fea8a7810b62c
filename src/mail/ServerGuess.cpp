/*
 * Finds a domain's mail server by connecting to eight guessed addresses at once and taking the
 * best-placed one that greets over TLS. Start gives each candidate a Try, whose step the socket's
 * signals move forward, through Received for plain lines and replies, until Ended closes it with a
 * verdict. Decide then walks the tries in order of preference: it waits, or it stores the result,
 * frees the tries through Abort and emits Finished. One deadline timer covers all the tries and
 * ends those still open when it fires.
 */
#include "mail/ServerGuess.h"

#include "platform/TextSocket.h"

#include <QTimer>

namespace {

// A try is given up once more than this many bytes have come without a line end.
constexpr qsizetype MaxLine = 1024;

// Whether the first line of a greeting says the server is ready.
bool Greets(const QByteArray& line, qint16 protocol)
{
    if (protocol == SettingsValues::Imap)
        return line.startsWith("* OK") || line.startsWith("* PREAUTH");
    return line.startsWith("+OK");
}

} // namespace

// One candidate's connection and how far it has got. The socket has no parent, so it lives until
// Abort hands it to deleteLater.
struct ServerGuess::Try
{
    enum class Step { Greeting, StartTlsReply, Handshake, SecureGreeting, Done };

    FoundServer server;
    TextSocket* socket = new TextSocket;
    QByteArray received;
    Step step = Step::Greeting;
    bool answered = false;
};

ServerGuess::ServerGuess(QObject* parent) : QObject(parent), m_deadline(new QTimer(this))
{
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this, [this] {
        // Ending one try may decide the guess, and deciding frees the tries.
        for (size_t i = 0; !m_finished && i < m_tries.size(); ++i)
            Ended(*m_tries[i], false);
    });
}

ServerGuess::~ServerGuess() { Abort(); }

QList<FoundServer> ServerGuess::Candidates(const QString& domain)
{
    const QString imap = QStringLiteral("imap.") + domain;
    const QString pop = QStringLiteral("pop.") + domain;
    const QString mail = QStringLiteral("mail.") + domain;
    using S = SettingsValues;
    // The last field is the security: 1 for TLS from the start, 2 for STARTTLS. Decide prefers
    // earlier rows, so reordering them changes which server wins when several answer.
    return {
        {S::Imap, imap, 993, 1}, {S::Pop3, pop, 995, 1},  {S::Imap, mail, 993, 1},
        {S::Pop3, mail, 995, 1}, {S::Imap, imap, 143, 2}, {S::Pop3, pop, 110, 2},
        {S::Imap, mail, 143, 2}, {S::Pop3, mail, 110, 2},
    };
}

void ServerGuess::Start(const QString& domain)
{
    Abort();
    m_result.reset();
    m_finished = false;
    for (const FoundServer& server : Candidates(domain)) {
        auto attempt = std::make_unique<Try>();
        // The handlers below keep this reference. It stays valid while m_tries grows, because the
        // list holds pointers, and ends when Abort clears the list.
        Try& t = *attempt;
        t.server = server;
        const bool implicit = server.security == 1;
        t.step = implicit ? Try::Step::Handshake : Try::Step::Greeting;
        if (server.protocol == SettingsValues::Imap)
            t.socket->SetStartTlsCommand(QByteArrayLiteral("A1 STARTTLS\r\n"));
        connect(t.socket, &TextSocket::DataArrival, this, [this, &t] { Received(t); });
        connect(t.socket, &TextSocket::Error, this, [this, &t] { Ended(t, false); });
        connect(t.socket, &TextSocket::PeerClosed, this, [this, &t] { Ended(t, false); });
        connect(t.socket, &TextSocket::Encrypted, this, [this, &t] {
            if (t.step != Try::Step::Handshake)
                return;
            // After STARTTLS the greeting came in the clear; with TLS from the start it follows.
            if (t.server.security == 2)
                Ended(t, true);
            else
                t.step = Try::Step::SecureGreeting;
        });
        const auto [host, port] =
            m_target ? m_target(server.host, server.port) : std::pair{server.host, server.port};
        m_tries.push_back(std::move(attempt));
        // A connection that fails at once is only marked as done. Calling Ended here would run
        // Decide while later candidates are still absent from the list.
        if (!t.socket->Connect(host, port,
                               implicit ? ConnectionSecurity::Mode::SslTls
                                        : ConnectionSecurity::Mode::StartTls))
            t.step = Try::Step::Done;
    }
    m_deadline->start(m_timeoutMs);
    // If no connection could be started, no signal would lead to Decide, so it is also run once
    // from the event loop.
    QTimer::singleShot(0, this, &ServerGuess::Decide);
}

// Takes one line off the buffer and acts on it according to the step; an incomplete line stays
// there until more data arrives. Ended may free t, so nothing may touch t after calling it.
void ServerGuess::Received(Try& t)
{
    t.received += t.socket->GetData();
    if (t.received.size() > MaxLine && !t.received.contains('\n')) {
        Ended(t, false);
        return;
    }
    const qsizetype end = t.received.indexOf('\n');
    if (end < 0)
        return;
    const QByteArray line = t.received.left(end);
    t.received.remove(0, end + 1);
    switch (t.step) {
    case Try::Step::Greeting:
        if (!Greets(line, t.server.protocol)) {
            Ended(t, false);
            return;
        }
        t.step = Try::Step::StartTlsReply;
        t.socket->SendBytes(t.server.protocol == SettingsValues::Imap
                                ? QByteArrayLiteral("A1 STARTTLS\r\n")
                                : QByteArrayLiteral("STLS\r\n"));
        break;
    case Try::Step::StartTlsReply: {
        // IMAP may send untagged lines before its answer.
        if (t.server.protocol == SettingsValues::Imap && line.startsWith("* ")) {
            // Goes on to the next buffered line, or returns to wait when none is whole yet.
            Received(t);
            return;
        }
        const bool ok = t.server.protocol == SettingsValues::Imap ? line.startsWith("A1 OK")
                                                                  : line.startsWith("+OK");
        if (!ok) {
            Ended(t, false);
            return;
        }
        t.step = Try::Step::Handshake;
        t.socket->StartTls();
        break;
    }
    case Try::Step::SecureGreeting: Ended(t, Greets(line, t.server.protocol)); break;
    case Try::Step::Handshake:
    case Try::Step::Done: break;
    }
}

void ServerGuess::Ended(Try& t, bool answered)
{
    if (t.step == Try::Step::Done)
        return;
    t.step = Try::Step::Done;
    t.answered = answered;
    // Disconnected before closing, so that the close cannot signal back into this object.
    t.socket->disconnect(this);
    t.socket->Close();
    Decide(); // may end the guess and free t
}

void ServerGuess::Decide()
{
    if (m_finished)
        return;
    // The tries are in the order they are preferred: an answer waits for those before it.
    for (const std::unique_ptr<Try>& attempt : m_tries) {
        // If pop. on 995 has answered while imap. on 993 is still open, nothing is decided; when
        // imap. then fails, pop. is taken.
        if (attempt->step != Try::Step::Done)
            return;
        if (attempt->answered) {
            m_result = attempt->server;
            break;
        }
    }
    // The result is a copy, so it outlives the tries freed here. When no try answered it stays
    // empty, and Finished is emitted all the same.
    Abort();
    Q_EMIT Finished();
}

// Ends the guess without emitting Finished and leaves m_result as it is. Calling it with no guess
// running does no harm.
void ServerGuess::Abort()
{
    m_deadline->stop();
    m_finished = true;
    for (const std::unique_ptr<Try>& attempt : m_tries) {
        attempt->socket->disconnect(this);
        attempt->socket->Close();
        // Not deleted at once: this may run inside one of the socket's own signals.
        attempt->socket->deleteLater();
    }
    m_tries.clear();
}
