/*
 * Counts with a QSignalSpy how often WakeSignals emits Woke, once for D-Bus sleep messages and
 * once for changes of reachability. The sleep test sends real messages over a bus, so it has to
 * let the event loop run before it compares, and it is skipped when the bus cannot be started. The
 * network test calls ReachabilityChanged() directly and compares the count straight away.
 */
#include "platform/WakeSignals.h"
#include "support/PrivateBus.h"

#include <QDBusMessage>
#include <QtTest>

#include <memory>

using Reachability = QNetworkInformation::Reachability;

// The signals of waking: the login manager's on a private bus standing in for the system bus,
// and the network's reachability handed in.
class tst_WakeSignals : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void resumeFromSleepWakes();
    void networkReturningWakes_data();
    void networkReturningWakes();
};

void tst_WakeSignals::resumeFromSleepWakes()
{
    PrivateBus bus;
    if (!bus.IsRunning())
        QSKIP(qPrintable(bus.Error()));
    WakeSignals signals_(bus.Connect(QStringLiteral("program")));
    QDBusConnection login = bus.Connect(QStringLiteral("login-manager"));
    // Owning this name is what sets the connection apart from "other" below, which sends the same
    // path, interface and member without it.
    QVERIFY(login.registerService(QStringLiteral("org.freedesktop.login1")));
    QSignalSpy woke(&signals_, &WakeSignals::Woke);

    const auto prepareForSleep = [&](bool sleeping) {
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
        signal << sleeping;
        QVERIFY(login.send(signal));
    };
    // Going to sleep is no reason to check; coming back is. The second signal's arrival shows
    // that the first was delivered and passed over.
    prepareForSleep(true);
    prepareForSleep(false);
    QVERIFY(woke.wait(5000));
    // wait() returns at the first Woke, so the extra 100 ms gives an unwanted second one time to
    // arrive before the count is compared.
    QTest::qWait(100);
    QCOMPARE(woke.count(), 1);

    // The same signal from a program that is not the login manager is not believed.
    QDBusConnection other = bus.Connect(QStringLiteral("other"));
    QDBusMessage forged = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
        QStringLiteral("PrepareForSleep"));
    forged << false;
    QVERIFY(other.send(forged));
    // A genuine resume gives the spy something to wait for. The count goes from 1 to 2; if the
    // forged signal had counted as well, it would reach 3.
    prepareForSleep(false);
    QVERIFY(woke.wait(5000));
    QTest::qWait(100);
    QCOMPARE(woke.count(), 2);
}

void tst_WakeSignals::networkReturningWakes_data()
{
    QTest::addColumn<QList<Reachability>>("changes");
    QTest::addColumn<int>("wakes");

    QTest::newRow("back from disconnected")
        << QList<Reachability>{Reachability::Disconnected, Reachability::Online} << 1;
    QTest::newRow("back from the local network only")
        << QList<Reachability>{Reachability::Local, Reachability::Online} << 1;
    QTest::newRow("back from the site")
        << QList<Reachability>{Reachability::Site, Reachability::Online} << 1;
    // Being online for the first time is not a return, since no offline state came before it.
    QTest::newRow("online from unknown, as at start")
        << QList<Reachability>{Reachability::Online} << 0;
    QTest::newRow("online twice") << QList<Reachability>{Reachability::Disconnected,
                                                         Reachability::Online, Reachability::Online}
                                  << 1;
    QTest::newRow("going offline")
        << QList<Reachability>{Reachability::Online, Reachability::Disconnected} << 0;
    // Both steps from Disconnected to Online count, so two quick returns are not merged into one
    // wake.
    QTest::newRow("flapping") << QList<Reachability>{Reachability::Disconnected,
                                                     Reachability::Online,
                                                     Reachability::Disconnected,
                                                     Reachability::Online}
                              << 2;
}

void tst_WakeSignals::networkReturningWakes()
{
    QFETCH(QList<Reachability>, changes);
    QFETCH(int, wakes);

    // No connection was opened under this name, so the object is built on a disconnected bus and
    // only the calls below can cause a Woke.
    WakeSignals signals_{QDBusConnection(QStringLiteral("none"))};
    QSignalSpy woke(&signals_, &WakeSignals::Woke);
    for (Reachability reachability : changes)
        signals_.ReachabilityChanged(reachability);
    QCOMPARE(woke.count(), wakes);
}

QTEST_GUILESS_MAIN(tst_WakeSignals)
#include "tst_wakesignals.moc"
