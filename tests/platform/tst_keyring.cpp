#include "platform/Keyring.h"
#include "support/KeyringFixture.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

namespace {

// Takes every call made to it and answers none until it is released, and from then on refuses
// each at once: a keyring that has hung, and comes back.
class SilentService : public QDBusVirtualObject
{
public:
    explicit SilentService(QDBusConnection connection) : m_connection(connection) {}
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        if (m_released) {
            Refuse(message);
            return true;
        }
        message.setDelayedReply(true);
        held.append(message);
        return true;
    }
    QString introspect(const QString&) const override { return QString(); }
    void Release()
    {
        m_released = true;
        for (const QDBusMessage& call : std::as_const(held))
            Refuse(call);
    }
    QList<QDBusMessage> held;

private:
    void Refuse(const QDBusMessage& call)
    {
        m_connection.send(call.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                                QStringLiteral("gave up")));
    }
    QDBusConnection m_connection;
    bool m_released = false;
};

void LeaveBus(QDBusConnection& connection, const char* name)
{
    connection.unregisterService(QStringLiteral("org.freedesktop.secrets"));
    connection.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
    QDBusConnection::disconnectFromBus(QLatin1String(name));
}

} // namespace

// The keyring class against a real GNOME Keyring on a private session bus.
class tst_Keyring : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void storeReadChangeDelete_data();
    void storeReadChangeDelete();
    void missingKeyIsNotFound();
    void secretWithANulIsNotStored();
    void laterReadAnswersWithoutWaiting();
    void lockedKeyringPromptsOnceAndFails();
    void restartedKeyringIsUsedAgain();
    void lateAnswerToALaterReadIsNotHeard();
    void noServiceOnTheBus();
    void hungKeyringFailsAndIsNotQueuedBehind();
    void noBusStartsNothing_data();
    void noBusStartsNothing();

private:
    KeyringFixture m_fixture;
};

void tst_Keyring::initTestCase()
{
    QVERIFY2(m_fixture.StartBus(), qPrintable(m_fixture.Error()));
    QVERIFY2(m_fixture.StartKeyring(), qPrintable(m_fixture.Error()));
}

void tst_Keyring::storeReadChangeDelete_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::newRow("ascii") << "alice@pop.example.jp:110"
                           << "secret"
                           << "changed";
    QTest::newRow("japanese and spaces")
        << "ユーザー@127.0.0.1:995" << QStringLiteral("パス ワード①") << QStringLiteral(" 新しい ");
    QTest::newRow("symbols") << "a:b@[::1]:110"
                             << "p@ss:w0rd;\"'\\"
                             << "%s%n{}";
    // Nothing is cut at a length.
    QTest::newRow("very long") << "long@host:110" << QString(100000, u'パ')
                               << QString(65537, u'x') + u'!';
}

void tst_Keyring::storeReadChangeDelete()
{
    QFETCH(QString, key);
    QFETCH(QString, first);
    QFETCH(QString, second);
    Keyring keyring;

    QVERIFY(keyring.Write(key, first).Ok());
    // Stored where the desktop's own tools find it: the service and the key.
    QCOMPARE(m_fixture.Lookup(QStringLiteral("mirobu"), key), first);
    Keyring::Answer read = keyring.Read(key);
    QVERIFY2(read.Ok(), qPrintable(read.error));
    QCOMPARE(read.secret, first);

    QVERIFY(keyring.Write(key, second).Ok());
    QCOMPARE(keyring.Read(key).secret, second);
    QCOMPARE(m_fixture.Lookup(QStringLiteral("mirobu"), key), second);

    QVERIFY(keyring.Remove(key).Ok());
    QCOMPARE(keyring.Read(key).status, Keyring::Status::NotFound);
    QVERIFY(m_fixture.Lookup(QStringLiteral("mirobu"), key).isNull());
    QVERIFY(keyring.Remove(key).Ok()); // nothing left to remove is no failure
}

void tst_Keyring::missingKeyIsNotFound()
{
    Keyring other(QStringLiteral("mirobu-other"));
    QVERIFY(other.Write(QStringLiteral("bob@host:110"), QStringLiteral("x")).Ok());
    // The same key under another service is another secret.
    QCOMPARE(Keyring().Read(QStringLiteral("bob@host:110")).status, Keyring::Status::NotFound);
    QVERIFY(other.Remove(QStringLiteral("bob@host:110")).Ok());
}

void tst_Keyring::secretWithANulIsNotStored()
{
    // The keyring would keep "before" alone: a shorter password is no password.
    Keyring keyring;
    const QString key = QStringLiteral("nul@host:110");
    QVERIFY(keyring.Write(key, QStringLiteral("old")).Ok());
    const Keyring::Answer written = keyring.Write(key, QString::fromUtf16(u"before\0after", 12));
    QCOMPARE(written.status, Keyring::Status::Failed);
    QVERIFY(!written.error.contains(QStringLiteral("before")));
    QCOMPARE(keyring.Read(key).secret, QStringLiteral("old"));
    QVERIFY(keyring.Remove(key).Ok());
}

