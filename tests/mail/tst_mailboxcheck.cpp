/*
 * Drives one POP3 check at a time against a server that follows a script, then compares the bytes
 * sent, the log, the rows and the outcome. init() builds a new server, window and OneSession
 * before each test; the test writes the script, Check() plays the conversation, and VerifyEnded()
 * closes nearly every test. The expected texts are put together from a few constants, as a
 * failure's log has a fixed shape: what went wrong, what had arrived of the reply, then a headline
 * naming the account. A few tests leave the session aside and use a TextSocket directly.
 */
#include "mail/HeaderCache.h"
#include "mail/Pop3Session.h"
#include "platform/TextSocket.h"
#include "support/MailFakes.h"
#include "support/OneSession.h"
#include "support/RefusingPort.h"
#include "support/ScriptedPop3Server.h"

#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

using Steps = ScriptedPop3Server::Steps;

// The listed size is taken from the first line, here 120. The line with a single dot ends the
// reply, and repliesInPieces() cuts this text by its length, so its ending must stay as it is.
const QByteArray Top1 = "+OK 120 octets\r\nFrom: a@example.jp\r\nSubject: first\r\n"
                        "Date: Sun, 20 Dec 2026 09:00:00 +0900\r\n\r\nbody\r\n.\r\n";
const QByteArray Top2 = "+OK 200 octets\r\nFrom: b@example.jp\r\nSubject: second\r\n"
                        "Date: Sun, 20 Dec 2026 10:00:00 +0900\r\n\r\nbody\r\n.\r\n";
// The failure as the outcome and the box tell it, and as the log's line names the account.
const QString LoginHeadline = QStringLiteral("ログインに失敗しました");
// Stands for a failure after the login, from STAT on; before that the login headline applies.
const QString FetchHeadline = QStringLiteral("メール取得に失敗しました");
// The user and host that init() puts into the settings; a change there has to be made here too.
const QString OfAccount = QStringLiteral(" (alice@127.0.0.1)");
// Built from the constants above it, which works because constants of one file are initialised in
// the order they are written. It ends with an empty line and FetchFailed does not, which matters
// where whole logs are compared.
const QString LoginFailed = LoginHeadline + OfAccount + QStringLiteral("\r\n\r\n");
const QString FetchFailed = FetchHeadline + OfAccount + QStringLiteral("\r\n");
// The space before the line end belongs to the logged text.
const QString TimeOut = QStringLiteral("タイムアウト \r\n");
const QString Closed = QStringLiteral("サーバーが接続を閉じました\r\n");

// A server of the plain protocol knows none of the commands that a pass asks after STAT.
Steps& WithoutExtensions(Steps& s)
{
    // With all three refused, the rows have no ids and their sizes have to come from the TOP
    // replies. The signature is the one that Then() takes, so the block fits into a chain after
    // the STAT reply. An empty mailbox must not use it, as these commands are not sent then.
    return s.Expect("CAPA\r\n")
        .Send("-ERR unknown command\r\n")
        .Expect("UIDL\r\n")
        .Send("-ERR unknown command\r\n")
        .Expect("LIST\r\n")
        .Send("-ERR unknown command\r\n");
}

} // namespace

// One POP3 conversation against a scripted server: what is sent, what is logged, which rows are
// listed, and that the socket ends closed whatever the server does.
class tst_MailboxCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void wholeConversation();
    void emptyMailbox();
    void loginFailures_data();
    void loginFailures();
    void fetchFailureAtStat();
    void fetchFailureAtSecondOfThreeTops();
    void repliesInPieces();
    void doubleByteCharacterSplitAcrossReads();
    void silentGreetingTimesOut();
    void replyWaitingWhenTheClockRunsOutIsRead();
    void slowReplyTimesOutThoughDataKeepsComing();
    void serverAnswersQuitButKeepsTheLineOpen();
    void serverClosesWithoutAnsweringQuit();
    void connectionRefused();
    void connectsToTheAccountsPort();
    void connectCallFailsWhenSocketIsOpen();
    void endlessReplyIsCutOff();
    void rowsOfAPassAreBounded();
    void textOfAPassIsBounded();
    void badMessageCounts_data();
    void badMessageCounts();
    void garbageAndNulInAReply();
    void closeInTheMiddleOfAReply_data();
    void closeInTheMiddleOfAReply();
    void storedValuesWithLineBreaksAreNotSent_data();
    void storedValuesWithLineBreaksAreNotSent();
    void socketRefusesLineBreaksInsideACommand_data();
    void socketRefusesLineBreaksInsideACommand();
    void ownLinesStartOnALineOfTheirOwn();
    void startupCheckShowsBoxes();
    void startupCheckBoxForEveryFailure_data();
    void startupCheckBoxForEveryFailure();
    void resetAfterLogin();

private:
    // The greeting, USER and PASS, all accepted.
    Steps& LoggedIn();
    // Plays account 1 to its end before it returns; the tests read the log and the rows right
    // after it. The script has to be written first.
    void Check() { m_check->CheckMailbox(1); }
    QString Failures() const { return m_server->Failures().join(u'\n'); }
    void VerifyEnded();

    // The members live from init() to the next init(); only m_settings and m_startup are plain
    // values that init() has to put back by hand.
    std::unique_ptr<ScriptedPop3Server> m_server;
    // Never started: it just holds the time-out in use. A test that changes the interval must also
    // pass the value to m_check, as the session does not look at this timer.
    std::unique_ptr<QTimer> m_timeOut;
    // For the tests of TextSocket itself. The session has a socket of its own, which VerifyEnded()
    // looks at.
    std::unique_ptr<TextSocket> m_socket;
    std::unique_ptr<FakeMailWindow> m_window;
    // The session holds a pointer to it, so accounts changed after init() still take effect in
    // Check().
    FakeSettings m_settings;
    // Also handed over as a pointer: a test sets it just before Check() to play the check at
    // program start.
    bool m_startup = false;
    // Declared last, so it is destroyed before the window and the settings it points to.
    std::unique_ptr<OneSession> m_check;
};

