#include "platform/InstanceChannel.h"

#include "platform/SingleInstance.h"

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

namespace {

// A command is a short word of lower-case letters and hyphens.
bool IsCommandWord(const QByteArray& word)
{
    if (word.isEmpty())
        return false;
    for (const char c : word)
        if (!((c >= 'a' && c <= 'z') || c == '-'))
            return false;
    return true;
}

} // namespace

InstanceChannel::InstanceChannel(const QString& name, QStringList commands, Handler handler,
                                 QObject* parent)
    : QObject(parent), m_path(Path(name)), m_commands(std::move(commands)),
      m_handler(std::move(handler)), m_server(new QLocalServer(this))
{
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    m_server->setMaxPendingConnections(MaxClients);
    connect(m_server, &QLocalServer::newConnection, this, &InstanceChannel::Accept);
}

InstanceChannel::~InstanceChannel() { m_server->close(); }

QString InstanceChannel::Path(const QString& name)
{
    const QString folder = SingleInstance::Folder();
    return folder.isEmpty() ? QString() : folder + u'/' + name + QStringLiteral(".socket");
}

bool InstanceChannel::Listen()
{
    if (m_path.isEmpty())
        return false;
    QLocalServer::removeServer(m_path);
    return m_server->listen(m_path);
}

QString InstanceChannel::ErrorString() const
{
    return m_path.isEmpty() ? QStringLiteral("no private runtime folder") : m_server->errorString();
}

void InstanceChannel::Accept()
{
    while (QLocalSocket* client = m_server->nextPendingConnection()) {
        if (findChildren<QLocalSocket*>(Qt::FindDirectChildrenOnly).size() >= MaxClients) {
            Drop(client);
            continue;
        }
        client->setParent(this);
        client->setReadBufferSize(MaxLine + 1);
        connect(client, &QLocalSocket::readyRead, this, [this, client] { Read(client); });
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        QTimer::singleShot(m_clientTimeoutMs, client, [this, client] { Drop(client); });
        Read(client); // what came with the connection
    }
}

void InstanceChannel::Read(QLocalSocket* client)
{
    // The read buffer holds one byte more than a line may have, so a longer message shows.
    const QByteArray waiting = client->peek(MaxLine + 1);
    const qsizetype end = waiting.indexOf('\n');
    if (end < 0) {
        if (waiting.size() > MaxLine)
            Drop(client);
        return; // the rest of the line is still on its way
    }
    // One line per connection, its line end within the limit, and nothing after it.
    if (end >= MaxLine || end != waiting.size() - 1)
        return Drop(client);
    QByteArray word = client->read(end + 1).first(end);
    if (word.endsWith('\r'))
        word.chop(1);
    const QString command = QString::fromLatin1(word);
    if (!IsCommandWord(word) || !m_commands.contains(command))
        return Drop(client);

    // Nothing more is read from a client that has been answered.
    disconnect(client, &QLocalSocket::readyRead, this, nullptr);
    const Answer answer = m_handler(command);
    client->write(answer.reply.toUtf8() + '\n');
    client->flush();
    client->disconnectFromServer();
    if (answer.then)
        QTimer::singleShot(0, this, answer.then);
}

void InstanceChannel::Drop(QLocalSocket* client)
{
    disconnect(client, nullptr, this, nullptr);
    client->abort();
    client->deleteLater();
}

InstanceChannel::Result InstanceChannel::Send(const QString& name, const QString& command,
                                              int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    Result result;
    const QString path = Path(name);
    if (path.isEmpty())
        return result; // without the folder no instance can listen either
    QLocalSocket socket;
    socket.connectToServer(path);
    // No socket, or one that a run which crashed left behind: nothing listens.
    if (!socket.waitForConnected(int(deadline.remainingTime())))
        return result;
    result.status = Result::NoAnswer;
    socket.write(command.toUtf8() + '\n');
    if (!socket.waitForBytesWritten(int(deadline.remainingTime())))
        return result;
    QByteArray answer;
    while (!answer.contains('\n') && answer.size() <= MaxLine * 16) {
        if (socket.bytesAvailable() == 0 &&
            (socket.state() != QLocalSocket::ConnectedState ||
             !socket.waitForReadyRead(int(deadline.remainingTime()))))
            break;
        answer += socket.readAll();
    }
    const qsizetype end = answer.indexOf('\n');
    if (end < 0)
        return result;
    result.status = Result::Answered;
    result.answer = QString::fromUtf8(answer.first(end));
    return result;
}
