/*
 * Drives a CheckCycle by hand against POP3 servers run by the test and reads the results from a
 * fake window that records rows, log, caption and accounts begun. For each test, init() builds
 * server, window, settings, timers and cycle anew; the test then adds accounts, runs ticks and
 * compares. Later tests give the cycle a state file and replace the cycle by Restart(), so that
 * only the file carries knowledge from one run to the next. Two tests use scripted servers on
 * ports of their own, where the exact order of commands, delays and failures matters.
 */
#include "mail/CheckCycle.h"
#include "mail/MailState.h"
#include "mail/StartLineTime.h"
#include "platform/TextSocket.h"
#include "support/MailFakes.h"
#include "support/MailboxServer.h"
#include "support/MessageFactory.h"
#include "support/OneSession.h"
#include "support/ScriptedPop3Server.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

// The check cycle: minute counting, passes over the enabled accounts, the caption, the beep
// rule and the re-arming of the check timer, against a behaving POP3 server.
class tst_CheckCycle : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QTest calls this before each test function, and again before each row of a data-driven one,
    // so neither a test nor a row inherits rows, counts or accounts from the one before.
    void init();
    void noAccountChangesNothing();
    void intervalCountsMinutes();
    void intervalZeroChecksEveryTick();
    void passOverEnabledAccountsInOrder();
    void passWithNoEnabledAccount();
    void beepRule();
    void beepOffKeepsAlertedCount();
    void timerFollowsThePause();
    void startLineTime_data();
    void startLineTime();
    void requestDuringAPassIsRefused();
    void stopPassEndsEveryConversation();
    void accountsChangedDuringAPassAreCheckedAsTheyWere();
    void slowAccountKeepsItsPlaceInTheLogAndTheList();
    void failingAccountLeavesTheNextOneChecked_data();
    void failingAccountLeavesTheNextOneChecked();
    void mailToldInAnEarlierRunIsNeitherFetchedNorToldAgain();
    void rowsLetGoOnceShownListTheSame();
    void unreadableMemoryIsSetAsideAndTheRunStartsAfresh_data();
    void unreadableMemoryIsSetAsideAndTheRunStartsAfresh();
    void rememberedRowsOfAnotherBuilderOrFormatAreBuiltAgain_data();
    void rememberedRowsOfAnotherBuilderOrFormatAreBuiltAgain();
    void damagedMemoryIsSetAside_data();
    void damagedMemoryIsSetAside();

private:
    // Sets up the mailbox on the server and the matching account in the settings. An account with
    // checked false still gets its mailbox, so a pass that visited it by mistake could log in and
    // would show up in the counts.
    void AddAccount(const QByteArray& user, int messages, bool checked = true);
    // A new cycle, as the next run of the program makes it.
    void Restart();

    std::unique_ptr<MailboxServer> m_server;
    std::unique_ptr<FakeMailWindow> m_window;
    // Held by value and handed to the cycle by address, so accounts and options changed after
    // init() reach a cycle that already exists.
    FakeSettings m_settings;
    std::unique_ptr<QTimer> m_timCheck;
    std::unique_ptr<QTimer> m_timBeep;
    // Declared last, therefore destroyed first: the cycle is given raw pointers to the window, the
    // settings and both timers, which must outlive it. Keep it below them.
    std::unique_ptr<CheckCycle> m_cycle;
};

void tst_CheckCycle::init()
{
    // The old cycle goes before the window and timers it points to are replaced; left to the
    // assignment further down, it would live on for a while with dangling pointers.
    m_cycle.reset();
    m_server = std::make_unique<MailboxServer>();
    m_window = std::make_unique<FakeMailWindow>();
    m_settings = FakeSettings();
    // One tick is then enough for a pass, so tests that don't set an interval get a full pass from
    // each RunCheckToEnd().
    m_settings.interval = 1;
    m_timCheck = std::make_unique<QTimer>();
    m_timCheck->setInterval(60000); // never fires within a test; the tests tick by hand
    m_timBeep = std::make_unique<QTimer>();
    m_timBeep->setInterval(60000);
    m_cycle = std::make_unique<CheckCycle>(m_window.get(), &m_settings, m_timCheck.get(),
                                           m_timBeep.get());
    m_cycle->SetPort(m_server->Port());
    m_cycle->SetReplyTimeOut(2000);
    // A fixed clock makes the log's first line predictable, so tests can compare it in full. The
    // time has a one-digit hour, minute and second, which brings out the padding.
    m_cycle->SetClock([] { return QDateTime(QDate(2026, 12, 20), QTime(9, 5, 7)); });
}