// Qt Test calls it before each test function and before each row of a data-driven one, so no
// connection, log or row carries over.
void tst_MailboxCheck::init()
{
    m_server = std::make_unique<ScriptedPop3Server>();
    QVERIFY(m_server->Port() != 0);
    m_timeOut = std::make_unique<QTimer>();
    m_timeOut->setInterval(400); // a reply time-out short enough for tests
    m_socket = std::make_unique<TextSocket>();
    m_window = std::make_unique<FakeMailWindow>();
    // Wipes what an earlier test put into the accounts, as this member is not made anew.
    m_settings = FakeSettings();
    m_settings.accounts = {
        {QStringLiteral("127.0.0.1"), QStringLiteral("alice"), QStringLiteral("secret"), true}};
    m_startup = false;
    m_check = std::make_unique<OneSession>(m_window.get(), &m_settings);
    m_check->SetReplyTimeOut(m_timeOut->interval());
    m_check->SetStartupFlag(&m_startup);
    // Takes precedence over the port in the account. connectsToTheAccountsPort() builds a session
    // without it to test the other way.
    m_check->SetPort(m_server->Port());
}

// The session goes first, while the server, window and settings it works with still exist.
void tst_MailboxCheck::cleanup()
{
    m_check.reset();
    m_socket.reset();
    m_server.reset();
}

// Starts the script and returns it, so a test goes on with what follows the login. In the log such
// a conversation begins with "+OK ready" and "+OK user"; the reply to PASS is not logged, which
// the expected logs rely on.
Steps& tst_MailboxCheck::LoggedIn()
{
    return m_server->Script()
        .Send("+OK ready\r\n")
        .Expect("USER alice\r\n")
        .Send("+OK user\r\n")
        .Expect("PASS secret\r\n")
        .Send("+OK logged in\r\n");
}

// Holds for failed and refused checks too: each leaves a finished session behind. A failed check
// in here returns only from this method, so it is called at the end of a test.
void tst_MailboxCheck::VerifyEnded()
{
    QVERIFY(m_check->Last() && m_check->Last()->IsFinished());
    // 0 is the state of a closed socket, the same value that connectCallFailsWhenSocketIsOpen()
    // finds after Close().
    QCOMPARE(m_check->Last()->Socket().State(), qint16(0));
    // Looks for the password that init() sets; a test that stores another password is not covered
    // by it.
    QVERIFY2(!m_window->log.contains(QStringLiteral("secret")), "the password must not be logged");
}

void tst_MailboxCheck::wholeConversation()
{
    LoggedIn()
        .Expect("STAT\r\n")
        .Send("+OK 2 320\r\n")
        .Then(WithoutExtensions)
        .Expect("TOP 1 1\r\n")
        .Send(Top1)
        .Expect("TOP 2 1\r\n")
        .Send(Top2)
        .Expect("QUIT\r\n")
        .Send("+OK bye\r\n")
        .Close();
    Check();
    QVERIFY2(m_server->Failures().isEmpty(), qPrintable(Failures()));
    // The first CAPA, before USER, is not among the script's steps and yet causes no failure. It
    // shows up only here, where all received bytes are compared.
    QCOMPARE(m_server->Received(1),
             QByteArray("CAPA\r\nUSER alice\r\nPASS secret\r\nSTAT\r\nCAPA\r\nUIDL\r\nLIST\r\n"
                        "TOP 1 1\r\nTOP 2 1\r\nQUIT\r\n"));
    // Of the replies, the log keeps the greeting and those to USER and STAT. The refusals of CAPA,
    // UIDL and LIST leave no trace, since a server without them is no error.
    QCOMPARE(m_window->log, QStringLiteral("+OK ready\r\n+OK user\r\n+OK 2 320\r\n"
                                           "メールが2通あります\r\n"));
    QCOMPARE(m_window->rows.size(), 2);
    // Each row names its mailbox; without UIDL the server gives no id.
    QCOMPARE(
        m_window->rows[0],
        (MailRow{QStringLiteral("127.0.0.1"), QStringLiteral("120"), QStringLiteral("a@example.jp"),
                 QStringLiteral("first"), QStringLiteral("Sun, 20 Dec 2026 09:00:00 +0900"), true,
                 HeaderCache::Key(QStringLiteral("127.0.0.1"), m_server->Port(),
                                  QStringLiteral("alice")),
                 QByteArray()}));
    QCOMPARE(m_window->rows[1].Subject, QStringLiteral("second"));
    QVERIFY(m_check->Outcome().Ok());
    QCOMPARE(m_check->Failure(), QString());
    VerifyEnded();
}

// With a count of 0 the check goes from STAT straight to QUIT; the script would report a CAPA,
// UIDL or LIST in between as a failure.
void tst_MailboxCheck::emptyMailbox()
{
    LoggedIn().Expect("STAT\r\n").Send("+OK 0 0\r\n").Expect("QUIT\r\n").Send("+OK\r\n").Close();
    Check();
    QVERIFY2(m_server->Failures().isEmpty(), qPrintable(Failures()));
    QVERIFY(!m_server->Received(1).contains("TOP"));
    QCOMPARE(m_window->log,
             QStringLiteral("+OK ready\r\n+OK user\r\n+OK 0 0\r\nメールは有りません\r\n"));
    QVERIFY(m_window->rows.isEmpty());
    VerifyEnded();
}

