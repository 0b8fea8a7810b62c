#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QLocalServer;
class QLocalSocket;

// The running instance's command channel: a local socket next to the single-instance lock, which
// only the user may connect to. A client sends one line naming a command and reads one line of
// answer. Anything longer than a few bytes, unknown or malformed is dropped and its connection
// closed; nothing on the channel ever waits, so it never holds up the user interface.
class InstanceChannel : public QObject
{
    Q_OBJECT

public:
    // A command's answer: the line sent back, and what to do once it has gone.
    struct Answer
    {
        QString reply;
        std::function<void()> then;
    };
    using Handler = std::function<Answer(const QString& command)>;

    // A message is one line of at most this many bytes, its line end included.
    static constexpr qsizetype MaxLine = 64;
    // A client that has not sent its line by then is dropped, as are clients past the limit.
    static constexpr int ClientTimeoutMs = 5000;
    static constexpr int MaxClients = 8;

    InstanceChannel(const QString& name, QStringList commands, Handler handler,
                    QObject* parent = nullptr);
    ~InstanceChannel() override;

    // Where the channel of the program of this name lives; empty when the user has no private
    // runtime folder.
    static QString Path(const QString& name);

    // Starts listening. Only the holder of the single-instance lock may call it: a socket left
    // behind by a run that crashed is removed first. False when the channel cannot be opened.
    bool Listen();
    QString ErrorString() const;
    // How long a client may take to send its line; tests shorten it.
    void SetClientTimeout(int ms) { m_clientTimeoutMs = ms; }

    struct Result
    {
        enum Status { NotRunning, NoAnswer, Answered };
        Status status = NotRunning;
        QString answer;
    };
    // Sends one command to the running instance and waits for its answer. Blocks the caller,
    // which is a command-line run with no window.
    static Result Send(const QString& name, const QString& command, int timeoutMs = 5000);

private:
    void Accept();
    void Read(QLocalSocket* client);
    void Drop(QLocalSocket* client);

    QString m_path;
    QStringList m_commands;
    Handler m_handler;
    QLocalServer* m_server;
    int m_clientTimeoutMs = ClientTimeoutMs;
};