void tst_CheckCycle::Restart()
{
    // Window, settings, timers and server stay as they are; only the cycle is new. Whatever was
    // set on the old one, such as the clock or the state file, is gone, so callers must call
    // RememberIn() again, and SetClock() if they compare the start line.
    m_cycle = std::make_unique<CheckCycle>(m_window.get(), &m_settings, m_timCheck.get(),
                                           m_timBeep.get());
    m_cycle->SetPort(m_server->Port());
    m_cycle->SetReplyTimeOut(2000);
}

void tst_CheckCycle::AddAccount(const QByteArray& user, int messages, bool checked)
{
    m_server->SetUser(user, "pw", MessageFactory(7).RawMessages(messages));
    m_settings.accounts.append(
        {QStringLiteral("127.0.0.1"), QString::fromLatin1(user), QStringLiteral("pw"), checked});
}

void tst_CheckCycle::noAccountChangesNothing()
{
    m_window->caption = QStringLiteral("before");
    // With the interval at 1, a count of 4 is already past due. The test expects it to stay 4, so
    // with no account at all the tick is neither counted nor used up.
    m_cycle->MinuteCount = 4;
    m_cycle->RunCheck();
    QCOMPARE(m_window->caption, QStringLiteral("before"));
    QCOMPARE(m_window->captionChanges, 0);
    // QCOMPARE needs both sides to have the same type, hence the qint16.
    QCOMPARE(m_cycle->MinuteCount, qint16(4));
    QVERIFY(!m_timCheck->isActive());
}

void tst_CheckCycle::intervalCountsMinutes()
{
    AddAccount("alice", 2);
    // With an interval of 3 the first two ticks only count, to 1 and 2. The third connects and
    // sets the count back to 0, and the fourth, at the end, counts again without connecting.
    m_settings.interval = 3;
    QVERIFY(RunCheckToEnd(*m_cycle));
    QVERIFY(RunCheckToEnd(*m_cycle));
    QCOMPARE(m_server->ConnectionCount(), 0);
    QCOMPARE(m_cycle->MinuteCount, qint16(2));
    QCOMPARE(m_window->caption, QStringLiteral("メール:0件"));
    QVERIFY(m_timCheck->isActive());
    QVERIFY(RunCheckToEnd(*m_cycle));
    QCOMPARE(m_server->ConnectionCount(), 1);
    QCOMPARE(m_cycle->MinuteCount, qint16(0));
    QCOMPARE(m_window->caption, QStringLiteral("メール:2件"));
    m_window->rows.clear(); // a tick without a pass still shows the current count
    QVERIFY(RunCheckToEnd(*m_cycle));
    QCOMPARE(m_window->caption, QStringLiteral("メール:0件"));
    QCOMPARE(m_server->ConnectionCount(), 1);
}

void tst_CheckCycle::intervalZeroChecksEveryTick()
{
    AddAccount("alice", 1);
    m_settings.interval = 0;
    QVERIFY(RunCheckToEnd(*m_cycle));
    QVERIFY(RunCheckToEnd(*m_cycle));
    QCOMPARE(m_server->ConnectionCount(), 2);
    QCOMPARE(m_window->rows.size(), 1); // the list is rebuilt, not added to
    QCOMPARE(m_window->log.count(QStringLiteral("チェック開始")), 1); // and so is the log
}

void tst_CheckCycle::passOverEnabledAccountsInOrder()
{
    AddAccount("first", 2);
    // The disabled account sits between two enabled ones and holds 5 messages: a pass that
    // included it would list 8 rows instead of 2 + 1 = 3.
    AddAccount("skipped", 5, false);
    AddAccount("third", 1);
    QVERIFY(RunCheckToEnd(*m_cycle));
    QCOMPARE(m_server->ConnectionCount(), 2);
    QCOMPARE(m_window->rows.size(), 3);
    const QByteArrayList commands = m_server->Commands();
    QVERIFY(commands.contains("USER first"));
    QVERIFY(commands.contains("USER third"));
    QVERIFY(!commands.contains("USER skipped"));
    QCOMPARE(m_window->accountsBegun, (QStringList{"first", "third"}));
    const QString start = QStringLiteral("チェック開始(") +
                          StartLineTime(QDateTime(QDate(2026, 12, 20), QTime(9, 5, 7))) +
                          QStringLiteral(")");
    // The server's greeting must follow the start line directly, with nothing logged in between.
    QVERIFY(m_window->log.startsWith(start + QStringLiteral("\r\n+OK")));
    QVERIFY(m_window->log.endsWith(QStringLiteral("通あります\r\nチェック終了")));
    QCOMPARE(m_window->log.count(QStringLiteral("チェック終了")), 1);
    QCOMPARE(m_window->caption, QStringLiteral("メール:3件"));
    QVERIFY(!m_cycle->Checking);
}