void tst_MailboxCheck::loginFailures_data()
{
    QTest::addColumn<int>("step"); // 0 greeting, 1 USER, 2 PASS
    QTest::addColumn<bool>("closes");
    QTest::addColumn<QString>("log");
    // What the outcome tells: the headline, a colon and the server's reply without its line end.
    // The log has the same reply on a line of its own, followed by an empty line.
    QTest::addColumn<QString>("failure");
    QTest::newRow("negative greeting")
        << 0 << false << QStringLiteral("-ERR go away\r\n\r\n") + LoginFailed
        << LoginHeadline + QStringLiteral(": -ERR go away");
    QTest::newRow("USER refused") << 1 << false
                                  << QStringLiteral("+OK ready\r\n-ERR no such user\r\n\r\n") +
                                         LoginFailed
                                  << LoginHeadline + QStringLiteral(": -ERR no such user");
    QTest::newRow("PASS refused and the server closes")
        << 2 << true
        << QStringLiteral("+OK ready\r\n+OK user\r\n-ERR wrong password\r\n\r\n") + LoginFailed
        << LoginHeadline + QStringLiteral(": -ERR wrong password");
}

void tst_MailboxCheck::loginFailures()
{
    QFETCH(int, step);
    QFETCH(bool, closes);
    QFETCH(QString, log);
    QFETCH(QString, failure);
    // Plays the login up to the step that fails. After the refusal the server mostly stays silent
    // with the line open, so the client has to be the one that hangs up.
    Steps& s = m_server->Script();
    if (step == 0) {
        s.Send("-ERR go away\r\n").Silent();
    } else {
        s.Send("+OK ready\r\n").Expect("USER alice\r\n");
        if (step == 1) {
            s.Send("-ERR no such user\r\n").Silent();
        } else {
            s.Send("+OK user\r\n").Expect("PASS secret\r\n").Send("-ERR wrong password\r\n");
            if (closes)
                s.Close();
            else
                s.Silent();
        }
    }
    Check();
    QCOMPARE(m_window->log, log);
    QCOMPARE(m_check->Failure(), failure);
    QVERIFY2(!m_server->Received(1).contains("QUIT"), "no QUIT after a failed login");
    QVERIFY(m_window->rows.isEmpty());
    // Waits until the server itself sees the end, which shows that the connection was really
    // closed and not just marked as finished.
    QVERIFY(m_server->WaitForDisconnect(1));
    VerifyEnded();
}

void tst_MailboxCheck::fetchFailureAtStat()
{
    // Unlike a failed login, a failure after PASS still ends with QUIT, and the script insists on
    // it.
    LoggedIn()
        .Expect("STAT\r\n")
        .Send("-ERR maildrop locked\r\n")
        .Expect("QUIT\r\n")
        .Send("+OK\r\n")
        .Close();
    Check();
    QVERIFY2(m_server->Failures().isEmpty(), qPrintable(Failures()));
    QCOMPARE(m_window->log,
             QStringLiteral("+OK ready\r\n+OK user\r\n-ERR maildrop locked\r\n\r\n") + FetchFailed);
    QCOMPARE(m_check->Failure(), FetchHeadline + QStringLiteral(": -ERR maildrop locked"));
    VerifyEnded();
}

void tst_MailboxCheck::fetchFailureAtSecondOfThreeTops()
{
    LoggedIn()
        .Expect("STAT\r\n")
        .Send("+OK 3 900\r\n")
        .Then(WithoutExtensions)
        .Expect("TOP 1 1\r\n")
        .Send(Top1)
        .Expect("TOP 2 1\r\n")
        .Send("-ERR no such message\r\n")
        .Expect("QUIT\r\n")
        .Send("+OK\r\n")
        .Close();
    Check();
    QVERIFY2(m_server->Failures().isEmpty(), qPrintable(Failures()));
    // The first refused TOP ends the fetching; the row listed before it stays.
    QVERIFY(!m_server->Received(1).contains("TOP 3 1"));
    QCOMPARE(m_window->rows.size(), 1);
    QVERIFY(m_window->log.endsWith(
        QStringLiteral("メールが3通あります\r\n-ERR no such message\r\n\r\n") + FetchFailed));
    VerifyEnded();
}

// "+OK 1" and "2 99" must be read as 12 messages, not as 1 before the rest arrives. Top1 is cut 4
// and 2 bytes before its end, so the reads bring "...body" with a CR, then an LF and the dot, then
// the last CR LF.
void tst_MailboxCheck::repliesInPieces()
{
    // The greeting and the count line arrive in pieces: the log and the count see whole lines,
    // and the terminator split over three reads still ends the TOP reply.
    m_server->Script()
        .Send("+O", {}, 20)
        .Delay(30)
        .Send("K rea", {}, 20)
        .Delay(30)
        .Send("dy\r\n")
        .Expect("USER alice\r\n")
        .Send("+OK user\r\n")
        .Expect("PASS secret\r\n")
        .Send("+OK\r\n")
        .Expect("STAT\r\n")
        .Send("+OK 1", {}, 20)
        .Delay(30)
        .Send("2 99\r\n")
        .Then(WithoutExtensions)
        .Expect("TOP 1 1\r\n")
        .Send(Top1, {int(Top1.size()) - 4, int(Top1.size()) - 2})
        .Expect("TOP 2 1\r\n")
        .Send(Top2)
        .Expect("TOP 3 1\r\n")
        .Send("-ERR enough\r\n")
        .Expect("QUIT\r\n")
        .Send("+OK\r\n")
        .Close();
    Check();
    QVERIFY2(m_server->Failures().isEmpty(), qPrintable(Failures()));
    QVERIFY2(m_window->log.startsWith(
                 QStringLiteral("+OK ready\r\n+OK user\r\n+OK 12 99\r\nメールが12通あります\r\n")),
             qPrintable(m_window->log));
    // The server counts 12 messages, but the refusal of the third TOP ends the pass after two
    // rows.
    QCOMPARE(m_window->rows.size(), 2);
    QCOMPARE(m_window->rows[0].Size, QStringLiteral("120"));
    VerifyEnded();
}