void tst_Keyring::laterReadAnswersWithoutWaiting()
{
    Keyring keyring;
    QVERIFY(keyring.Write(QStringLiteral("carol@host:110"), QStringLiteral("c-pw")).Ok());
    std::optional<Keyring::Answer> answer;
    keyring.ReadLater(QStringLiteral("carol@host:110"),
                      [&answer](const Keyring::Answer& a) { answer = a; });
    QVERIFY(!answer);
    QTRY_VERIFY(answer.has_value());
    QCOMPARE(answer->secret, QStringLiteral("c-pw"));
    QVERIFY(keyring.Remove(QStringLiteral("carol@host:110")).Ok());
}

void tst_Keyring::lockedKeyringPromptsOnceAndFails()
{
    Keyring keyring;
    QVERIFY(keyring.Write(QStringLiteral("dave@host:110"), QStringLiteral("d-pw")).Ok());
    QVERIFY2(m_fixture.Lock(), qPrintable(m_fixture.Error()));
    const int before = m_fixture.PromptCount();

    // The prompt is dismissed (there is nobody to answer it): the read gets nothing.
    const Keyring::Answer read = keyring.Read(QStringLiteral("dave@host:110"));
    QVERIFY(!read.Ok());
    QVERIFY(read.secret.isEmpty());
    QCOMPARE(m_fixture.PromptCount(), before + 1);

    const Keyring::Answer write =
        keyring.Write(QStringLiteral("erin@host:110"), QStringLiteral("e"));
    QCOMPARE(write.status, Keyring::Status::Refused);
    QCOMPARE(m_fixture.PromptCount(), before + 2);

    // The locked collection says a removal is done without making it: nobody may take the
    // secret as gone.
    const Keyring::Answer removed = keyring.Remove(QStringLiteral("dave@host:110"));
    QCOMPARE(removed.status, Keyring::Status::Refused);
    std::optional<Keyring::Answer> removedLater;
    keyring.RemoveLater(QStringLiteral("dave@host:110"),
                        [&removedLater](const Keyring::Answer& a) { removedLater = a; });
    QTRY_VERIFY(removedLater.has_value());
    QCOMPARE(removedLater->status, Keyring::Status::Refused);
    m_fixture.StopKeyring();
    QVERIFY2(m_fixture.StartKeyring(), qPrintable(m_fixture.Error())); // unlocked again
    QCOMPARE(m_fixture.Lookup(QStringLiteral("mirobu"), QStringLiteral("dave@host:110")),
             QStringLiteral("d-pw"));
}

void tst_Keyring::restartedKeyringIsUsedAgain()
{
    // The same keyring object, as the running program keeps it, before and after the keyring's
    // daemon restarts (or another keyring takes its place on the bus).
    Keyring keyring;
    const QString key = QStringLiteral("judy@host:110");
    QVERIFY(keyring.Write(key, QStringLiteral("j-pw")).Ok());
    m_fixture.StopKeyring();
    QVERIFY2(m_fixture.StartKeyring(), qPrintable(m_fixture.Error()));
    const Keyring::Answer read = keyring.Read(key);
    QVERIFY2(read.Ok(), qPrintable(read.error));
    QCOMPARE(read.secret, QStringLiteral("j-pw"));
    QVERIFY(keyring.Write(key, QStringLiteral("j-pw2")).Ok());
    QCOMPARE(m_fixture.Lookup(QStringLiteral("mirobu"), key), QStringLiteral("j-pw2"));
    QVERIFY(keyring.Remove(key).Ok());
}

void tst_Keyring::lateAnswerToALaterReadIsNotHeard()
{
    m_fixture.StopKeyring();
    QDBusConnection connection =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("late"));
    SilentService silent(connection);
    QVERIFY(
        connection.registerVirtualObject(QStringLiteral("/"), &silent, QDBusConnection::SubPath));
    QVERIFY(connection.registerService(QStringLiteral("org.freedesktop.secrets")));
    // A failure below must not leave the name taken for the tests after this one.
    const auto leave = qScopeGuard([this, &connection] {
        LeaveBus(connection, "late");
        m_fixture.AwaitNoKeyring();
    });

    Keyring keyring;
    keyring.SetTimeout(200);
    QList<Keyring::Answer> heard;
    keyring.ReadLater(QStringLiteral("ivan@host:110"),
                      [&heard](const Keyring::Answer& a) { heard.append(a); });
    QTRY_COMPARE(heard.size(), 1);
    QCOMPARE(heard.front().status, Keyring::Status::Failed);
    QCOMPARE(heard.front().error, QStringLiteral("no answer from the keyring"));
    QTRY_VERIFY(!silent.held.isEmpty());

    // The keyring answers at last: the read was told once, and the way is free again.
    silent.Release();
    QTRY_VERIFY(!keyring.Read(QStringLiteral("ivan@host:110"))
                     .error.contains(QStringLiteral("still unanswered")));
    QCOMPARE(heard.size(), 1);
}