void tst_CheckCycle::passWithNoEnabledAccount()
{
    AddAccount("off", 3, false);
    // A row left from before must vanish: with accounts present but all disabled, a pass still
    // runs, clears the list and writes its start and end lines. This differs from having no
    // account at all, where nothing is touched.
    m_window->rows.append(MailRow{});
    QVERIFY(RunCheckToEnd(*m_cycle));
    QCOMPARE(m_server->ConnectionCount(), 0);
    QVERIFY(m_window->rows.isEmpty());
    QCOMPARE(m_window->log, QStringLiteral("チェック開始(") +
                                StartLineTime(QDateTime(QDate(2026, 12, 20), QTime(9, 5, 7))) +
                                QStringLiteral(")\r\nチェック終了"));
    QCOMPARE(m_window->caption, QStringLiteral("メール:0件"));
}

void tst_CheckCycle::beepRule()
{
    AddAccount("alice", 3);
    m_settings.beep = true;
    QVERIFY(RunCheckToEnd(*m_cycle));
    QCOMPARE(m_cycle->AlertedCount, 3);
    QVERIFY(m_timBeep->isActive());
    // Stopped by hand, because a timer still running from the first alert would hide whether the
    // second pass started it again.
    m_timBeep->stop();
    QVERIFY(RunCheckToEnd(*m_cycle)); // the same count again: no new alert
    QVERIFY(!m_timBeep->isActive());
    // Emptying the mailbox takes the alerted count from 3 to 0. That is why the 2 messages set
    // next bring an alert although 2 is less than the 3 alerted earlier.
    m_server->SetUser("alice", "pw", {});
    QVERIFY(RunCheckToEnd(*m_cycle));
    QCOMPARE(m_cycle->AlertedCount, 0);
    QVERIFY(!m_timBeep->isActive()); // nothing listed, nothing to beep for
    m_server->SetUser("alice", "pw", MessageFactory(7).RawMessages(2));
    QVERIFY(RunCheckToEnd(*m_cycle));
    QCOMPARE(m_cycle->AlertedCount, 2);
    QVERIFY(m_timBeep->isActive());
}

void tst_CheckCycle::beepOffKeepsAlertedCount()
{
    AddAccount("alice", 3);
    // 9 can't come from this mailbox of 3 messages, so finding it afterwards shows that the pass
    // left the field alone.
    m_cycle->AlertedCount = 9;
    QVERIFY(RunCheckToEnd(*m_cycle));
    QCOMPARE(m_cycle->AlertedCount, 9);
    QVERIFY(!m_timBeep->isActive());
}

void tst_CheckCycle::timerFollowsThePause()
{
    AddAccount("alice", 0);
    // Pausing governs only the re-arming of the timer: a check that is due still connects, but the
    // timer stays off until a run ends with the pause lifted.
    m_settings.pause = true;
    m_cycle->MinuteCount = m_settings.interval; // check now, while paused
    QVERIFY(RunCheckToEnd(*m_cycle));
    QCOMPARE(m_server->ConnectionCount(), 1);
    QVERIFY(!m_timCheck->isActive());
    m_settings.pause = false;
    QVERIFY(RunCheckToEnd(*m_cycle));
    QVERIFY(m_timCheck->isActive());
}

void tst_CheckCycle::startLineTime_data()
{
    QTest::addColumn<QDateTime>("when");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("text");
    const QDate day(2026, 12, 20);
    // The string literals become QString values, as the columns require, because QTest's
    // operator<< for const char* converts them.
    QTest::newRow("Japanese") << QDateTime(day, QTime(9, 5, 7)) << "ja_JP"
                              << "2026/12/20 9時05分07秒";
    // At exactly midnight the text is the date alone. The next row, one second later, has the time
    // again, so the rule hangs on the whole time being zero and not on the hour.
    QTest::newRow("Japanese at midnight") << QDateTime(day, QTime(0, 0)) << "ja_JP"
                                          << "2026/12/20";
    QTest::newRow("one second after midnight") << QDateTime(day, QTime(0, 0, 1)) << "ja_JP"
                                               << "2026/12/20 0時00分01秒";
    QTest::newRow("American") << QDateTime(day, QTime(21, 5, 7)) << "en_US"
                              << "12/20/26 9:05:07 PM";
    QTest::newRow("C") << QDateTime(day, QTime(21, 5, 7)) << "C"
                       << "20 Dec 2026 21:05:07";
}

void tst_CheckCycle::startLineTime()
{
    QFETCH(QDateTime, when);
    QFETCH(QString, locale);
    QFETCH(QString, text);
    // The locale is passed in, so the expected texts don't depend on the settings of the machine
    // that runs the test.
    QCOMPARE(StartLineTime(when, QLocale(locale)), text);
}