void tst_MailboxCheck::doubleByteCharacterSplitAcrossReads()
{
    // "Subject: あい" in code page 932, split between the two bytes of "い".
    const QByteArray top = "+OK 50\r\nSubject: \x82\xa0\x82\xa2\r\n\r\n.\r\n";
    // The first line takes 8 bytes and "Subject: " 9, so the characters are at 17 and 19, and the
    // cut falls at 20, between 0x82 and 0xA2. Decoding each read for itself would lose the second
    // character.
    const int split = top.indexOf("\xa2");
    LoggedIn()
        .Expect("STAT\r\n")
        .Send("+OK 1 50\r\n")
        .Then(WithoutExtensions)
        .Expect("TOP 1 1\r\n")
        .Send(top, {split})
        .Expect("QUIT\r\n")
        .Send("+OK\r\n")
        .Close();
    Check();
    QCOMPARE(m_window->rows.size(), 1);
    QCOMPARE(m_window->rows[0].Subject, QStringLiteral("あい"));
    VerifyEnded();
}

void tst_MailboxCheck::silentGreetingTimesOut()
{
    m_server->Script().Silent();
    Check();
    // The empty line is the place of the received reply, of which nothing came;
    // slowReplyTimesOutThoughDataKeepsComing() has text there.
    QCOMPARE(m_window->log, TimeOut + QStringLiteral("\r\n") + LoginFailed);
    QVERIFY((m_check->Outcome().kind == SessionOutcome::Kind::TimedOut));
    // The first cause is named, not the silence that follows it.
    QCOMPARE(m_check->Failure(), LoginHeadline + QStringLiteral(": タイムアウト"));
    VerifyEnded();
}

void tst_MailboxCheck::replyWaitingWhenTheClockRunsOutIsRead()
{
    // As after a stop and a resume of the process: the reply is in the socket, the event loop has
    // not read it yet, and the clock has run out.
    m_server->Script()
        .Send("+OK ready\r\n")
        .Expect("USER alice\r\n")
        .Send("+OK user\r\n")
        .Mark(QStringLiteral("answered"))
        .Expect("PASS secret\r\n")
        .Send("+OK logged in\r\n")
        .Expect("STAT\r\n")
        .Send("+OK 0 0\r\n")
        .Expect("QUIT\r\n")
        .Send("+OK bye\r\n")
        .Close();
    bool ranOut = false;
    connect(m_server.get(), &ScriptedPop3Server::StepMarked, this, [this, &ranOut] {
        // Finds the session's own clock by its object name. If that name changes, the lambda
        // returns early and the check of ranOut below fails, so the test cannot pass without
        // having tested anything.
        auto* clock = m_check->Last()->findChild<QTimer*>(QStringLiteral("timTimeOut"));
        if (!clock || !clock->isActive())
            return;
        // What the event loop does when the interval has passed, before it looks at the socket.
        QTimerEvent due(clock->timerId());
        // sendEvent() delivers at once, so the session handles the time-out before the event loop
        // gets to the reply that lies in the socket.
        QCoreApplication::sendEvent(clock, &due);
        ranOut = true;
    });
    Check();
    // Without this, a clock that was not running at the marked step would leave an ordinary
    // conversation that passes anyway.
    QVERIFY(ranOut);
    QVERIFY2(!m_window->log.contains(TimeOut), qPrintable(m_window->log));
    QVERIFY2(m_check->Outcome().Ok(), qPrintable(m_check->Failure()));
    QVERIFY2(m_server->Failures().isEmpty(), qPrintable(Failures()));
    VerifyEnded();
}

// A clock started again by each arriving piece would never run out here, as the server goes on
// sending and the terminating dot never comes.
void tst_MailboxCheck::slowReplyTimesOutThoughDataKeepsComing()
{
    // Data keeps arriving, but a reply must be whole within the time-out of its wait.
    LoggedIn()
        .Expect("STAT\r\n")
        .Send("+OK 1 10\r\n")
        .Then(WithoutExtensions)
        .Expect("TOP 1 1\r\n")
        .Stream("X-Slow: header line\r\n", 50);
    Check();
    // Many lines have arrived by then, but the log shows just the first line of the unfinished
    // reply.
    QVERIFY2(m_window->log.contains(TimeOut + QStringLiteral("X-Slow: header line\r\n\r\n") +
                                    FetchFailed),
             qPrintable(m_window->log));
    QVERIFY(m_window->rows.isEmpty());
    VerifyEnded();
}

void tst_MailboxCheck::serverAnswersQuitButKeepsTheLineOpen()
{
    LoggedIn().Expect("STAT\r\n").Send("+OK 0 0\r\n").AnswerQuitKeepOpen("+OK bye\r\n");
    Check();
    // The close is waited for until the time-out; then the socket is closed, and the account
    // counts as checked.
    QVERIFY(m_window->log.endsWith(QStringLiteral("メールは有りません\r\n") + TimeOut));
    // By then the mailbox has been read in full, so a missing close costs time but does not turn
    // the check into a failure.
    QVERIFY(m_check->Outcome().Ok());
    VerifyEnded();
}