void tst_Keyring::noServiceOnTheBus()
{
    m_fixture.StopKeyring();
    Keyring keyring;
    keyring.SetTimeout(10000);
    for (const Keyring::Answer& answer :
         {keyring.Read(QStringLiteral("frank@host:110")),
          keyring.Write(QStringLiteral("frank@host:110"), QStringLiteral("f"))}) {
        QVERIFY(!answer.Ok());
        // The bus itself said no: the wait did not run out.
        QVERIFY2(answer.error != QStringLiteral("no answer from the keyring"),
                 qPrintable(answer.error));
    }
}

void tst_Keyring::hungKeyringFailsAndIsNotQueuedBehind()
{
    QDBusConnection connection =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("silent"));
    SilentService silent(connection);
    QVERIFY(
        connection.registerVirtualObject(QStringLiteral("/"), &silent, QDBusConnection::SubPath));
    QVERIFY(connection.registerService(QStringLiteral("org.freedesktop.secrets")));
    const auto leave = qScopeGuard([this, &connection] {
        LeaveBus(connection, "silent");
        m_fixture.AwaitNoKeyring();
    });

    Keyring keyring;
    keyring.SetTimeout(300);
    const Keyring::Answer first = keyring.Read(QStringLiteral("gina@host:110"));
    QCOMPARE(first.status, Keyring::Status::Failed);
    QTRY_VERIFY(!silent.held.isEmpty());
    // While the first request is unanswered, the next one fails at once without asking.
    const qsizetype held = silent.held.size();
    const Keyring::Answer second = keyring.Read(QStringLiteral("gina@host:110"));
    QCOMPARE(second.status, Keyring::Status::Failed);
    QVERIFY(second.error.contains(QStringLiteral("still unanswered")));
    QCOMPARE(silent.held.size(), held);

    // A wait that the program abandons as it quits ends at once.
    QTimer::singleShot(0, [] { Keyring::AbandonWaits(); });
    Keyring other(QStringLiteral("mirobu-other"));
    other.SetTimeout(5000); // far beyond what the abandoning takes
    const Keyring::Answer abandoned = other.Read(QStringLiteral("gina@host:110"));
    QCOMPARE(abandoned.status, Keyring::Status::Failed);
    QCOMPARE(abandoned.error, QStringLiteral("the wait was abandoned"));

    // Once the keyring answers the first, requests go out again.
    silent.Release();
    QTRY_VERIFY(!keyring.Read(QStringLiteral("gina@host:110"))
                     .error.contains(QStringLiteral("still unanswered")));
}

void tst_Keyring::noBusStartsNothing_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::newRow("no address") << QByteArray();
    QTest::newRow("empty address") << QByteArray("");
    // What the program sets at start when it finds no bus.
    QTest::newRow("no-bus marker") << QByteArray("disabled:");
}

void tst_Keyring::noBusStartsNothing()
{
    QFETCH(QByteArray, address);
    // A dbus-launch of our own first on the path tells whether anything tried to start a bus.
    QTemporaryDir dir;
    const QString marker = dir.path() + QStringLiteral("/launched");
    QFile launcher(dir.path() + QStringLiteral("/dbus-launch"));
    QVERIFY(launcher.open(QIODevice::WriteOnly));
    launcher.write("#!/bin/sh\ntouch '" + QFile::encodeName(marker) + "'\nexit 1\n");
    launcher.close();
    launcher.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    QDir(dir.path()).mkpath(QStringLiteral("runtime"));

    const QByteArray saved[] = {qgetenv("DBUS_SESSION_BUS_ADDRESS"), qgetenv("XDG_RUNTIME_DIR"),
                                qgetenv("PATH"), qgetenv("DISPLAY")};
    if (address.isNull())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path() + QStringLiteral("/runtime")));
    qputenv("PATH", QFile::encodeName(dir.path()) + ':' + saved[2]);
    qputenv("DISPLAY", ":99");

    Keyring keyring;
    const Keyring::Answer read = keyring.Read(QStringLiteral("hank@host:110"));
    const Keyring::Answer write =
        keyring.Write(QStringLiteral("hank@host:110"), QStringLiteral("h"));
    std::optional<Keyring::Answer> later;
    keyring.ReadLater(QStringLiteral("hank@host:110"),
                      [&later](const Keyring::Answer& a) { later = a; });
    QTRY_VERIFY(later.has_value());

    const char* names[] = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "PATH", "DISPLAY"};
    for (int i = 0; i < 4; ++i) {
        if (saved[i].isNull())
            qunsetenv(names[i]);
        else
            qputenv(names[i], saved[i]);
    }
    QCOMPARE(read.status, Keyring::Status::Unavailable);
    QCOMPARE(write.status, Keyring::Status::Unavailable);
    QCOMPARE(later->status, Keyring::Status::Unavailable);
    QVERIFY(!QFile::exists(marker));
}

QTEST_GUILESS_MAIN(tst_Keyring)
#include "tst_keyring.moc"