void tst_CheckCycle::requestDuringAPassIsRefused()
{
    AddAccount("alice", 3);
    AddAccount("bob", 1);
    // Each delayed reply stretches the conversations, so that the request at 60 ms finds the pass
    // still under way.
    m_server->SetReplyDelay(30);
    int nestedRuns = 0;
    // A check request arrives while the pass waits for the server.
    QTimer::singleShot(60, m_cycle.get(), [&] {
        QVERIFY(m_cycle->Checking);
        // Makes the request due. Without this the cycle could turn it down merely because the
        // interval had not passed, and the test would prove nothing about the pass under way.
        m_cycle->MinuteCount = m_settings.interval;
        m_cycle->RunCheck(); // refused: the pass under way owns the list
        ++nestedRuns;
    });
    QVERIFY(RunCheckToEnd(*m_cycle));
    // Shows that the timer fired and the whole lambda ran: a failed QVERIFY in there returns from
    // the lambda only, not from the test.
    QCOMPARE(nestedRuns, 1);
    QCOMPARE(m_server->ConnectionCount(), 2); // one conversation per account, no second pass
    QCOMPARE(m_window->rows.size(), 4);
    QCOMPARE(m_window->log.count(QStringLiteral("チェック開始")), 1);
    QCOMPARE(m_cycle->MinuteCount, qint16(0));
}

void tst_CheckCycle::stopPassEndsEveryConversation()
{
    AddAccount("alice", 1);
    AddAccount("bob", 1);
    AddAccount("carol", 1);
    m_server->SetReplyDelay(30);
    QSignalSpy ended(m_cycle.get(), &CheckCycle::CheckEnded);
    // RunCheck() is called directly, because the test needs control back while the conversations
    // are still open.
    m_cycle->RunCheck();
    QTRY_VERIFY(m_cycle->IsConnected());
    // The program quits while the servers talk: every conversation ends there and then.
    m_cycle->StopPass();
    // Compared without returning to the event loop, so CheckEnded must be emitted inside
    // StopPass() itself and not queued for later.
    QCOMPARE(ended.size(), 1);
    QVERIFY(!m_cycle->IsConnected());
    QVERIFY(!m_cycle->Checking);
    QVERIFY(!m_timCheck->isActive()); // a stopped pass does not re-arm the timer
    QVERIFY(m_window->reports.isEmpty());
    QVERIFY(m_window->log.endsWith(QStringLiteral("チェック終了")));
    // Longer than three reply delays of 30 ms, so late replies have time to arrive and would show
    // as a second CheckEnded.
    QTest::qWait(100); // nothing of the stopped pass comes back later
    QCOMPARE(ended.size(), 1);
}

void tst_CheckCycle::accountsChangedDuringAPassAreCheckedAsTheyWere()
{
    AddAccount("alice", 1);
    AddAccount("bob", 2);
    AddAccount("carol", 3);
    m_server->SetReplyDelay(30);
    // The settings change under the pass: it goes on with the accounts it began with.
    QTimer::singleShot(60, m_cycle.get(), [&] {
        // One account removed and another renamed. A pass reading the settings live would miss bob
        // or log in as someone-else; with the accounts it began with it finds 1 + 2 + 3 = 6
        // messages.
        m_settings.accounts.removeAt(1);
        m_settings.accounts[0].user = QStringLiteral("someone-else");
    });
    QVERIFY(RunCheckToEnd(*m_cycle));
    QCOMPARE(m_server->ConnectionCount(), 3);
    QCOMPARE(m_window->accountsBegun, (QStringList{"alice", "bob", "carol"}));
    QCOMPARE(m_window->caption, QStringLiteral("メール:6件"));
}