void tst_MailboxCheck::serverClosesWithoutAnsweringQuit()
{
    // The server hangs up on QUIT without a reply, which must not be logged as an error, since the
    // work was done.
    LoggedIn().Expect("STAT\r\n").Send("+OK 0 0\r\n").Expect("QUIT\r\n").Close();
    Check();
    // Nothing can arrive on a socket the program has closed: no time-out is waited for.
    QVERIFY(m_window->log.endsWith(QStringLiteral("メールは有りません\r\n")));
    QVERIFY(!m_window->log.contains(QStringLiteral("タイムアウト")));
    QVERIFY(!m_window->log.contains(QStringLiteral("ソケットエラー")));
    VerifyEnded();
}

void tst_MailboxCheck::connectionRefused()
{
    // Has to stay alive until the check is over, as it is what keeps the port refusing.
    RefusingPort refusing;
    const quint16 port = refusing.Port();
    QVERIFY(port != 0);
    m_check->SetPort(port);
    m_server->Script(); // not used
    Check();
    // Named as what it is, in Japanese, the number after the sentence; no login was refused.
    const QString errorLine =
        QStringLiteral("サーバー 127.0.0.1 のポート %1 に接続を拒否されました。").arg(port);
    // Qt's number for a refused connection is 0, so the text reads " (ソケットエラー 0)". It has to be
    // the end of the error line, directly before the headline.
    const QString number = QStringLiteral(" (ソケットエラー %1)\r\n")
                               .arg(int(QAbstractSocket::ConnectionRefusedError));
    QVERIFY2(m_window->log.startsWith(errorLine), qPrintable(m_window->log));
    QVERIFY2(m_window->log.endsWith(number + QStringLiteral("接続できませんでした") + OfAccount +
                                    QStringLiteral("\r\n\r\n")),
             qPrintable(m_window->log));
    // The headline for connecting replaces the login's, though the failure comes at the same early
    // stage as a silent greeting.
    QVERIFY(!m_window->log.contains(LoginHeadline));
    QVERIFY(!m_window->log.contains(QStringLiteral("Connection refused")));
    QCOMPARE(m_check->Outcome().kind, SessionOutcome::Kind::SocketError);
    // Here the headline comes first and the socket's sentence after it, the reverse of their order
    // in the log.
    QVERIFY2(m_check->Failure().startsWith(QStringLiteral("接続できませんでした: ") + errorLine),
             qPrintable(m_check->Failure()));
    VerifyEnded();
}

void tst_MailboxCheck::connectsToTheAccountsPort()
{
    // Without the test's port in its way, the check goes where the account says.
    m_check = std::make_unique<OneSession>(m_window.get(), &m_settings);
    m_check->SetReplyTimeOut(m_timeOut->interval());
    // Set after the session was built, and still used, because the session reads the settings
    // through its pointer.
    m_settings.accounts[0].port = m_server->Port();
    LoggedIn()
        .Expect("STAT\r\n")
        .Send("+OK 0 0\r\n")
        .Expect("QUIT\r\n")
        .Send("+OK bye\r\n")
        .Close();
    Check();
    QVERIFY2(m_window->log.contains(QStringLiteral("メールは有りません")),
             qPrintable(m_window->log));
    QCOMPARE(Failures(), QString());
    VerifyEnded();
}

void tst_MailboxCheck::connectCallFailsWhenSocketIsOpen()
{
    // A socket connects once: a second call leaves the first connection as it was.
    m_server->Script().Silent();
    QVERIFY(m_socket->Connect(QStringLiteral("127.0.0.1"), m_server->Port()));
    // Refused although the first attempt may still be under way: an attempt in progress counts as
    // open.
    QVERIFY(!m_socket->Connect(QStringLiteral("127.0.0.1"), m_server->Port()));
    // Any state but 0 will do, as the first connection may be complete or not at this point.
    QVERIFY(m_socket->State() != 0);
    m_socket->Close();
    QCOMPARE(m_socket->State(), qint16(0));
}

void tst_MailboxCheck::endlessReplyIsCutOff()
{
    // Small enough to be reached quickly. A streamed piece is 16386 bytes, so the sixteenth brings
    // the total to 262176 and passes the limit of 262144.
    m_check->Options().replyLimit = 256 * 1024;
    m_timeOut->setInterval(20000);
    m_check->SetReplyTimeOut(20000); // the cut-off, not the time-out, must end the wait
    LoggedIn()
        .Expect("STAT\r\n")
        .Send("+OK 1 10\r\n")
        .Then(WithoutExtensions)
        .Expect("TOP 1 1\r\n")
        .Stream(QByteArray(16 * 1024, 'x') + "\r\n");
    Check();
    QVERIFY(!m_window->log.contains(QStringLiteral("タイムアウト")));
    QVERIFY2(m_window->log.contains(
                 QStringLiteral("受信データが大きすぎるため受信を打ち切りました\r\n")),
             qPrintable(m_window->log.left(2000)));
    QVERIFY(m_window->log.endsWith(FetchFailed));
    // A quarter of a megabyte arrived, but the log must keep no more than a short piece of it.
    QVERIFY(m_window->log.size() < 4096);
    QCOMPARE(m_check->Outcome().kind, SessionOutcome::Kind::CutOff);
    VerifyEnded();
}

