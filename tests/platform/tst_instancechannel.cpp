/*
 * Talks to the running instance's command channel as a client would and checks its answers and its
 * refusals. Every test gets a fresh channel from init(), whose handler notes the commands it is
 * given in m_handled; an empty list afterwards proves that a message was dropped before it was
 * acted on. Exchange() sends raw bytes and reports both the answer and whether the channel hung
 * up. The later tests push the limits on line length, number of clients and waiting time.
 */
#include "platform/InstanceChannel.h"
#include "platform/SingleInstance.h"
#include "support/ChannelClient.h"
#include "support/TempConfig.h"

#include <QFileInfo>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

const QString Name = QStringLiteral("mirobu-channel-test");
// Commands as long as a line allows, and one letter longer: with its line end, a message of
// exactly the limit and one of a byte past it.
const QString LongestCommand = QString(InstanceChannel::MaxLine - 1, u'l');
const QString TooLongCommand = QString(InstanceChannel::MaxLine, u'l');

QByteArray Exchange(const QByteArray& bytes, bool* hungUp)
{
    return ExchangeOnChannel(Name, bytes, hungUp);
}

} // namespace

// The running instance's command channel: what it answers, what it drops, and who may use it.
class tst_InstanceChannel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void answersAKnownCommand();
    void dropsWhatItDoesNotKnow_data();
    void dropsWhatItDoesNotKnow();
    void socketIsTheUsersAloneNextToTheLock();
    void replacesTheSocketOfARunThatCrashed();
    void sendWithNobodyListening();
    void lineAtTheLimit_data();
    void lineAtTheLimit();
    void clientsPastTheLimitAreDropped();
    void idleClientIsDropped_data();
    void idleClientIsDropped();

private:
    std::unique_ptr<TempConfig> m_config;
    std::unique_ptr<InstanceChannel> m_channel;
    QStringList m_handled;
    // Counts the follow-up actions that the channel has run after an answer.
    int m_after = 0;
};

void tst_InstanceChannel::initTestCase() { m_config = std::make_unique<TempConfig>(); }

void tst_InstanceChannel::init()
{
    m_handled.clear();
    m_after = 0;
    // TooLongCommand is registered as a known command on purpose: when it is dropped, the reason
    // can only be its length.
    m_channel = std::make_unique<InstanceChannel>(
        Name,
        QStringList{QStringLiteral("show"), QStringLiteral("quit"), LongestCommand, TooLongCommand},
        [this](const QString& command) -> InstanceChannel::Answer {
            // An answer is a text and something to run afterwards; "quit" is refused here and has
            // nothing to run.
            m_handled.append(command);
            if (command == u"quit")
                return {QStringLiteral("refused ソケットが閉じていません。"), {}};
            return {QStringLiteral("ok"), [this] { ++m_after; }};
        });
    QVERIFY2(m_channel->Listen(), qPrintable(m_channel->ErrorString()));
}

// Ends the channel before init() builds the next one under the same name.
void tst_InstanceChannel::cleanup() { m_channel.reset(); }

void tst_InstanceChannel::answersAKnownCommand()
{
    bool hungUp = false;
    QCOMPARE(Exchange("show\n", &hungUp), QByteArray("ok\n"));
    QVERIFY(hungUp);
    QCOMPARE(m_handled, QStringList{QStringLiteral("show")});
    // What follows the answer runs once the answer has gone.
    QTRY_COMPARE(m_after, 1);

    // The line may end in CR LF as well; the handler compares with "quit" exactly, so the CR must
    // be gone by then.
    QCOMPARE(Exchange("quit\r\n", &hungUp),
             QStringLiteral("refused ソケットが閉じていません。\n").toUtf8());
    QCOMPARE(m_handled.size(), 2);
}

void tst_InstanceChannel::dropsWhatItDoesNotKnow_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("unknown command") << QByteArray("frobnicate\n");
    QTest::newRow("command in capitals") << QByteArray("SHOW\n");
    QTest::newRow("command with an argument") << QByteArray("show now\n");
    QTest::newRow("empty line") << QByteArray("\n");
    // "show" is a known command, yet it is not run either: a message with a second line is dropped
    // whole.
    QTest::newRow("two lines") << QByteArray("show\nquit\n");
    // The length keeps the NUL and the line end, which a bare literal would lose.
    QTest::newRow("bytes that are no text") << QByteArray("\xff\xfe\x00\n", 4);
    // 1 << 20 is 1048576 bytes; the channel has to hang up by itself, as no line end ever comes.
    QTest::newRow("a flood without a line end") << QByteArray(1 << 20, 's');
}

void tst_InstanceChannel::dropsWhatItDoesNotKnow()
{
    QFETCH(QByteArray, bytes);
    bool hungUp = false;
    QCOMPARE(Exchange(bytes, &hungUp), QByteArray());
    QVERIFY2(hungUp, "the channel kept the connection open");
    QCOMPARE(m_handled, QStringList());
    // And the channel goes on serving.
    QCOMPARE(Exchange("show\n", &hungUp), QByteArray("ok\n"));
}