void tst_CheckCycle::slowAccountKeepsItsPlaceInTheLogAndTheList()
{
    // The first account's server answers slowly; the second's answers at once and is done first.
    ScriptedPop3Server slow;
    ScriptedPop3Server fast;
    // Both servers follow the same script and differ only in user name and in the delay before the
    // answer to USER. CAPA, UIDL and LIST are all refused, so the cycle has to manage with STAT
    // and TOP, and the commands must come in just this order.
    const auto script = [](ScriptedPop3Server& server, const QByteArray& user, int delay) {
        server.Script()
            .Send("+OK " + user + " ready\r\n")
            .Expect("USER " + user + "\r\n")
            .Delay(delay)
            .Send("+OK\r\n")
            .Expect("PASS pw\r\n")
            .Send("+OK\r\n")
            .Expect("STAT\r\n")
            .Send("+OK 1 99\r\n")
            .Expect("CAPA\r\n")
            .Send("-ERR\r\n")
            .Expect("UIDL\r\n")
            .Send("-ERR\r\n")
            .Expect("LIST\r\n")
            .Send("-ERR\r\n")
            .Expect("TOP 1 1\r\n")
            .Send("+OK 99\r\nSubject: for " + user + "\r\n\r\n.\r\n")
            .Expect("QUIT\r\n")
            .Send("+OK\r\n")
            .Close();
    };
    script(slow, "slow", 300);
    script(fast, "fast", 0);
    m_settings.accounts = {{QStringLiteral("127.0.0.1"), QStringLiteral("slow"),
                            QStringLiteral("pw"), true, slow.Port()},
                           {QStringLiteral("127.0.0.1"), QStringLiteral("fast"),
                            QStringLiteral("pw"), true, fast.Port()}};
    // The cycle from init() was given the shared server's port. This one isn't, so each account's
    // own port, the last value in its entry, applies. The clock has to be set again too.
    m_cycle = std::make_unique<CheckCycle>(m_window.get(), &m_settings, m_timCheck.get(),
                                           m_timBeep.get());
    m_cycle->SetClock([] { return QDateTime(QDate(2026, 12, 20), QTime(9, 5, 7)); });
    // Connected before the run starts, so the end of the pass can't be missed.
    QSignalSpy ended(m_cycle.get(), &CheckCycle::CheckEnded);
    m_cycle->RunCheck();
    // The fast account is done while the slow one still waits, and nothing of it shows yet.
    QTRY_VERIFY(fast.WaitForDisconnect(1));
    QVERIFY(m_cycle->Checking);
    QVERIFY(m_window->rows.isEmpty());
    QVERIFY(!m_window->log.contains(QStringLiteral("fast")));
    QVERIFY(ended.wait(10000));

    // Departures from either script are reported here, before the log and the rows, where they
    // would show only as puzzling differences.
    QVERIFY2(slow.Failures().isEmpty() && fast.Failures().isEmpty(),
             qPrintable(slow.Failures().join(u'\n') + fast.Failures().join(u'\n')));
    // What the log holds for each account after the greeting. USER and PASS are both answered with
    // +OK, but only one such line is logged.
    const QString account = QStringLiteral("+OK\r\n+OK 1 99\r\nメールが1通あります\r\n");
    QCOMPARE(m_window->log, QStringLiteral("チェック開始(") +
                                StartLineTime(QDateTime(QDate(2026, 12, 20), QTime(9, 5, 7))) +
                                QStringLiteral(")\r\n+OK slow ready\r\n") + account +
                                QStringLiteral("+OK fast ready\r\n") + account +
                                QStringLiteral("チェック終了"));
    QCOMPARE(m_window->rows.size(), 2);
    QCOMPARE(m_window->rows[0].Subject, QStringLiteral("for slow"));
    QCOMPARE(m_window->rows[1].Subject, QStringLiteral("for fast"));
    QCOMPARE(m_window->outcomes.size(), 2);
    QVERIFY(m_window->outcomes[0].second.Ok() && m_window->outcomes[1].second.Ok());
}

void tst_CheckCycle::failingAccountLeavesTheNextOneChecked_data()
{
    QTest::addColumn<bool>("reset"); // a reset after login, or a server that falls silent
    QTest::newRow("time-out") << false;
    QTest::newRow("reset after login") << true;
}

void tst_CheckCycle::failingAccountLeavesTheNextOneChecked()
{
    QFETCH(bool, reset);
    // Each account at its own port: a conversation of its own, not the tests' usual server.
    ScriptedPop3Server failing;
    // A reference to the script the server will play, so the branch below extends that same script
    // after the login.
    ScriptedPop3Server::Steps& s = failing.Script()
                                       .Send("+OK ready\r\n")
                                       .Expect("USER bad\r\n")
                                       .Send("+OK\r\n")
                                       .Expect("PASS pw\r\n")
                                       .Send("+OK\r\n");
    if (reset)
        s.Expect("STAT\r\n").Reset();
    else
        s.Silent();
    m_server->SetUser("alice", "pw", MessageFactory(7).RawMessages(2));
    m_settings.accounts = {{QStringLiteral("127.0.0.1"), QStringLiteral("bad"),
                            QStringLiteral("pw"), true, failing.Port()},
                           {QStringLiteral("127.0.0.1"), QStringLiteral("alice"),
                            QStringLiteral("pw"), true, m_server->Port()}};
    // A check of its own, without the usual server's port for every account.
    m_cycle = std::make_unique<CheckCycle>(m_window.get(), &m_settings, m_timCheck.get(),
                                           m_timBeep.get());
    // In the time-out row nothing but this limit ends the first conversation, so it is set far
    // below the 2000 used elsewhere.
    m_cycle->SetReplyTimeOut(300);
    QVERIFY(RunCheckToEnd(*m_cycle));
    // Counts the shared server only: alice's single conversation, since the failing account talks
    // to the scripted one.
    QCOMPARE(m_server->ConnectionCount(), 1);
    QCOMPARE(m_window->rows.size(), 2);
    QCOMPARE(m_window->caption, QStringLiteral("メール:2件"));
    QVERIFY(m_window->log.contains(QStringLiteral("メール取得に失敗しました")) ||
            m_window->log.contains(QStringLiteral("ログインに失敗しました")));
    // The next account's mail line comes right before the end line, so the failure stays in the
    // first account's part of the log.
    QVERIFY(m_window->log.endsWith(QStringLiteral("通あります\r\nチェック終了")));
}