void tst_MailboxCheck::rowsOfAPassAreBounded()
{
    // A pass lists no more rows than its limit, whatever the server counts, and no value longer
    // than a list shows.
    m_check->Options().rowLimit = 2;
    // Takes one of the two places, so this account may add a single row.
    m_window->rows = {MailRow{}}; // a row of an account checked before in the same pass
    // Far longer than a list shows, to see the value cut as well.
    const QByteArray subject(200000, 's');
    LoggedIn()
        .Expect("STAT\r\n")
        .Send("+OK 2147483647 320\r\n")
        .Then(WithoutExtensions)
        .Expect("TOP 1 1\r\n")
        .Send("+OK 9\r\nSubject: " + subject + "\r\n\r\n.\r\n")
        .Expect("QUIT\r\n")
        .Send("+OK bye\r\n")
        .Close();
    Check();
    QVERIFY2(m_server->Failures().isEmpty(), qPrintable(Failures()));
    // The limit stops the asking, not just the listing: with one place left, the second message is
    // not even fetched.
    QVERIFY(!m_server->Received(1).contains("TOP 2 1"));
    QCOMPARE(m_window->rows.size(), 2);
    // A cut value has MaxShownLength characters and then the ellipsis, U+2026, hence the one more.
    QCOMPARE(m_window->rows[1].Subject.size(), MaxShownLength + 1);
    QVERIFY(m_window->rows[1].Subject.endsWith(QChar(0x2026)));
    // Of 2147483647 messages one was listed, which leaves 2147483646. The count is the largest
    // 32-bit signed number, so arithmetic that adds to it in an int would overflow.
    QVERIFY2(m_window->log.endsWith(
                 QStringLiteral("メールが2147483647通あります\r\n"
                                "一覧は2件までのため、2147483646通を一覧に載せません\r\n")),
             qPrintable(m_window->log));
    VerifyEnded();
}

void tst_MailboxCheck::textOfAPassIsBounded()
{
    // Rows of the longest values: the second would take the pass past its characters.
    m_check->Options().textLimit = 1500;
    const QByteArray top = "+OK 9\r\nSubject: " + QByteArray(5000, 's') + "\r\n\r\n.\r\n";
    LoggedIn()
        .Expect("STAT\r\n")
        .Send("+OK 2 320\r\n")
        .Then(WithoutExtensions)
        .Expect("TOP 1 1\r\n")
        .Send(top)
        .Expect("TOP 2 1\r\n")
        .Send(top)
        .Expect("QUIT\r\n")
        .Send("+OK bye\r\n")
        .Close();
    Check();
    QVERIFY2(m_server->Failures().isEmpty(), qPrintable(Failures()));
    // The row that would pass the limit is left out whole, not shortened to fit.
    QCOMPARE(m_window->rows.size(), 1);
    QVERIFY2(m_window->log.endsWith(
                 QStringLiteral("一覧の文字数が上限に達したため、1通を一覧に載せません\r\n")),
             qPrintable(m_window->log));
    VerifyEnded();
}

void tst_MailboxCheck::badMessageCounts_data()
{
    // Complete replies that start with +OK but give no usable count.
    QTest::addColumn<QByteArray>("stat");
    QTest::newRow("missing") << QByteArray("+OK\r\n");
    QTest::newRow("not a number") << QByteArray("+OK many messages\r\n");
    QTest::newRow("negative") << QByteArray("+OK -5 100\r\n");
    QTest::newRow("no second space") << QByteArray("+OK 0\r\n");
}

void tst_MailboxCheck::badMessageCounts()
{
    QFETCH(QByteArray, stat);
    // The script goes from STAT straight to QUIT: such a reply is taken as an empty mailbox, not
    // as an error, and no TOP may follow.
    LoggedIn().Expect("STAT\r\n").Send(stat).Expect("QUIT\r\n").Send("+OK\r\n").Close();
    Check();
    QVERIFY2(m_server->Failures().isEmpty(), qPrintable(Failures()));
    QVERIFY(!m_server->Received(1).contains("TOP"));
    // The odd reply itself is logged as it came, so the cause can still be seen. A STAT reply
    // broken off by a close is treated otherwise; see closeInTheMiddleOfAReply().
    QVERIFY(m_window->log.endsWith(QString::fromLatin1(stat) +
                                   QStringLiteral("メールは有りません\r\n")));
    VerifyEnded();
}

void tst_MailboxCheck::garbageAndNulInAReply()
{
    // The NULs are added as byte arrays of their own, since a string literal turned into a
    // QByteArray ends at its first NUL.
    QByteArray garbage = "+OK 7\r\nFrom: \x01\x02\xff\xfe";
    garbage += QByteArray(1, '\0') + "\x80\x82\r\nSubject: =?iso-2022-jp?B?GyRCJCIbKEI=?=";
    garbage += QByteArray(3, '\0') + "\r\n\r\n.\r\n";
    LoggedIn()
        .Expect("STAT\r\n")
        .Send("+OK 1 7\r\n")
        .Then(WithoutExtensions)
        .Expect("TOP 1 1\r\n")
        .Send(garbage)
        .Expect("QUIT\r\n")
        .Send("+OK\r\n")
        .Close();
    Check();
    QCOMPARE(m_window->rows.size(), 1);
    // The NUL characters show as spaces, which the end of the value drops.
    QCOMPARE(m_window->rows[0].Subject, QStringLiteral("あ"));
    // Bytes that form no character become U+FFFD; the row is listed all the same, and the subject
    // after them is read correctly.
    QVERIFY(m_window->rows[0].Sender.contains(QChar(0xFFFD)));
    VerifyEnded();
}

