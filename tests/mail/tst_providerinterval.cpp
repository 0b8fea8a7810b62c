#include "mail/CheckCycle.h"
#include "support/MailFakes.h"
#include "support/MailboxServer.h"
#include "support/MessageFactory.h"
#include "support/OneSession.h"

#include <QTimer>
#include <QtTest>

#include <memory>

// An account whose provider refuses logins closer together than a few minutes is checked no
// more often than that, whatever the interval: a pass in between sends it nothing and lists
// what its last login found, none of it new again. Once the minimum has passed, it is checked
// on its own: its interval is the minimum.
class tst_ProviderInterval : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void limitedAccountIsHeldBetweenLogins();
    void limitedAccountIsCheckedAtItsMinimum_data();
    void limitedAccountIsCheckedAtItsMinimum();
};

void tst_ProviderInterval::limitedAccountIsHeldBetweenLogins()
{
    MailboxServer server;
    server.SetUser("limited", "pw", MessageFactory(7).RawMessages(2));
    server.SetUser("free", "pw", MessageFactory(8).RawMessages(1));
    FakeSettings settings;
    settings.interval = 1;
    settings.accounts = {
        {QStringLiteral("127.0.0.1"), QStringLiteral("limited"), QStringLiteral("pw"), true},
        {QStringLiteral("127.0.0.1"), QStringLiteral("free"), QStringLiteral("pw"), true}};
    FakeMailWindow window;
    QTimer timCheck, timBeep;
    timCheck.setInterval(60000);
    timBeep.setInterval(60000);
    CheckCycle cycle(&window, &settings, &timCheck, &timBeep);
    cycle.SetPort(server.Port());
    cycle.SetReplyTimeOut(2000);
    QDateTime now(QDate(2026, 12, 20), QTime(9, 0, 0));
    cycle.SetClock([&now] { return now; });
    cycle.SetMinimumInterval([](const SettingsValues::Account& account) {
        return account.User == QLatin1String("limited") ? 15 : 0;
    });

    QVERIFY(RunCheckToEnd(cycle));
    QCOMPARE(server.ConnectionCount(), 2);
    QCOMPARE(window.rows.size(), 3);

    for (const QTime time : {QTime(9, 1, 0), QTime(9, 14, 59)}) {
        now.setTime(time);
        QVERIFY(RunCheckToEnd(cycle));
        QCOMPARE(server.ConnectionCount(), 3 + (time.minute() == 1 ? 0 : 1));
        QCOMPARE(server.Commands().count("USER limited"), 1);
        // Its rows stay listed, in account order, and are not new again.
        QCOMPARE(window.rows.size(), 3);
        QCOMPARE(window.rows[0].IsNew, false);
        QCOMPARE(window.rows[1].IsNew, false);
        QVERIFY(window.log.contains(
            QStringLiteral("127.0.0.1 は 15 分より短い間隔のチェックを受け付けないため、前回 "
                           "(09:00) の一覧を表示します")));
    }

    now.setTime(QTime(9, 15, 0));
    QVERIFY(RunCheckToEnd(cycle));
    QCOMPARE(server.Commands().count("USER limited"), 2);
    QVERIFY(!window.log.contains(QStringLiteral("受け付けないため")));
}

void tst_ProviderInterval::limitedAccountIsCheckedAtItsMinimum_data()
{
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("minimum");
    QTest::addColumn<QList<int>>("limited"); // the minutes at which each account logs in
    QTest::addColumn<QList<int>>("free");

    QTest::newRow("interval 10, minimum 15")
        << 10 << 15 << QList<int>{0, 15, 30} << QList<int>{0, 10, 20, 30, 40};
    QTest::newRow("interval 20, minimum 15")
        << 20 << 15 << QList<int>{0, 20, 40} << QList<int>{0, 20, 40};
}

void tst_ProviderInterval::limitedAccountIsCheckedAtItsMinimum()
{
    QFETCH(int, interval);
    QFETCH(int, minimum);
    QFETCH(QList<int>, limited);
    QFETCH(QList<int>, free);
    MailboxServer server;
    server.SetUser("limited", "pw", MessageFactory(7).RawMessages(2));
    server.SetUser("free", "pw", MessageFactory(8).RawMessages(1));
    FakeSettings settings;
    settings.interval = qint16(interval);
    settings.accounts = {
        {QStringLiteral("127.0.0.1"), QStringLiteral("limited"), QStringLiteral("pw"), true},
        {QStringLiteral("127.0.0.1"), QStringLiteral("free"), QStringLiteral("pw"), true}};
    FakeMailWindow window;
    QTimer timCheck, timBeep;
    timCheck.setInterval(60000); // the test ticks the minutes itself
    timBeep.setInterval(60000);
    CheckCycle cycle(&window, &settings, &timCheck, &timBeep);
    cycle.SetPort(server.Port());
    cycle.SetReplyTimeOut(2000);
    const QDateTime start(QDate(2026, 12, 20), QTime(9, 0, 0));
    QDateTime now = start;
    cycle.SetClock([&now] { return now; });
    cycle.SetMinimumInterval([minimum](const SettingsValues::Account& account) {
        return account.User == QLatin1String("limited") ? minimum : 0;
    });

    QList<int> limitedLogins, freeLogins;
    const auto noteLogins = [&](int minute) {
        if (server.Commands().count("USER limited") > limitedLogins.size())
            limitedLogins << minute;
        if (server.Commands().count("USER free") > freeLogins.size())
            freeLogins << minute;
    };
    QSignalSpy ended(&cycle, &CheckCycle::CheckEnded);
    cycle.CheckNow();
    QVERIFY(ended.count() > 0 || ended.wait(30000));
    noteLogins(0);
    for (int minute = 1; minute < 45; ++minute) {
        now = start.addSecs(minute * 60);
        QVERIFY(RunCheckToEnd(cycle));
        noteLogins(minute);
        // Every account is listed after every pass, and the minutes go on.
        QCOMPARE(window.rows.size(), 3);
        QVERIFY(timCheck.isActive());
    }
    QCOMPARE(limitedLogins, limited);
    QCOMPARE(freeLogins, free);
}

QTEST_GUILESS_MAIN(tst_ProviderInterval)
#include "tst_providerinterval.moc"