namespace {

// The server's command list runs on across cycles, so the results are totals: a test that expects
// one more fetch compares with the previous total plus one.
int Tops(const QByteArrayList& commands)
{
    return int(std::count_if(commands.cbegin(), commands.cend(),
                             [](const QByteArray& c) { return c.startsWith("TOP "); }));
}

int NewRows(const QList<MailRow>& rows)
{
    return int(std::count_if(rows.cbegin(), rows.cend(), [](const MailRow& r) { return r.IsNew; }));
}

} // namespace

void tst_CheckCycle::mailToldInAnEarlierRunIsNeitherFetchedNorToldAgain()
{
    QTemporaryDir state;
    // The mirobu folder doesn't exist yet in the fresh temporary directory; the check that the
    // file exists therefore also covers the creation of its folder.
    const QString path = state.path() + QStringLiteral("/mirobu/mirobu.state");
    // Recognising a message in a later run takes an id that stays the same between sessions, which
    // is what UIDL provides.
    m_server->SetUniqueIds(true);
    const QList<QByteArray> mail = MessageFactory(7).RawMessages(4);
    m_server->SetUser("alice", "pw", mail.mid(0, 3));
    m_settings.accounts.append(
        {QStringLiteral("127.0.0.1"), QStringLiteral("alice"), QStringLiteral("pw"), true});
    m_cycle->RememberIn(path);
    QVERIFY(RunCheckToEnd(*m_cycle));
    QCOMPARE(NewRows(m_window->rows), 3);
    QCOMPARE(Tops(m_server->Commands()), 3);
    QVERIFY(QFile::exists(path));
    const QList<MailRow> first = m_window->rows;

    // The next run: one message has come, one has gone.
    m_server->SetUser("alice", "pw", {mail[1], mail[2], mail[3]});
    Restart();
    m_cycle->RememberIn(path);
    QVERIFY(RunCheckToEnd(*m_cycle));
    QVERIFY2(!m_window->log.contains(QStringLiteral("メールの記録")), qPrintable(m_window->log));
    QCOMPARE(m_window->rows.size(), 3);
    QCOMPARE(Tops(m_server->Commands()), 4); // only the new message's header was fetched
    QCOMPARE(NewRows(m_window->rows), 1);
    QVERIFY(m_window->rows[2].IsNew);
    // The rows built from what was remembered are those the first run built.
    for (int i = 0; i < 2; ++i) {
        MailRow kept = m_window->rows[i];
        // IsNew is the one field that may differ, as the first run told these messages as new. It
        // is levelled so the whole rows can be compared, shifted by one because message 0 has
        // gone.
        kept.IsNew = true;
        QCOMPARE(kept, first[i + 1]);
    }

    // The run after that tells nothing again, and the message gone stays forgotten.
    Restart();
    m_cycle->RememberIn(path);
    // Message 0 is back, but it was dropped from memory when the second run didn't find it. It is
    // fetched and told as new once more, which makes the fifth TOP, while 1, 2 and 3 stay known.
    m_server->SetUser("alice", "pw", mail);
    QVERIFY(RunCheckToEnd(*m_cycle));
    QCOMPARE(Tops(m_server->Commands()), 5);
    QCOMPARE(NewRows(m_window->rows), 1);
    QVERIFY(m_window->rows[0].IsNew);
}