void tst_MailboxCheck::closeInTheMiddleOfAReply_data()
{
    QTest::addColumn<int>("step"); // 0 greeting, 1 USER, 2 PASS, 3 STAT, 4 TOP
    // What still arrives of the reply before the close; empty means nothing. The log shows it
    // after the line about the close, or an empty line in its place.
    QTest::addColumn<QByteArray>("cut");
    QTest::addColumn<QString>("log");
    // What the log holds once USER is answered; the rows from PASS on build on it.
    const QString loggedIn = QStringLiteral("+OK ready\r\n+OK user\r\n");
    QTest::newRow("greeting, nothing sent")
        << 0 << QByteArray() << Closed + QStringLiteral("\r\n") + LoginFailed;
    QTest::newRow("greeting cut short")
        << 0 << QByteArray("+OK rea") << Closed + QStringLiteral("+OK rea\r\n") + LoginFailed;
    QTest::newRow("USER unanswered")
        << 1 << QByteArray()
        << QStringLiteral("+OK ready\r\n") + Closed + QStringLiteral("\r\n") + LoginFailed;
    QTest::newRow("PASS refusal cut short")
        << 2 << QByteArray("-ER") << loggedIn + Closed + QStringLiteral("-ER\r\n") + LoginFailed;
    // "+OK par" may have been the start of any count: no answer, not an empty mailbox.
    QTest::newRow("STAT cut short")
        << 3 << QByteArray("+OK par")
        << loggedIn + Closed + QStringLiteral("+OK par\r\n") + FetchFailed;
    QTest::newRow("TOP cut short")
        << 4 << QByteArray("+OK 10\r\nFrom: cut")
        << loggedIn + QStringLiteral("+OK 1 10\r\nメールが1通あります\r\n") + Closed +
               QStringLiteral("+OK 10\r\nFrom: cut\r\n") + FetchFailed;
}

void tst_MailboxCheck::closeInTheMiddleOfAReply()
{
    // Counts the answers sent in full before the broken one, so 3 means that the reply to STAT is
    // the one cut off.
    QFETCH(int, step);
    QFETCH(QByteArray, cut);
    QFETCH(QString, log);
    // A close must end the wait at once: the time-out is far longer than the test runs.
    m_timeOut->setInterval(60000);
    m_check->SetReplyTimeOut(60000);
    // answers[i] is what the server sends before it expects commands[i]. For step 2 it sends the
    // greeting, waits for USER, accepts it, waits for PASS, and then sends the cut reply to that.
    const QByteArray commands[] = {"USER alice\r\n", "PASS secret\r\n", "STAT\r\n", "TOP 1 1\r\n"};
    const QByteArray answers[] = {"+OK ready\r\n", "+OK user\r\n", "+OK logged in\r\n",
                                  "+OK 1 10\r\n"};
    Steps& s = m_server->Script();
    for (int i = 0; i < step; ++i) {
        s.Send(answers[i]);
        // answers[3] is the reply to STAT, after which the session asks for the extensions before
        // its first TOP.
        if (i == 3)
            s.Then(WithoutExtensions);
        s.Expect(commands[i]);
    }
    if (!cut.isEmpty())
        s.Send(cut);
    s.Close();
    Check();
    // The same kind at each step: a close is told apart from a refusal even when the piece that
    // came looks like the start of -ERR.
    QCOMPARE(m_check->Outcome().kind, SessionOutcome::Kind::Closed);
    QCOMPARE(m_window->log, log);
    QVERIFY(m_window->rows.isEmpty());
    VerifyEnded();
}

void tst_MailboxCheck::storedValuesWithLineBreaksAreNotSent_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    // The name of the setting as the message gives it, so the user learns which one to correct.
    QTest::addColumn<QString>("field");
    const QString host = QStringLiteral("127.0.0.1");
    QTest::newRow("password with a command after CR LF")
        << host << "alice" << QStringLiteral("x\r\nDELE 1") << QStringLiteral("パスワード");
    QTest::newRow("user with a bare LF")
        << host << QStringLiteral("alice\nDELE 1") << "secret" << QStringLiteral("ユーザー名");
    QTest::newRow("password with a NUL")
        << host << "alice" << QStringLiteral("sec") + QChar(0) + QStringLiteral("ret")
        << QStringLiteral("パスワード");
    QTest::newRow("host with a bare CR") << QStringLiteral("127.0.0.1\r") << "alice"
                                         << "secret" << QStringLiteral("サーバー名");
}

void tst_MailboxCheck::storedValuesWithLineBreaksAreNotSent()
{
    QFETCH(QString, server);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, field);
    // A settings file edited by hand reaches the check without any dialog's checks.
    m_settings.accounts = {{server, user, password, true}};
    m_startup = true;
    Check();
    // The values are looked at before anything is opened: no connection is made at all, even when
    // only the password is at fault.
    QCOMPARE(m_server->ConnectionCount(), 0);
    const QString line = field + QStringLiteral("に改行またはNUL文字が含まれているため、") +
                         QStringLiteral("このアカウントはチェックしません");
    QCOMPARE(m_window->log, line + QStringLiteral("\r\n"));
    // The report is the log's line without its line end.
    QCOMPARE(m_window->reports, QStringList{line});
    // Counted as a start-up report because m_startup was set before the check.
    QCOMPARE(m_window->startupReports, 1);
    QCOMPARE(m_check->Outcome().kind, SessionOutcome::Kind::NotChecked);
    VerifyEnded();
}

void tst_MailboxCheck::socketRefusesLineBreaksInsideACommand_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("a second command after CR LF") << QStringLiteral("PASS x\r\nDELE 1\r\n");
    QTest::newRow("a bare LF inside") << QStringLiteral("PASS x\nDELE 1\r\n");
    QTest::newRow("a bare CR inside") << QStringLiteral("PASS x\rDELE 1\r\n");
    // One CR LF at the end is the normal form of a command; the second would be an empty command
    // of its own.
    QTest::newRow("two line ends at the end") << QStringLiteral("PASS x\r\n\r\n");
}