void tst_InstanceChannel::socketIsTheUsersAloneNextToTheLock()
{
    const QFileInfo socket(InstanceChannel::Path(Name));
    QVERIFY(socket.exists());
    QCOMPARE(socket.absolutePath(), QFileInfo(SingleInstance(Name).LockPath()).absolutePath());
    QCOMPARE(socket.absolutePath(), QFileInfo(SingleInstance::Folder()).absoluteFilePath());
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                      QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    // No bit for group or others may be left, so even permission to read fails the test.
    QCOMPARE(socket.permissions() & others, QFile::Permissions());
}

void tst_InstanceChannel::replacesTheSocketOfARunThatCrashed()
{
    // The live channel goes first, so the file made below is not mixed up with its socket.
    m_channel.reset();
    {
        // What a run killed with its channel open leaves behind: the socket file, nobody on it.
        QFile stale(InstanceChannel::Path(Name));
        QVERIFY(stale.open(QIODevice::WriteOnly));
    }
    // Listens again under the same name, which succeeds only if the file left behind is cleared
    // away.
    init();
    bool hungUp = false;
    QCOMPARE(Exchange("show\n", &hungUp), QByteArray("ok\n"));
}

void tst_InstanceChannel::sendWithNobodyListening()
{
    m_channel.reset();
    const InstanceChannel::Result result = InstanceChannel::Send(Name, QStringLiteral("show"));
    QCOMPARE(result.status, InstanceChannel::Result::NotRunning);
}

void tst_InstanceChannel::lineAtTheLimit_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("answered");
    // MaxLine - 1 letters and the line end make exactly MaxLine bytes.
    QTest::newRow("exactly the limit") << LongestCommand.toLatin1() + '\n' << true;
    QTest::newRow("one byte past the limit") << TooLongCommand.toLatin1() + '\n' << false;
    // The same letters with two bytes of line end make MaxLine + 1, so the CR counts towards the
    // limit although it is no part of the command.
    QTest::newRow("one byte past the limit with CR LF") << LongestCommand.toLatin1() + "\r\n"
                                                        << false;
}

void tst_InstanceChannel::lineAtTheLimit()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, answered);
    bool hungUp = false;
    QCOMPARE(Exchange(bytes, &hungUp), answered ? QByteArray("ok\n") : QByteArray());
    QVERIFY(hungUp);
    QCOMPARE(m_handled.size(), answered ? 1 : 0);
}

void tst_InstanceChannel::clientsPastTheLimitAreDropped()
{
    // Clients that connect and say nothing, as many as the channel serves at once.
    std::vector<std::unique_ptr<QLocalSocket>> idle;
    // Runs parallel to idle: the spy at an index watches the socket at that index, from before it
    // connects.
    std::vector<std::unique_ptr<QSignalSpy>> gone;
    for (int i = 0; i < InstanceChannel::MaxClients; ++i) {
        idle.push_back(std::make_unique<QLocalSocket>());
        gone.push_back(
            std::make_unique<QSignalSpy>(idle.back().get(), &QLocalSocket::disconnected));
        idle.back()->connectToServer(InstanceChannel::Path(Name));
        QVERIFY(idle.back()->waitForConnected(2000));
    }
    // One more is hung up on without an answer, and those already there are kept.
    bool hungUp = false;
    QCOMPARE(Exchange("show\n", &hungUp), QByteArray());
    QVERIFY(hungUp);
    QCOMPARE(m_handled, QStringList());
    // Making room for the newcomer by dropping an older client would show up here.
    for (const auto& spy : gone)
        QCOMPARE(spy->size(), 0);
    // A place that frees up is served again.
    idle.front()->disconnectFromServer();
    // The whole exchange is repeated until it succeeds, because the channel may notice the freed
    // place a little later; until then a try ends without an answer.
    QTRY_COMPARE(Exchange("show\n", &hungUp), QByteArray("ok\n"));
    // And a client that was waiting its turn still sends its line.
    idle.back()->write("quit\n");
    QVERIFY(gone.back()->wait(3000));
    // The first eight bytes are enough to tell the handler's refusal from "ok".
    QCOMPARE(idle.back()->readAll().left(8), QByteArray("refused "));
}

void tst_InstanceChannel::idleClientIsDropped_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("nothing sent") << QByteArray();
    // "sh" begins a known command; sending part of a line must neither run it nor keep the
    // connection open.
    QTest::newRow("half a line") << QByteArray("sh");
}

void tst_InstanceChannel::idleClientIsDropped()
{
    QFETCH(QByteArray, bytes);
    // Set before the client connects, and short enough to run out well within the wait below.
    m_channel->SetClientTimeout(200);
    QLocalSocket client;
    QSignalSpy gone(&client, &QLocalSocket::disconnected);
    client.connectToServer(InstanceChannel::Path(Name));
    QVERIFY(client.waitForConnected(2000));
    client.write(bytes);
    client.flush();
    QVERIFY2(gone.wait(3000), "a client that sent no line was kept");
    QCOMPARE(client.readAll(), QByteArray());
    QCOMPARE(m_handled, QStringList());
}

QTEST_GUILESS_MAIN(tst_InstanceChannel)
#include "tst_instancechannel.moc"
