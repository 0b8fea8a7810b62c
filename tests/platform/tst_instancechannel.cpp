#include "platform/InstanceChannel.h"
#include "platform/SingleInstance.h"
#include "support/ChannelClient.h"
#include "support/TempConfig.h"

#include <QFileInfo>
#include <QtTest>

#include <memory>

namespace {

const QString Name = QStringLiteral("mirobu-channel-test");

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

private:
    std::unique_ptr<TempConfig> m_config;
    std::unique_ptr<InstanceChannel> m_channel;
    QStringList m_handled;
    int m_after = 0;
};

void tst_InstanceChannel::initTestCase() { m_config = std::make_unique<TempConfig>(); }

void tst_InstanceChannel::init()
{
    m_handled.clear();
    m_after = 0;
    m_channel = std::make_unique<InstanceChannel>(
        Name, QStringList{QStringLiteral("show"), QStringLiteral("quit")},
        [this](const QString& command) -> InstanceChannel::Answer {
            m_handled.append(command);
            if (command == u"quit")
                return {QStringLiteral("refused ソケットが閉じていません。"), {}};
            return {QStringLiteral("ok"), [this] { ++m_after; }};
        });
    QVERIFY2(m_channel->Listen(), qPrintable(m_channel->ErrorString()));
}

void tst_InstanceChannel::cleanup() { m_channel.reset(); }

void tst_InstanceChannel::answersAKnownCommand()
{
    bool hungUp = false;
    QCOMPARE(Exchange("show\n", &hungUp), QByteArray("ok\n"));
    QVERIFY(hungUp);
    QCOMPARE(m_handled, QStringList{QStringLiteral("show")});
    // What follows the answer runs once the answer has gone.
    QTRY_COMPARE(m_after, 1);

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
    QTest::newRow("two lines") << QByteArray("show\nquit\n");
    QTest::newRow("bytes that are no text") << QByteArray("\xff\xfe\x00\n", 4);
    QTest::newRow("a line one byte too long") << QByteArray(InstanceChannel::MaxLine, 'a') + '\n';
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
    QCOMPARE(socket.permissions() & others, QFile::Permissions());
}

void tst_InstanceChannel::replacesTheSocketOfARunThatCrashed()
{
    m_channel.reset();
    {
        // What a run killed with its channel open leaves behind: the socket file, nobody on it.
        QFile stale(InstanceChannel::Path(Name));
        QVERIFY(stale.open(QIODevice::WriteOnly));
    }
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

QTEST_GUILESS_MAIN(tst_InstanceChannel)
#include "tst_instancechannel.moc"