void tst_MailboxCheck::socketRefusesLineBreaksInsideACommand()
{
    QFETCH(QString, command);
    m_server->Script().Send("+OK ready\r\n").Silent();
    QSignalSpy errors(m_socket.get(), &TextSocket::Error);
    QVERIFY(m_socket->Connect(QStringLiteral("127.0.0.1"), m_server->Port()));
    // Sending needs an open connection. Without this wait the refusal below might come from the
    // socket's state and not from the text.
    QTRY_COMPARE(m_socket->State(), qint16(TextSocket::Connected));
    QVERIFY(!m_socket->SendData(command));
    // One refused command gives one error signal, and the connection stays usable, as the next
    // command shows.
    QCOMPARE(errors.size(), 1);
    QVERIFY(m_socket->SendData(QStringLiteral("NOOP\r\n")));
    // Had the refused text gone out, it would have arrived before the command after it.
    QTRY_COMPARE(m_server->Received(1), QByteArray("NOOP\r\n"));
    m_socket->Close();
}

void tst_MailboxCheck::ownLinesStartOnALineOfTheirOwn()
{
    // A greeting longer than the log keeps of a status line is logged cut, and the lines after
    // it still start on lines of their own.
    const QByteArray greeting = "+OK " + QByteArray(600, 'g') + "\r\n";
    m_server->Script()
        .Send(greeting)
        .Expect("USER alice\r\n")
        .Send("+OK user\r\n")
        .Expect("PASS secret\r\n")
        .Silent();
    Check();
    const QStringList lines = m_window->log.split(QStringLiteral("\r\n"));
    // Makes sure that the lines exist before they are read by index; the whole log is shown if
    // not.
    QVERIFY2(lines.size() >= 4, qPrintable(m_window->log));
    QCOMPARE(lines[0].size(), 512);
    QCOMPARE(lines[1], QStringLiteral("+OK user"));
    // The silence after PASS gives the third line. The space at the end stays, as only the CR LF
    // was removed by the split.
    QCOMPARE(lines[2], QStringLiteral("タイムアウト "));
    VerifyEnded();
}

void tst_MailboxCheck::startupCheckShowsBoxes()
{
    m_startup = true;
    RefusingPort refusing;
    QVERIFY(refusing.Port() != 0);
    m_check->SetPort(refusing.Port());
    m_server->Script();
    Check();
    const QStringList reports = m_window->reports;
    // First the socket's sentence, then the headline: a refused connection is told in two reports,
    // a time-out in one.
    QCOMPARE(reports.size(), 2);
    QVERIFY2(reports[0].startsWith(QStringLiteral("サーバー 127.0.0.1 のポート")),
             qPrintable(reports[0]));
    QVERIFY(!reports[0].endsWith(QStringLiteral("\r\n")));
    QCOMPARE(reports[1], QStringLiteral("接続できませんでした"));
    QCOMPARE(m_window->startupReports, 2);
    // The window decides on boxes: the conversation cannot show one, as the mail check links
    // no widgets.

    m_startup = false;
    // Only the texts are cleared. startupReports keeps its 2, so the second check would raise it
    // if it were still taken for the start-up one.
    m_window->reports.clear();
    Check();
    QCOMPARE(m_window->reports.size(), 2);
    QCOMPARE(m_window->startupReports, 2); // told, but not as the start-up check's
}

void tst_MailboxCheck::startupCheckBoxForEveryFailure_data()
{
    QTest::addColumn<int>("step");     // 0 greeting, 1 STAT, 2 TOP
    QTest::addColumn<bool>("refused"); // refused, or left to time out
    QTest::addColumn<QString>("box");
    const QString login = QStringLiteral("ログインに失敗しました");
    const QString fetch = QStringLiteral("メール取得に失敗しました");
    QTest::newRow("greeting times out") << 0 << false << login;
    QTest::newRow("STAT refused") << 1 << true << fetch;
    QTest::newRow("STAT times out") << 1 << false << fetch;
    QTest::newRow("TOP times out") << 2 << false << fetch;
}

void tst_MailboxCheck::startupCheckBoxForEveryFailure()
{
    QFETCH(int, step);
    QFETCH(bool, refused);
    QFETCH(QString, box);
    m_startup = true;
    // The greeting fails on a bare script; the later steps need the login first and begin at the
    // reply to STAT.
    Steps& s = step == 0 ? m_server->Script() : LoggedIn().Expect("STAT\r\n");
    if (step == 2)
        s.Send("+OK 1 10\r\n").Then(WithoutExtensions).Expect("TOP 1 1\r\n");
    // A refusal leaves the connection working, so QUIT follows and gets its answer. After a
    // silence the session closes without waiting for the server.
    if (refused)
        s.Send("-ERR locked\r\n").Expect("QUIT\r\n").Send("+OK\r\n").Close();
    else
        s.Silent();
    Check();
    QCOMPARE(m_window->reports, QStringList{box}); // a time-out has no box of its own
    VerifyEnded();
}

void tst_MailboxCheck::resetAfterLogin()
{
    m_timeOut->setInterval(60000);
    m_check->SetReplyTimeOut(60000); // a reset must end the wait at once
    // Breaks the connection while the reply to STAT is awaited, so it counts as a failed fetch and
    // not as a failed login.
    LoggedIn().Expect("STAT\r\n").Reset();
    Check();
    // The socket reports a reset as the server's close.
    QCOMPARE(m_window->log, QStringLiteral("+OK ready\r\n+OK user\r\n") + Closed +
                                QStringLiteral("\r\n") + FetchFailed);
    QVERIFY(m_window->rows.isEmpty());
    VerifyEnded();
}

// No display is needed, as the window is a fake; QCoreApplication supplies the event loop for
// sockets and timers.
QTEST_GUILESS_MAIN(tst_MailboxCheck)
#include "tst_mailboxcheck.moc"