void tst_CheckCycle::rowsLetGoOnceShownListTheSame()
{
    // A cycle that keeps no listing lets each account's rows go as the window takes them, over
    // many writes: the window gets the same rows and log as from one that keeps them, and the
    // pass's row limit still falls where it did, within the first account.
    AddAccount("many", 400);
    AddAccount("few", 3);
    // Restart() comes first because clock, row limit and keeping are set on the cycle. Rows and
    // log are emptied, so the second pass can't be compared with what the first one left behind.
    const auto pass = [this](bool keeping) {
        Restart();
        m_cycle->SetClock([] { return QDateTime(QDate(2026, 12, 20), QTime(9, 5, 7)); });
        m_cycle->Options().rowLimit = 250;
        m_cycle->SetKeepingListings(keeping);
        m_window->rows.clear();
        m_window->log.clear();
        QVERIFY(RunCheckToEnd(*m_cycle));
    };
    pass(true);
    const QList<MailRow> kept = m_window->rows;
    const QString log = m_window->log;
    // The first account's 400 messages use up the limit of 250, which leaves 150 unlisted, the
    // number named in the log line; no row of the second account fits in.
    QCOMPARE(kept.size(), 250);
    QVERIFY(log.contains(QStringLiteral("一覧は250件までのため、150通を一覧に載せません")));
    pass(false);
    QCOMPARE(m_window->rows, kept);
    QCOMPARE(m_window->log, log);
}

void tst_CheckCycle::unreadableMemoryIsSetAsideAndTheRunStartsAfresh_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::newRow("not ours") << QByteArray("[frmSetting]\nServerCount=1\n");
    // Begins with the same marker as a real file but ends before any mailbox, so recognising the
    // marker alone is not enough.
    QTest::newRow("cut short") << QByteArray("MIROBU-MAILSTATE\0\0");
}

void tst_CheckCycle::unreadableMemoryIsSetAsideAndTheRunStartsAfresh()
{
    QFETCH(QByteArray, contents);
    QTemporaryDir state;
    const QString path = state.path() + QStringLiteral("/mirobu.state");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
    // Closing writes the buffered bytes out before the cycle reads the file.
    file.close();
    m_server->SetUniqueIds(true);
    AddAccount("alice", 2);
    m_cycle->RememberIn(path);
    QVERIFY(RunCheckToEnd(*m_cycle));
    // One line says so; the mail is told as on a first start, and a good file replaces the bad.
    QCOMPARE(m_window->log.count(QStringLiteral("メールの記録を読めないため")), 1);
    QVERIFY(m_window->log.contains(path + QStringLiteral(".broken")));
    // Under the pass's first line, although the file is read while the pass logs in.
    QVERIFY2(m_window->log.section(QStringLiteral("\r\n"), 1, 1)
                 .startsWith(QStringLiteral("メールの記録を読めないため")),
             qPrintable(m_window->log));
    QCOMPARE(NewRows(m_window->rows), 2);
    QFile aside(path + QStringLiteral(".broken"));
    QVERIFY(aside.open(QIODevice::ReadOnly));
    QCOMPARE(aside.readAll(), contents);
    Restart();
    m_cycle->RememberIn(path);
    QVERIFY(RunCheckToEnd(*m_cycle));
    // A shorter text than the one counted above, so it catches other log lines about the mail
    // memory as well.
    QVERIFY(!m_window->log.contains(QStringLiteral("メールの記録")));
    QCOMPARE(NewRows(m_window->rows), 0);
}

namespace {

// Gives an empty array when the file can't be opened, so a missing file fails in the caller's
// comparison or parse.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The QVERIFY here leaves only this helper: after a failure the calling test is marked as failed
// but runs on.
void WriteAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// The file as the program's first format had it: a QDataStream of the mailboxes and the SHA-256
// of all before it.
QByteArray FirstFormat(const QList<RememberedMailbox>& mailboxes)
{
    QByteArray bytes("MIROBU-MAILSTATE");
    {
        // Append keeps the marker already in the array; with WriteOnly alone, writing would start
        // at offset 0 and overwrite it.
        QDataStream out(&bytes, QIODevice::WriteOnly | QIODevice::Append);
        // Pins the encoding, so the bytes stay the same whichever Qt version runs the test.
        out.setVersion(QDataStream::Qt_6_4);
        out << quint32(1) << quint32(mailboxes.size());
        for (const RememberedMailbox& mailbox : mailboxes) {
            out << mailbox.key << quint32(mailbox.messages.size());
            for (const RememberedMessage& message : mailbox.messages)
                out << message.id << message.size << message.header;
        }
    }
    return bytes + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

} // namespace

void tst_CheckCycle::rememberedRowsOfAnotherBuilderOrFormatAreBuiltAgain_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<quint32>("builder");
    QTest::addColumn<bool>("textsTaken");
    QTest::newRow("this builder's texts") << 2 << RowBuilderVersion << true;
    QTest::newRow("another builder's texts") << 2 << RowBuilderVersion + 1 << false;
    // The builder value has no effect in this row, since FirstFormat() doesn't take one.
    QTest::newRow("the first format") << 1 << RowBuilderVersion << false;
}

void tst_CheckCycle::rememberedRowsOfAnotherBuilderOrFormatAreBuiltAgain()
{
    QFETCH(int, format);
    QFETCH(quint32, builder);
    QFETCH(bool, textsTaken);
    QTemporaryDir state;
    const QString path = state.path() + QStringLiteral("/mirobu.state");
    m_server->SetUniqueIds(true);
    AddAccount("alice", 3);
    m_cycle->RememberIn(path);
    QVERIFY(RunCheckToEnd(*m_cycle));
    const QList<MailRow> first = m_window->rows;

    // The file an earlier run wrote, its texts changed so that it shows whether they are taken.
    auto mailboxes = MailState::Parse(ReadAll(path));
    QVERIFY(mailboxes);
    QCOMPARE(mailboxes->size(), 1);
    for (RememberedMessage& message : (*mailboxes)[0].messages) {
        QVERIFY(message.texts);
        // Only the sender is altered. A row showing this text took the remembered texts; one
        // showing the first run's sender was built again from the header.
        message.texts->sender = QStringLiteral("kept text");
    }
    WriteAll(path,
             format == 1 ? FirstFormat(*mailboxes) : MailState::Serialize(*mailboxes, builder));

    Restart();
    m_cycle->RememberIn(path);
    QVERIFY(RunCheckToEnd(*m_cycle));
    QVERIFY2(!m_window->log.contains(QStringLiteral("メールの記録")), qPrintable(m_window->log));
    // Even rows that are built again cost no fetch, because the remembered header is enough.
    QCOMPARE(Tops(m_server->Commands()), 3); // those of the first run alone
    QCOMPARE(NewRows(m_window->rows), 0);
    QCOMPARE(m_window->rows.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const MailRow& row = m_window->rows[i];
        QCOMPARE(row.Sender, textsTaken ? QStringLiteral("kept text") : first[i].Sender);
        QCOMPARE(row.Subject, first[i].Subject);
        QCOMPARE(row.Date, first[i].Date);
        QCOMPARE(row.Size, first[i].Size);
    }
    // Rows built again are written with this builder's texts, in this format.
    const auto after = MailState::Parse(ReadAll(path));
    QVERIFY(after);
    for (const RememberedMessage& message : after->at(0).messages) {
        QVERIFY(message.texts);
        // Texts that were taken go back into the file unchanged; in the other two rows the marker
        // text must have been replaced by freshly built ones.
        QCOMPARE(message.texts->sender == QStringLiteral("kept text"), textsTaken);
    }
}

void tst_CheckCycle::damagedMemoryIsSetAside_data()
{
    // The number of bytes to take off the end; -2 stands for half the file.
    QTest::addColumn<int>("cut");
    QTest::addColumn<int>("flipped"); // from the end, -1 for none
    QTest::newRow("one byte changed near the end") << 0 << 5;
    QTest::newRow("one byte changed in the texts") << 0 << 60;
    QTest::newRow("cut short by a byte") << 1 << -1;
    QTest::newRow("cut in the middle") << -2 << -1;
}

void tst_CheckCycle::damagedMemoryIsSetAside()
{
    QFETCH(int, cut);
    QFETCH(int, flipped);
    QTemporaryDir state;
    const QString path = state.path() + QStringLiteral("/mirobu.state");
    m_server->SetUniqueIds(true);
    AddAccount("alice", 2);
    m_cycle->RememberIn(path);
    QVERIFY(RunCheckToEnd(*m_cycle));
    QByteArray bytes = ReadAll(path);
    // Keeps the change 60 bytes from the end inside the file, and makes sure there is real content
    // to damage.
    QVERIFY(bytes.size() > 100);
    if (flipped >= 0)
        bytes[bytes.size() - 1 - flipped] = char(bytes[bytes.size() - 1 - flipped] ^ 0x04);
    // Chopping 0 bytes leaves the length alone, so the rows with a flipped byte keep their full
    // size; with -2, 200 bytes become 100.
    bytes.chop(cut == -2 ? bytes.size() / 2 : cut);
    WriteAll(path, bytes);

    Restart();
    m_cycle->RememberIn(path);
    QVERIFY(RunCheckToEnd(*m_cycle));
    QCOMPARE(m_window->log.count(QStringLiteral("メールの記録を読めないため")), 1);
    // The file set aside must hold the damaged bytes exactly as they were, while the original path
    // again has a file that parses.
    QCOMPARE(ReadAll(path + QStringLiteral(".broken")), bytes);
    QCOMPARE(NewRows(m_window->rows), 2); // told again, as on a first start
    QVERIFY(MailState::Parse(ReadAll(path)).has_value());
}

// Runs the tests under a QCoreApplication, which gives sockets and timers their event loop without
// needing a display. The moc file is included because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(tst_CheckCycle)
#include "tst_checkcycle.moc"
