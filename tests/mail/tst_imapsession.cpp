/*
 * Runs the IMAP session and the check cycle against scripted servers on local ports and checks the
 * exact lines sent, the rows listed, the log and the outcome. A transcript of client and server
 * lines goes through Play(), which turns it into the script of one connection; a second Play() on
 * the same server scripts the next connection. The earlier tests drive one session through
 * Check(); the later ones run a CheckCycle inside IdleCycle, where IDLE, news and reconnecting
 * take place. Tags count up from A1, so adding or removing a command in a transcript shifts all
 * the tags after it.
 */
#include "mail/CheckCycle.h"
#include "mail/ImapSession.h"
#include "mail/MailState.h"
#include "platform/StateFile.h"
#include "platform/TextSocket.h"
#include "support/MailFakes.h"
#include "support/OneSession.h"
#include "support/ScriptedImapServer.h"
#include "support/TestCertificates.h"

#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

using Kind = SessionOutcome::Kind;
using Mode = ConnectionSecurity::Mode;

// The capabilities come with the greeting, so the client has no need to ask and its first tagged
// command, A1, is the LOGIN. A greeting without them costs a CAPABILITY command and moves the
// later tags up by one.
const QByteArray Greeting = "* OK [CAPABILITY IMAP4rev1 SASL-IR ID IDLE AUTH=PLAIN] ready";
// BODY.PEEK reads the header without setting \Seen, so a check does not mark mail as read. The
// transcripts compare this text byte for byte, its leading space included.
const QByteArray FetchItems = " (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])";

// The subject doubles as the local part of the sender, so one word identifies a message in both
// columns.
QByteArray Header(const QByteArray& subject)
{
    return "From: " + subject + "@example.jp\r\nSubject: " + subject +
           "\r\nDate: Sun, 20 Dec 2026 09:00:00 +0900\r\n\r\n";
}

// The size is derived from the UID, 1000 more than it: UID 4 is listed with size 1004. A row that
// mixed up the data of two messages would therefore show in its size.
QByteArray Fetched(int number, quint32 uid, const QByteArray& subject)
{
    return ImapScript::FetchedHeader(number, uid, 1000 + int(uid), Header(subject));
}

// A transcript: "C: " a line the client must send, "S: " what the server sends (a line end is
// added unless it ends with one), "TLS" the server's side of a handshake, "CLOSE" a close,
// "DELAY ms" a pause, "MARK name" a point a test can wait for.
ImapScript::Steps& Play(ScriptedImapServer& server, const QByteArrayList& transcript,
                        bool split = false, const TestCertificates::Identity* tls = nullptr)
{
    // Each call opens the script of one more connection, played in the order of the calls. A test
    // that expects the client to call again has to play as many transcripts as there will be
    // connections.
    ImapScript::Steps& steps = server.Script();
    for (const QByteArray& line : transcript) {
        if (line.startsWith("C: ")) {
            steps.Expect(line.mid(3) + "\r\n");
        } else if (line.startsWith("S: ")) {
            QByteArray bytes = line.mid(3);
            // Replies made by the helpers may already end in a line end; a second one would send
            // an empty line the client has to read.
            if (!bytes.endsWith('\n'))
                bytes += "\r\n";
            QList<int> at;
            // Split inside the tag, inside a literal's announcement, and a byte before the end.
            if (split && bytes.size() > 4)
                at = {1, int(bytes.size() / 3), int(bytes.size() / 2), int(bytes.size() - 1)};
            // With no positions given the bytes go out in one piece. For a reply of 30 bytes the
            // split positions are 1, 10, 15 and 29; replies of four bytes or fewer are not split.
            steps.Send(bytes, at, 5);
        } else if (line == "TLS") {
            // A transcript with a TLS line needs the tls argument, which is null by default and is
            // dereferenced here.
            steps.StartTls(tls->certificate, tls->key);
        } else if (line == "CLOSE") {
            steps.Close();
        } else if (line.startsWith("DELAY ")) {
            steps.Delay(line.mid(6).toInt());
        } else if (line.startsWith("MARK ")) {
            steps.Mark(QString::fromLatin1(line.mid(5)));
        }
    }
    // The steps are returned so that a test can add to them what the transcript form cannot say,
    // such as Silent() or commands worked out in a loop.
    return steps;
}

// The greeting and a successful login, after which the folder is opened with the next tag, A2 for
// the default. The OK brings a new capability list that still offers IDLE.
QByteArrayList Login(int tag = 1)
{
    const QByteArray t = 'A' + QByteArray::number(tag);
    return {"S: " + Greeting, "C: " + t + " LOGIN \"alice\" \"secret\"",
            "S: " + t + " OK [CAPABILITY IMAP4rev1 IDLE] Logged in"};
}

// From EXAMINE to LOGOUT over a folder with no unseen mail, the first tag given.
QByteArrayList NothingUnseen(int tag)
{
    // Gives the tag n commands after the first: with tag 2 the EXAMINE is A2, the search A3 and
    // the LOGOUT A4.
    const auto t = [tag](int n) { return 'A' + QByteArray::number(tag + n); };
    return {"C: " + t(0) + " EXAMINE \"INBOX\"",
            "S: " + ImapScript::Examined(t(0), 3, 77),
            "C: " + t(1) + " UID SEARCH UNSEEN",
            "S: * SEARCH\r\n" + t(1) + " OK Search completed.",
            "C: " + t(2) + " LOGOUT",
            "S: * BYE Logging out\r\n" + t(2) + " OK Logout completed."};
}

// A POP3 pass of bob's over one message, b1; its QUIT is answered after the delay given. Once
// the message is known, no TOP is sent for it.
void BobsPass(ScriptedPop3Server& pop3, int quitDelayMs, bool known = false)
{
    // STAT reports one message of 99 bytes, which is the size in the row "for bob/99", and CAPA
    // offers UIDL, by which the message gets the id b1. Each call scripts one connection, so a
    // test plays as many of these as it expects POP3 passes.
    ScriptedPop3Server::Steps& steps = pop3.Script()
                                           .Send("+OK ready\r\n")
                                           .Expect("USER bob\r\n")
                                           .Send("+OK\r\n")
                                           .Expect("PASS pw\r\n")
                                           .Send("+OK\r\n")
                                           .Expect("STAT\r\n")
                                           .Send("+OK 1 99\r\n")
                                           .Expect("CAPA\r\n")
                                           .Send("+OK\r\nUIDL\r\n.\r\n")
                                           .Expect("UIDL\r\n")
                                           .Send("+OK\r\n1 b1\r\n.\r\n");
    // A message whose id is known needs neither its size nor its header again, so LIST and TOP are
    // left out. If the client had forgotten b1 between passes, it would send LIST where the script
    // expects QUIT.
    if (!known)
        steps.Expect("LIST\r\n")
            .Send("+OK\r\n1 99\r\n.\r\n")
            .Expect("TOP 1 1\r\n")
            .Send("+OK 99\r\nSubject: for bob\r\n\r\n.\r\n");
    // The delay keeps this account talking while others have already finished, which holds the
    // pass open.
    steps.Expect("QUIT\r\n").Delay(quitDelayMs).Send("+OK\r\n").Close();
}

FakeAccount BobsAccount(quint16 port)
{
    FakeAccount bob;
    bob.user = QStringLiteral("bob");
    bob.password = QStringLiteral("pw");
    bob.port = port;
    return bob;
}

// The folder is left at the fake account's default, which the transcripts expect to be INBOX. The
// user and password are those in the LOGIN line of Login().
FakeAccount ImapAccount(quint16 port)
{
    FakeAccount account;
    account.user = QStringLiteral("alice");
    account.password = QStringLiteral("secret");
    account.port = port;
    account.protocol = SettingsValues::Imap;
    return account;
}

// Puts subject, size and newness into one string: "four/1004*" is new, "four/1004 " is not. The
// trailing blank is part of the value and must stay in the expected lists.
QStringList Subjects(const QList<MailRow>& rows)
{
    QStringList subjects;
    for (const MailRow& row : rows)
        subjects << row.Subject + u'/' + row.Size + (row.IsNew ? u'*' : u' ');
    return subjects;
}

} // namespace

// One IMAP conversation against a scripted server: the exact lines sent, the rows listed and
// their order, what is logged, and how each failure ends.
class tst_ImapSession : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    // Qt Test calls this before each test function and each of its data rows, while initTestCase()
    // and cleanupTestCase() run once for the whole class.
    void init();
    void wholeConversation_data();
    void wholeConversation();
    void loginArguments_data();
    void loginArguments();
    void failures_data();
    void failures();
    void alertAndUntaggedNoise();
    void fetchesGoAheadInAWindow_data();
    void fetchesGoAheadInAWindow();
    void fetchRepliesInAnyOrder_data();
    void fetchRepliesInAnyOrder();
    void fetchEndsMidWay_data();
    void fetchEndsMidWay();
    void cacheFollowsUidValidity();
    void startTls_data();
    void startTls();
    void folderNameIsSentInModifiedUtf7();
    void idlesBetweenPasses();
    void newsIsListedAtOnce_data();
    void newsIsListedAtOnce();
    void refusedIdleIsPolled_data();
    void refusedIdleIsPolled();
    void droppedIdleIsCalledAgainLaterAndLater();
    void eachMailboxBacksOffOnItsOwn();
    void idleEndedByTheServerIsADrop_data();
    void idleEndedByTheServerIsADrop();
    void newsWhilePausedLeavesTheConnection();
    void idleNewsChecksThatAccountAlone_data();
    void idleNewsChecksThatAccountAlone();
    void checkNowDuringANewsPassChecksEveryAccountAfterIt();

private:
    // Runs the first account's conversation against the server; false when it did not end.
    bool Check(ScriptedImapServer& server);

    TestCertificates m_certificates;
    // The session and the cycles get a pointer to these settings, so a change a test makes here,
    // such as to pause, is seen while they run.
    FakeSettings m_settings;
    std::unique_ptr<FakeMailWindow> m_window;
    // Declared after the settings and the window it is given pointers to, so it is destroyed
    // before them when the test object goes.
    std::unique_ptr<OneSession> m_one;
};

void tst_ImapSession::initTestCase()
{
    // Without certificates the TLS test cannot work. A failure in initTestCase() makes Qt Test
    // skip the tests instead of running them one by one into the same error.
    QVERIFY2(m_certificates.Make(), qPrintable(m_certificates.Error()));
    // The extra CA is set for the whole process, not for one socket, so the sessions accept the
    // test server's certificate with no setting of their own. cleanupTestCase() takes it out
    // again.
    TextSocket::SetExtraCaCertificates({m_certificates.Ca()});
}

void tst_ImapSession::cleanupTestCase() { TextSocket::SetExtraCaCertificates({}); }

// Starts from an empty account list and a new session, so neither options nor cached headers pass
// from one row to the next. The reply timeout of 3000 ms leaves room for split replies; tests that
// wait for a timeout shorten it.
void tst_ImapSession::init()
{
    m_settings.accounts.clear();
    m_window = std::make_unique<FakeMailWindow>();
    m_one = std::make_unique<OneSession>(m_window.get(), &m_settings);
    m_one->SetReplyTimeOut(3000);
}

// A test that needs a special account fills in the list first; otherwise this adds the standard
// one for the server's port. After the session has ended it also waits for the server's latest
// connection to close, because only then has the script recorded what it missed or did not expect.
// Callers look at Failures() after this returns.
bool tst_ImapSession::Check(ScriptedImapServer& server)
{
    if (m_settings.accounts.isEmpty())
        m_settings.accounts = {ImapAccount(server.Port())};
    const bool ended = m_one->CheckMailbox(1, 10000);
    return ended && server.WaitForDisconnect(server.ConnectionCount(), 5000);
}

void tst_ImapSession::wholeConversation_data()
{
    QTest::addColumn<bool>("split");
    QTest::newRow("whole replies") << false;
    QTest::newRow("replies in pieces") << true;
}

void tst_ImapSession::wholeConversation()
{
    QFETCH(bool, split);
    ScriptedImapServer server;
    // The search gives 9 4 7 5. Sorted and cut into batches of two that makes 4 and 5, then 7 and
    // 9: neighbours go as the range 4:5, the others as the list 7,9.
    m_one->Options().fetchBatch = 2;
    Play(server,
         Login() +
             QByteArrayList{
                 "C: A2 EXAMINE \"INBOX\"",
                 "S: " + ImapScript::Examined("A2", 12, 77),
                 "C: A3 UID SEARCH UNSEEN",
                 "S: * SEARCH 9 4 7 5\r\nA3 OK Search completed.",
                 // 5 has been expunged since the search: it has no answer, and no row.
                 "C: A4 UID FETCH 4:5" + FetchItems,
                 "S: " + Fetched(1, 4, "four") + "A4 OK Fetch completed.",
                 "C: A5 UID FETCH 7,9" + FetchItems,
                 // In any order the server likes; the list goes by UID.
                 "S: " + Fetched(3, 9, "nine") + Fetched(2, 7, "seven") + "A5 OK Fetch completed.",
                 "C: A6 LOGOUT",
                 "S: * BYE Logging out\r\nA6 OK Logout completed.",
             },
         split);
    QVERIFY(Check(server));
    QVERIFY2(server.Failures().isEmpty(), qPrintable(server.Failures().join(u'\n')));
    QVERIFY2(m_one->Outcome().Ok(), qPrintable(m_one->Failure()));
    // Message 5 has no row and 9 comes last, although its header arrived before that of 7.
    QCOMPARE(Subjects(m_window->rows), QStringList({"four/1004*", "seven/1007*", "nine/1009*"}));
    QCOMPARE(m_window->rows.value(0).Sender, QStringLiteral("four@example.jp"));
    QCOMPARE(m_window->rows.value(0).Server, QStringLiteral("127.0.0.1"));
    // The whole log is compared, so an extra line would fail the test. The login leaves no trace
    // in it, and the count of 4 unread comes from the search, which is why it exceeds the three
    // rows.
    QCOMPARE(m_window->log, QString::fromLatin1(Greeting) +
                                "\r\nA2 OK [READ-ONLY] Examine completed.\r\n"
                                "未読メールが4通あります\r\n");
    QCOMPARE(m_one->LastSession()->IsConnected(), false);
}

void tst_ImapSession::loginArguments_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArrayList>("transcript");
    QTest::addColumn<int>("next"); // the tag of the EXAMINE that follows

    // A literal is announced by its length in UTF-8 bytes, not in characters: the password's two
    // kana take 3 bytes each and the rest 5, so 11 for 7 characters. The user name below takes 9.
    const QByteArray kana = QStringLiteral("パス word").toUtf8();
    const QByteArray name = QStringLiteral("たろう").toUtf8();
    // Inside a quoted string a quote and a backslash each need a backslash before them, while a
    // blank needs nothing.
    QTest::newRow("spaces, quotes and backslashes quoted")
        << "alice"
        << "pa ss\"w\\o"
        << QByteArrayList{"S: " + Greeting, "C: A1 LOGIN \"alice\" \"pa ss\\\"w\\\\o\"", "S: A1 OK"}
        << 2;
    // A quoted string cannot carry these bytes, so the argument goes as a literal. With a plain
    // {11} the client must hold the bytes back until the server sends its + line; sending them
    // early would break the order the script expects.
    QTest::newRow("non-ASCII waits for the continuation")
        << "alice" << QStringLiteral("パス word")
        << QByteArrayList{"S: " + Greeting,
                          "C: A1 LOGIN \"alice\" {" + QByteArray::number(kana.size()) + "}",
                          "S: + Ready for literal data", "C: " + kana, "S: A1 OK"}
        << 2;
    // The plus sign after the length tells the server not to answer, so the two client lines
    // follow each other with no server line between them.
    QTest::newRow("non-ASCII with LITERAL+ goes at once")
        << "alice" << QStringLiteral("パス word")
        << QByteArrayList{"S: * OK [CAPABILITY IMAP4rev1 LITERAL+] ready",
                          "C: A1 LOGIN \"alice\" {" + QByteArray::number(kana.size()) + "+}",
                          "C: " + kana, "S: A1 OK"}
        << 2;
    // LITERAL- allows the same form, but only for literals up to 4096 bytes, which 11 are well
    // within.
    QTest::newRow("LITERAL- for a short one")
        << "alice" << QStringLiteral("パス word")
        << QByteArrayList{"S: * OK [CAPABILITY IMAP4rev1 LITERAL-] ready",
                          "C: A1 LOGIN \"alice\" {" + QByteArray::number(kana.size()) + "+}",
                          "C: " + kana, "S: A1 OK"}
        << 2;
    // The greeting names no capabilities, so the client asks first and LOGIN becomes A2, EXAMINE
    // A3. After the first literal the command goes on in the same line with a blank and the
    // announcement of the second, so the server has to say + twice.
    QTest::newRow("both as literals, capabilities asked")
        << QStringLiteral("たろう") << QStringLiteral("パス word")
        << QByteArrayList{"S: * OK ready",
                          "C: A1 CAPABILITY",
                          "S: * CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nA1 OK done",
                          "C: A2 LOGIN {" + QByteArray::number(name.size()) + "}",
                          "S: + go",
                          "C: " + name + " {" + QByteArray::number(kana.size()) + "}",
                          "S: + go",
                          "C: " + kana,
                          "S: A2 OK"}
        << 3;
    // A server that will not tell what it can still takes LOGIN.
    const QByteArrayList login = {"C: A2 LOGIN \"alice\" \"secret\"", "S: A2 OK"};
    QTest::newRow("CAPABILITY answered NO")
        << "alice"
        << "secret"
        << QByteArrayList{"S: * OK ready", "C: A1 CAPABILITY", "S: A1 NO not now"} + login << 3;
    // An old or strict server may not know the command at all. BAD is treated like NO: the client
    // falls back on the plain LOGIN that needs no capability.
    QTest::newRow("CAPABILITY answered BAD")
        << "alice"
        << "secret"
        << QByteArrayList{"S: * OK ready", "C: A1 CAPABILITY", "S: A1 BAD unknown command"} + login
        << 3;
    // Logged in by the greeting: straight to the folder.
    QTest::newRow("PREAUTH")
        << "alice"
        << "secret" << QByteArrayList{"S: * PREAUTH [CAPABILITY IMAP4rev1] Logged in as alice"}
        << 1;
}

void tst_ImapSession::loginArguments()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QByteArrayList, transcript);
    QFETCH(int, next);
    ScriptedImapServer server;
    // The row's login is followed by an empty folder whose tags start at next. A wrong value in
    // that column shows up as an unexpected tag, not as a login error.
    Play(server, transcript + NothingUnseen(next));
    FakeAccount account = ImapAccount(server.Port());
    account.user = user;
    account.password = password;
    m_settings.accounts = {account};
    QVERIFY(Check(server));
    QVERIFY2(server.Failures().isEmpty(), qPrintable(server.Failures().join(u'\n')));
    QVERIFY2(m_one->Outcome().Ok(), qPrintable(m_one->Failure()));
    QVERIFY(m_window->log.endsWith(QStringLiteral("未読メールは有りません\r\n")));
    // The password is never in the log.
    QVERIFY(!m_window->log.contains(password));
}

void tst_ImapSession::failures_data()
{
    QTest::addColumn<QByteArrayList>("transcript");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("logged"); // the end of the log

    // The last line of the log depends on how far the conversation got. A failure before the login
    // is complete ends with this message and an empty line, a later one with the message for
    // fetching.
    const QString login = QStringLiteral("ログインに失敗しました\r\n\r\n");
    const QString fetch = QStringLiteral("メール取得に失敗しました\r\n");
    // These openings bring a row to the command it is about: after the login, examine uses A2 and
    // search A3, so a failing FETCH is A4 and the LOGOUT after it A5.
    const QByteArrayList examine = {"C: A2 EXAMINE \"INBOX\"",
                                    "S: " + ImapScript::Examined("A2", 2, 5)};
    const QByteArrayList search = {"C: A3 UID SEARCH UNSEEN", "S: * SEARCH 1\r\nA3 OK"};

    // A BYE in place of a greeting counts as a refused login. The same word after a normal
    // greeting counts as a closed connection, as the next rows show.
    QTest::newRow("BYE as the greeting")
        << QByteArrayList{"S: * BYE Too many connections", "CLOSE"} << Kind::LoginRefused
        << "* BYE Too many connections\r\n" + login;
    QTest::newRow("BYE for CAPABILITY")
        << QByteArrayList{"S: * OK ready", "C: A1 CAPABILITY", "S: * BYE going down", "CLOSE"}
        << Kind::Closed << "* BYE going down\r\n" + login;
    // Before the login is complete no LOGOUT is expected after a BYE; once logged in, the client
    // still sends one, as in the rows below.
    QTest::newRow("BYE for LOGIN")
        << QByteArrayList{"S: " + Greeting, "C: A1 LOGIN \"alice\" \"secret\"",
                          "S: * BYE Disconnected for inactivity", "CLOSE"}
        << Kind::Closed << "* BYE Disconnected for inactivity\r\n" + login;
    QTest::newRow("BYE for EXAMINE")
        << Login() +
               QByteArrayList{"C: A2 EXAMINE \"INBOX\"", "S: * BYE bye", "C: A3 LOGOUT", "CLOSE"}
        << Kind::Closed << "* BYE bye\r\n" + fetch;
    QTest::newRow("BYE for SEARCH")
        << Login() + examine +
               QByteArrayList{"C: A3 UID SEARCH UNSEEN", "S: * BYE bye", "C: A4 LOGOUT", "CLOSE"}
        << Kind::Closed << "* BYE bye\r\n" + fetch;
    // The FETCH has had no completion when the BYE arrives. The session must not wait for the
    // tagged reply that will no longer come.
    QTest::newRow("BYE in the middle of FETCH")
        << Login() + examine + search +
               QByteArrayList{"C: A4 UID FETCH 1" + FetchItems, "S: * BYE bye", "C: A5 LOGOUT",
                              "CLOSE"}
        << Kind::Closed << "* BYE bye\r\n" + fetch;
    // With no BYE to quote, the log gets a message of the program's own saying that the server
    // closed the connection.
    QTest::newRow("close without a word")
        << Login() + QByteArrayList{"C: A2 EXAMINE \"INBOX\"", "CLOSE"} << Kind::Closed
        << QStringLiteral("サーバーが接続を閉じました\r\n") + fetch;
    // The server's line is logged as it came. The code AUTHENTICATIONFAILED adds a line telling
    // the user to check the name and password; the BAD row below has no code and gets no such
    // line.
    QTest::newRow("NO for LOGIN, with advice")
        << QByteArrayList{"S: " + Greeting, "C: A1 LOGIN \"alice\" \"secret\"",
                          "S: A1 NO [AUTHENTICATIONFAILED] Authentication failed."}
        << Kind::LoginRefused
        << "A1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"
           "ユーザー名またはパスワードが違います。アカウントの設定を確かめてください\r\n" +
               login;
    QTest::newRow("BAD for LOGIN")
        << QByteArrayList{"S: " + Greeting, "C: A1 LOGIN \"alice\" \"secret\"",
                          "S: A1 BAD Error in IMAP command"}
        << Kind::LoginRefused << "A1 BAD Error in IMAP command\r\n" + login;
    // The folder could not be opened, but the connection still works, so the session logs out in
    // good order and reads the reply. NONEXISTENT adds the advice to check the folder's name.
    QTest::newRow("NO for EXAMINE")
        << Login() + QByteArrayList{"C: A2 EXAMINE \"INBOX\"",
                                    "S: A2 NO [NONEXISTENT] Mailbox doesn't exist: INBOX",
                                    "C: A3 LOGOUT", "S: A3 OK"}
        << Kind::FetchFailed
        << "A2 NO [NONEXISTENT] Mailbox doesn't exist: INBOX\r\n"
           "フォルダが見つかりません。アカウントの設定でフォルダ名を確かめてください\r\n" +
               fetch;
    QTest::newRow("BAD for EXAMINE: no advice on the folder")
        << Login() + QByteArrayList{"C: A2 EXAMINE \"INBOX\"", "S: A2 BAD Error in IMAP command",
                                    "C: A3 LOGOUT", "S: A3 OK"}
        << Kind::FetchFailed << "A2 BAD Error in IMAP command\r\n" + fetch;
    // INUSE has its own advice: another program is using the mailbox, so wait for it and check
    // again.
    QTest::newRow("NO for SEARCH, with advice")
        << Login() + examine +
               QByteArrayList{"C: A3 UID SEARCH UNSEEN", "S: A3 NO [INUSE] Mailbox is locked",
                              "C: A4 LOGOUT", "S: A4 OK"}
        << Kind::FetchFailed
        << "A3 NO [INUSE] Mailbox is locked\r\n"
           "メールボックスを他のプログラムが使用中です。そのプログラムの受信が終わってから、"
           "もう一度チェックしてください\r\n" +
               fetch;
    QTest::newRow("BAD for SEARCH")
        << Login() + examine +
               QByteArrayList{"C: A3 UID SEARCH UNSEEN", "S: A3 BAD no", "C: A4 LOGOUT", "S: A4 OK"}
        << Kind::FetchFailed << "A3 BAD no\r\n" + fetch;
    QTest::newRow("NO for FETCH")
        << Login() + examine + search +
               QByteArrayList{"C: A4 UID FETCH 1" + FetchItems, "S: A4 NO [UNAVAILABLE] busy",
                              "C: A5 LOGOUT", "S: A5 OK"}
        << Kind::FetchFailed
        << "A4 NO [UNAVAILABLE] busy\r\n"
           "サーバーに一時的な障害が起きています。しばらく待ってから、もう一度チェックしてください"
           "\r\n" +
               fetch;
    QTest::newRow("BAD for FETCH")
        << Login() + examine + search +
               QByteArrayList{"C: A4 UID FETCH 1" + FetchItems, "S: A4 BAD Error in IMAP command",
                              "C: A5 LOGOUT", "S: A5 OK"}
        << Kind::FetchFailed << "A4 BAD Error in IMAP command\r\n" + fetch;
    // The tag matches but MAYBE is no status, so it cannot be told whether the command worked.
    // That ends the conversation with the message that the reply could not be read.
    QTest::newRow("tagged response without a status")
        << Login() +
               QByteArrayList{"C: A2 EXAMINE \"INBOX\"", "S: A2 MAYBE", "C: A3 LOGOUT", "CLOSE"}
        << Kind::FetchFailed << QStringLiteral("サーバーの応答を読めません\r\n") + fetch;
    // 999999 bytes are announced against the limit of 4096 that failures() sets. The script sends
    // none of them, so the session has to stop at the announcement itself.
    QTest::newRow("oversized literal")
        << Login() + examine + search +
               QByteArrayList{"C: A4 UID FETCH 1" + FetchItems,
                              "S: * 1 FETCH (UID 1 BODY[HEADER.FIELDS (FROM)] {999999}",
                              "C: A5 LOGOUT", "CLOSE"}
        << Kind::CutOff
        << QStringLiteral("受信データが大きすぎるため受信を打ち切りました\r\n") + fetch;
    // The 5000 digits run past the same limit of 4096 in a single line, with no literal involved.
    QTest::newRow("oversized line")
        << Login() + examine +
               QByteArrayList{"C: A3 UID SEARCH UNSEEN", "S: * SEARCH " + QByteArray(5000, '7'),
                              "C: A4 LOGOUT", "CLOSE"}
        << Kind::CutOff
        << QStringLiteral("受信データが大きすぎるため受信を打ち切りました\r\n") + fetch;
    // The transcript has no client line at all: sending LOGIN here would put the password on an
    // unencrypted connection for a server that has said it will refuse it. The log names the
    // security settings to choose instead.
    QTest::newRow("LOGINDISABLED sends no password")
        << QByteArrayList{"S: * OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready", "CLOSE"}
        << Kind::LoginRefused
        << QStringLiteral("サーバーがこの接続でのログインを受け付けません (LOGINDISABLED)。"
                          "「SSL/TLS」か「STARTTLS」を選んでください\r\n") +
               login;
    QTest::newRow("silence") << QByteArrayList{} << Kind::TimedOut
                             << QStringLiteral("タイムアウト \r\n") + login;
}

void tst_ImapSession::failures()
{
    QFETCH(QByteArrayList, transcript);
    QFETCH(Kind, kind);
    QFETCH(QString, logged);
    ScriptedImapServer server;
    ImapScript::Steps& steps = Play(server, transcript);
    // An empty transcript has no step to keep the server quiet on purpose, so Silent() is added
    // and the session runs into its reply timeout.
    if (transcript.isEmpty())
        steps.Silent();
    // The timeout is short because the silent row has to wait for it in full; the limit of 4096 is
    // what the two oversized rows exceed.
    m_one->SetReplyTimeOut(300);
    m_one->Options().replyLimit = 4096;
    QVERIFY(Check(server));
    QVERIFY2(server.Failures().isEmpty(), qPrintable(server.Failures().join(u'\n')));
    QCOMPARE(m_one->Outcome().kind, kind);
    QVERIFY2(m_window->log.endsWith(logged), qPrintable(m_window->log));
    // A failure has to be reported to the window, not only written to the log.
    QCOMPARE(m_window->reports.size() >= 1, true);
    QVERIFY(!m_one->LastSession()->IsConnected());
}

// The noise holds three traps. A FETCH without a UID and one with a UID but no header must neither
// make a row nor replace one, and the unreadable XYZZY line must be passed over without ending the
// session. The plain + belongs to no literal and has to be ignored as well.
void tst_ImapSession::alertAndUntaggedNoise()
{
    ScriptedImapServer server;
    Play(server,
         Login() + QByteArrayList{
                       "C: A2 EXAMINE \"INBOX\"",
                       "S: * OK [ALERT] Maintenance at 22:00 tonight\r\n" +
                           ImapScript::Examined("A2", 2, 5),
                       "C: A3 UID SEARCH UNSEEN",
                       // Mail arriving, flags changing, a reply of another kind, a stray
                       // continuation and a response of no known grammar, between the replies.
                       "S: * 3 EXISTS\r\n* 1 FETCH (FLAGS (\\Seen))\r\n+ noise\r\n"
                       "* XYZZY ((( \"\r\n* SEARCH 2 3\r\n* 1 RECENT\r\nA3 OK done",
                       "C: A4 UID FETCH 2:3" + FetchItems,
                       "S: * 1 FETCH (FLAGS (\\Seen))\r\n" + Fetched(2, 2, "two") +
                           "* 4 EXISTS\r\n* 2 FETCH (UID 2 FLAGS ())\r\n" + Fetched(3, 3, "three") +
                           "A4 OK done",
                       "C: A5 LOGOUT",
                       "S: A5 OK",
                   });
    QVERIFY(Check(server));
    QVERIFY2(server.Failures().isEmpty(), qPrintable(server.Failures().join(u'\n')));
    QVERIFY2(m_one->Outcome().Ok(), qPrintable(m_one->Failure()));
    QCOMPARE(Subjects(m_window->rows), QStringList({"two/1002*", "three/1003*"}));
    QVERIFY2(m_window->log.contains(
                 QStringLiteral("サーバーからの警告: Maintenance at 22:00 tonight\r\n")),
             qPrintable(m_window->log));
}

// The tests of the fetch window share a folder of unseen UIDs 1 to 6, asked for two at a time.
QByteArrayList SixUnseen()
{
    // The server lists the UIDs from high to low, the client asks from low to high. The three
    // FETCH commands stand together with no reply between them, so a test using this must set a
    // batch of 2 and allow three commands at once. The next free tag is A7.
    return Login() +
           QByteArrayList{
               "C: A2 EXAMINE \"INBOX\"",          "S: " + ImapScript::Examined("A2", 6, 77),
               "C: A3 UID SEARCH UNSEEN",          "S: * SEARCH 6 5 4 3 2 1\r\nA3 OK",
               "C: A4 UID FETCH 1:2" + FetchItems, "C: A5 UID FETCH 3:4" + FetchItems,
               "C: A6 UID FETCH 5:6" + FetchItems};
}

// Indexed by UID, so that message 3 has the subject "three"; the entry for zero only fills the
// place.
const QByteArrayList Numbers = {"zero", "one", "two", "three", "four", "five", "six"};

void tst_ImapSession::fetchesGoAheadInAWindow_data()
{
    QTest::addColumn<int>("commands");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("ahead"); // batches asked for before the first reply

    // The length of a whole command with its line end, here 81 bytes. Two of them and 10 spare
    // bytes give a bound of 172: two commands fit, even with the longer sets 9:10 and 11:12, but a
    // third does not.
    const int line = int(QByteArray("A4 UID FETCH 1:2" + FetchItems + "\r\n").size());
    QTest::newRow("bound by the commands") << 3 << 65536 << 3;
    QTest::newRow("bound by the bytes") << 16 << 2 * line + 10 << 2;
    QTest::newRow("one at a time") << 1 << 65536 << 1;
}

void tst_ImapSession::fetchesGoAheadInAWindow()
{
    QFETCH(int, commands);
    QFETCH(int, bytes);
    QFETCH(int, ahead);
    ScriptedImapServer server;
    m_one->Options().fetchBatch = 2;
    m_one->Options().fetchCommands = commands;
    m_one->Options().pipelineBytes = bytes;
    // Runs of UIDs go as ranges; a gap starts the next.
    const QByteArrayList sets = {"1:2", "3:4", "6:7", "9:10", "11:12"};
    ImapScript::Steps& steps =
        Play(server, Login() + QByteArrayList{"C: A2 EXAMINE \"INBOX\"",
                                              "S: " + ImapScript::Examined("A2", 12, 77),
                                              "C: A3 UID SEARCH UNSEEN",
                                              "S: * SEARCH 1 2 3 4 6 7 9 10 11 12\r\nA3 OK"});
    // The k-th batch has tag 4 + k, after LOGIN, EXAMINE and SEARCH. Five batches take A4 to A8,
    // which leaves A9 for the LOGOUT.
    const auto command = [&](int k) {
        return "A" + QByteArray::number(4 + k) + " UID FETCH " + sets[k] + FetchItems + "\r\n";
    };
    for (int k = 0; k < ahead; ++k)
        steps.Expect(command(k));
    // Time enough for a command past the window to come, were one sent.
    steps.Delay(100);
    // Each reply makes room for one more command. With two ahead, the reply to batch 0 is followed
    // by the command for batch 2, and the last two replies are followed by none.
    for (int k = 0; k < int(sets.size()); ++k) {
        QByteArray reply;
        // Splitting at the colon gives the two ends of the range, which with batches of two are
        // all the UIDs in it.
        for (const QByteArray& uid : sets[k].split(':'))
            reply += Fetched(1, uid.toUInt(), "m" + uid);
        steps.Send(reply + "A" + QByteArray::number(4 + k) + " OK\r\n");
        if (k + ahead < int(sets.size()))
            steps.Expect(command(k + ahead));
    }
    steps.Expect("A9 LOGOUT\r\n").Send("A9 OK\r\n");
    QVERIFY(Check(server));
    QVERIFY2(server.Failures().isEmpty(), qPrintable(server.Failures().join(u'\n')));
    QVERIFY2(m_one->Outcome().Ok(), qPrintable(m_one->Failure()));
    QCOMPARE(m_window->rows.size(), 10);
    QCOMPARE(m_window->rows.value(9).Subject, QStringLiteral("m12"));
    // The greeting, the login, EXAMINE and SEARCH are the four pieces written before the first
    // reply to a fetch; the k-th fetch may go only once the reply before the window's has come.
    QList<int> written;
    // The script alone would not notice a command that came too early, because it would be waiting
    // in the buffer when its turn came. The server therefore notes with each line how many pieces
    // it had written by then.
    for (const ScriptedImapServer::Arrival& arrival : server.Arrivals(1))
        if (arrival.line.contains(" UID FETCH "))
            written << arrival.written;
    QCOMPARE(written.size(), int(sets.size()));
    // With two ahead, batches 0 and 1 must arrive after exactly 4 pieces, batch 2 after at least 5
    // and batch 4 after at least 7. The later ones have only a lower limit, since the server may
    // have written more before it read the command.
    for (int k = 0; k < int(written.size()); ++k)
        QVERIFY2(
            k < ahead ? written[k] == 4 : written[k] >= 4 + k - ahead + 1,
            qPrintable(QStringLiteral("fetch %1 came after %2 pieces").arg(k).arg(written[k])));
}

void tst_ImapSession::fetchRepliesInAnyOrder_data()
{
    QTest::addColumn<bool>("split");
    QTest::newRow("whole replies") << false;
    QTest::newRow("replies in pieces") << true;
}

void tst_ImapSession::fetchRepliesInAnyOrder()
{
    QFETCH(bool, split);
    ScriptedImapServer server;
    m_one->Options().fetchBatch = 2;
    // The window must hold all three batches, because the script sends its first reply only after
    // it has seen the three commands.
    m_one->Options().fetchCommands = 3;
    const auto fetched = [](quint32 uid) { return Fetched(int(uid), uid, Numbers[uid]); };
    // The second batch completes first; 4 has been expunged, so it has no header, and is gone
    // only once the list has come to it. A completion of no command of ours is noise.
    Play(server,
         SixUnseen() + QByteArrayList{"S: " + fetched(3) + fetched(2),
                                      "S: A5 OK done\r\n" + fetched(6) + "A77 OK not ours",
                                      "S: * 7 EXISTS\r\n" + fetched(1) + "A4 OK done",
                                      "S: " + fetched(5) + "A6 OK done", "C: A7 LOGOUT",
                                      "S: * BYE\r\nA7 OK"},
         split);
    QVERIFY(Check(server));
    QVERIFY2(server.Failures().isEmpty(), qPrintable(server.Failures().join(u'\n')));
    QVERIFY2(m_one->Outcome().Ok(), qPrintable(m_one->Failure()));
    // The rows follow the UIDs although the headers came as 3, 2, 6, 1, 5. Message 4 leaves a gap
    // and must not hold up 5 and 6.
    QCOMPARE(Subjects(m_window->rows),
             QStringList({"one/1001*", "two/1002*", "three/1003*", "five/1005*", "six/1006*"}));
}

void tst_ImapSession::fetchEndsMidWay_data()
{
    QTest::addColumn<QByteArrayList>("transcript");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("logged"); // the end of the log
    QTest::addColumn<QStringList>("rows");

    const auto fetched = [](quint32 uid) { return Fetched(int(uid), uid, Numbers[uid]); };
    const QStringList three = {"one/1001*", "two/1002*", "three/1003*"};
    const QString fetch = QStringLiteral("メール取得に失敗しました\r\n");
    // The first batch complete, so in the rows that begin with it message 3 is next in turn and is
    // listed as soon as its header arrives.
    const QByteArray first = "S: " + fetched(1) + fetched(2) + "A4 OK done";
    // With the third batch still owed, the session logs out rather than idle.
    QTest::newRow("NO for the second batch")
        << QByteArrayList{first, "S: " + fetched(3) + "A5 NO [UNAVAILABLE] busy", "C: A7 LOGOUT",
                          "S: " + fetched(5) + fetched(6) + "A6 OK done\r\n* BYE\r\nA7 OK"}
        << Kind::FetchFailed
        << "A5 NO [UNAVAILABLE] busy\r\n"
           "サーバーに一時的な障害が起きています。しばらく待ってから、もう一度チェックしてください"
           "\r\n" +
               fetch
        << three;
    QTest::newRow("closed in the second batch")
        << QByteArrayList{first, "S: " + fetched(3), "CLOSE"} << Kind::Closed
        << QStringLiteral("サーバーが接続を閉じました\r\n") + fetch << three;
    QTest::newRow("BYE in the second batch")
        << QByteArrayList{first, "S: " + fetched(3) + "* BYE shutting down", "C: A7 LOGOUT",
                          "CLOSE"}
        << Kind::Closed << "* BYE shutting down\r\n" + fetch << three;
    // Headers that come ahead of their turn are held, within the bounds of one response.
    const auto large = [](quint32 uid) {
        // The subject appears in both the From and the Subject line, so each header is a little
        // over 2800 bytes. One fits under the limit of 4096, two held together do not.
        return Fetched(int(uid), uid, QByteArray(1400, char('a' + uid)));
    };
    // Messages 6, 5 and 4 arrive while 1 is still due, so none of them can be listed and all would
    // have to be held. The session gives up with an empty list.
    QTest::newRow("too much held out of order")
        << QByteArrayList{"S: " + large(6) + large(5) + large(4), "C: A7 LOGOUT", "CLOSE"}
        << Kind::CutOff
        << QStringLiteral("受信データが大きすぎるため受信を打ち切りました\r\n") + fetch
        << QStringList{};
}

void tst_ImapSession::fetchEndsMidWay()
{
    QFETCH(QByteArrayList, transcript);
    QFETCH(Kind, kind);
    QFETCH(QString, logged);
    QFETCH(QStringList, rows);
    ScriptedImapServer server;
    m_one->Options().fetchBatch = 2;
    m_one->Options().fetchCommands = 3;
    // IDLE is switched on so that the LOGOUT in the transcripts means something: a session that
    // fails must leave although it would otherwise stay connected.
    m_one->Options().idle = true;
    // The same figure bounds the headers held out of order, which the last row exceeds.
    m_one->Options().replyLimit = 4096;
    Play(server, SixUnseen() + transcript);
    QVERIFY(Check(server));
    QVERIFY2(server.Failures().isEmpty(), qPrintable(server.Failures().join(u'\n')));
    QCOMPARE(m_one->Outcome().kind, kind);
    QVERIFY2(m_window->log.endsWith(logged), qPrintable(m_window->log));
    // The rows whose headers came in their turn stay listed.
    QCOMPARE(Subjects(m_window->rows), rows);
    QVERIFY(!m_one->LastSession()->IsConnected());
}

void tst_ImapSession::cacheFollowsUidValidity()
{
    // One server for every pass: the cache is the mailbox's, by host, port, user and folder.
    ScriptedImapServer server;
    // The account is set once for all passes. Since the cache goes by the mailbox, a different
    // port would begin an empty cache and hide what is tested.
    m_settings.accounts = {ImapAccount(server.Port())};
    // Plays one whole connection and returns the rows, or the server's complaints in their place,
    // so that a failed comparison shows what went wrong. fetches names the UIDs whose headers the
    // client may ask for.
    const auto pass = [&](quint32 validity, const QByteArray& unseen,
                          const QByteArrayList& fetches) {
        QByteArrayList transcript = Login() + QByteArrayList{
                                                  "C: A2 EXAMINE \"INBOX\"",
                                                  "S: " + ImapScript::Examined("A2", 9, validity),
                                                  "C: A3 UID SEARCH UNSEEN",
                                                  "S: * SEARCH " + unseen + "\r\nA3 OK",
                                              };
        int tag = 4;
        // Without a FETCH the LOGOUT moves up from A5 to A4. A client that fetched a known header
        // again would send a FETCH where the script expects that LOGOUT.
        if (!fetches.isEmpty()) {
            // Joining with commas matches the client only while the UIDs are not neighbours, as
            // with 4 and 7 or 4 and 8; it writes neighbours as a range.
            transcript << "C: A4 UID FETCH " + fetches.join(',') + FetchItems;
            QByteArray reply;
            for (const QByteArray& uid : fetches)
                reply += Fetched(1, uid.toUInt(), "m" + uid);
            transcript << "S: " + reply + "A4 OK";
            tag = 5;
        }
        transcript << "C: A" + QByteArray::number(tag) + " LOGOUT"
                   << "S: A" + QByteArray::number(tag) + " OK";
        Play(server, transcript);
        // The list is emptied first, so the rows returned are those of this pass and not left over
        // from the one before.
        m_window->rows.clear();
        const bool ended = Check(server);
        return ended && server.Failures().isEmpty() ? Subjects(m_window->rows) : server.Failures();
    };
    QCOMPARE(pass(77, "4 7", {"4", "7"}), QStringList({"m4/1004*", "m7/1007*"}));
    // Only the new one is fetched; 7 has been read elsewhere and leaves the list.
    QCOMPARE(pass(77, "4 8", {"8"}), QStringList({"m4/1004 ", "m8/1008*"}));
    // Nothing has changed: nothing is fetched, and the second time the rows are those the cache
    // kept of the first.
    QCOMPARE(pass(77, "4 8", {}), QStringList({"m4/1004 ", "m8/1008 "}));
    QCOMPARE(pass(77, "4 8", {}), QStringList({"m4/1004 ", "m8/1008 "}));
    // A new UIDVALIDITY: the UIDs may name other messages now, so every header is fetched
    // again.
    QCOMPARE(pass(78, "4 8", {"4", "8"}), QStringList({"m4/1004*", "m8/1008*"}));
}

void tst_ImapSession::startTls_data()
{
    QTest::addColumn<QByteArrayList>("transcript");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QByteArray>("sent"); // all the client sent; "-": the transcript says it

    // What arrives in the clear behind the OK is not covered by the encryption, so it must not be
    // taken for the first reply after the handshake. The capabilities learnt before it no longer
    // count either: the client asks again, and the LOGINDISABLED of the first greeting does not
    // stop the login.
    QTest::newRow("clear text after OK is thrown away")
        << QByteArrayList{"S: * OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready",
                          "C: A1 STARTTLS",
                          "S: A1 OK Begin TLS negotiation now.\r\n"
                          "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] injected by a man in the middle",
                          "TLS",
                          "C: A2 CAPABILITY",
                          "S: * CAPABILITY IMAP4rev1 IDLE\r\nA2 OK",
                          "C: A3 LOGIN \"alice\" \"secret\"",
                          "S: A3 OK"} +
               NothingUnseen(4)
        << Kind::Ok << QByteArray("-");
    // A refusal must not lead to a login in the clear. The bytes sent are compared in full, so a
    // LOGIN after the STARTTLS would fail the row.
    QTest::newRow("refused") << QByteArrayList{"S: * OK ready", "C: A1 STARTTLS",
                                               "S: A1 NO not now"}
                             << Kind::StlsRefused << QByteArray("A1 STARTTLS\r\n");
    QTest::newRow("BAD") << QByteArrayList{"S: * OK ready", "C: A1 STARTTLS",
                                           "S: A1 BAD Unknown command"}
                         << Kind::StlsRefused << QByteArray("A1 STARTTLS\r\n");
    // Nothing goes out in the clear after the STARTTLS, not even a LOGOUT.
    QTest::newRow("BYE for STARTTLS")
        << QByteArrayList{"S: * OK ready", "C: A1 STARTTLS", "S: * BYE Shutting down"}
        << Kind::Closed << QByteArray("A1 STARTTLS\r\n");
    // A server that greets as logged in has no place for STARTTLS, which is allowed only before
    // the login. Going on would mean reading mail unencrypted, so the client stops without sending
    // a byte.
    QTest::newRow("PREAUTH in the clear")
        << QByteArrayList{"S: * PREAUTH welcome, you are logged in", "CLOSE"} << Kind::StlsRefused
        << QByteArray();
}

void tst_ImapSession::startTls()
{
    QFETCH(QByteArrayList, transcript);
    QFETCH(Kind, kind);
    QFETCH(QByteArray, sent);
    ScriptedImapServer server;
    // The identity is passed for all rows, but only a transcript with a TLS line uses it. Its
    // certificate is accepted because of the CA set in initTestCase().
    Play(server, transcript, false, &m_certificates.Get(TestCertificates::Good));
    FakeAccount account = ImapAccount(server.Port());
    account.security = qint16(Mode::StartTls);
    m_settings.accounts = {account};
    QVERIFY(Check(server));
    QVERIFY2(server.Failures().isEmpty(), qPrintable(server.Failures().join(u'\n')));
    QCOMPARE(m_one->Outcome().kind, kind);
    // The minus sign marks the row whose transcript checks the client's lines, since its handshake
    // bytes cannot be written down beforehand.
    if (sent != "-")
        QCOMPARE(server.Received(), sent);
}

void tst_ImapSession::folderNameIsSentInModifiedUtf7()
{
    ScriptedImapServer server;
    // Both encodings meet in one name: the Japanese part becomes an encoded run, the ampersand
    // becomes &- and the slash stays as it is. The search completes without a SEARCH line, which
    // counts as nothing unseen and not as an error.
    Play(server, Login() + QByteArrayList{"C: A2 EXAMINE \"&U9dP4TDIMOwwpA-/Tom &- Jerry\"",
                                          "S: A2 OK [READ-ONLY] done", "C: A3 UID SEARCH UNSEEN",
                                          "S: A3 OK", "C: A4 LOGOUT", "S: A4 OK"});
    FakeAccount account = ImapAccount(server.Port());
    account.folder = QStringLiteral("受信トレイ/Tom & Jerry");
    m_settings.accounts = {account};
    QVERIFY(Check(server));
    QVERIFY2(server.Failures().isEmpty(), qPrintable(server.Failures().join(u'\n')));
    QVERIFY2(m_one->Outcome().Ok(), qPrintable(m_one->Failure()));
}

namespace {

// A pass over one unseen message, UID 4, ending in IDLE.
QByteArrayList PassThenIdle()
{
    // The last lines matter to the callers, which cut them off by number. Dropping four leaves a
    // pass that stops after the search result, for a client that knows message 4 and goes on with
    // IDLE as A4; dropping five takes away the search result too.
    return Login() + QByteArrayList{"C: A2 EXAMINE \"INBOX\"",
                                    "S: " + ImapScript::Examined("A2", 4, 77),
                                    "C: A3 UID SEARCH UNSEEN",
                                    "S: * SEARCH 4\r\nA3 OK",
                                    "C: A4 UID FETCH 4" + FetchItems,
                                    "S: " + Fetched(1, 4, "four") + "A4 OK",
                                    "C: A5 IDLE",
                                    "S: + idling"};
}

// A window, two timers and the cycle that uses them, with IDLE on and short waits. The cycle is
// declared last because it takes the addresses of the others: it is built after them and destroyed
// before them.
struct IdleCycle
{
    explicit IdleCycle(FakeSettings* settings) : cycle(&window, settings, &timCheck, &timBeep)
    {
        // At a minute each the timers do not fire while a test runs, so a pass starts only by a
        // call, by news or by a reconnect.
        timCheck.setInterval(60000);
        timBeep.setInterval(60000);
        cycle.SetReplyTimeOut(3000);
        cycle.Options().idle = true;
        // An IDLE is renewed after 200 ms and a dropped connection called again after 20 ms. Tests
        // in which a renewal would disturb the script raise the first to a minute.
        cycle.Options().idleRenewMs = 200;
        cycle.Options().reconnectFirstMs = 20;
    }
    FakeMailWindow window;
    QTimer timCheck, timBeep;
    CheckCycle cycle;
};

} // namespace

// One connection carries a pass, a renewed IDLE, a pass caused by news and the farewell. After the
// news the client goes straight to the search, without a new LOGIN or EXAMINE, and fetches only
// message 5 because 4 is known. An IDLE is ended by DONE, and its tagged OK has to come before the
// next command, except when leaving: there the LOGOUT follows at once.
void tst_ImapSession::idlesBetweenPasses()
{
    ScriptedImapServer server;
    Play(server, PassThenIdle() + QByteArrayList{
                                      // Renewed before a NAT box would forget the connection.
                                      "C: DONE",
                                      "S: A5 OK Idle completed.",
                                      "C: A6 IDLE",
                                      "S: + idling",
                                      "MARK renewed",
                                      // New mail: the pass runs on the same connection.
                                      "S: * 5 EXISTS",
                                      "C: DONE",
                                      "S: A6 OK Idle completed.",
                                      "C: A7 UID SEARCH UNSEEN",
                                      "S: * SEARCH 4 5\r\nA7 OK",
                                      "C: A8 UID FETCH 5" + FetchItems,
                                      "S: " + Fetched(2, 5, "five") + "A8 OK",
                                      "C: A9 IDLE",
                                      "S: + idling",
                                      "MARK idle again",
                                      // The program quits.
                                      "C: DONE",
                                      "C: A10 LOGOUT",
                                  });
    m_settings.accounts = {ImapAccount(server.Port())};
    IdleCycle idle(&m_settings);
    QSignalSpy passes(&idle.cycle, &CheckCycle::PassEnded);
    // Returns when the first pass is over; the session goes on idling after that.
    QVERIFY(RunCheckToEnd(idle.cycle));
    QCOMPARE(Subjects(idle.window.rows), QStringList({"four/1004*"}));
    QVERIFY(server.WaitForMark(QStringLiteral("renewed")));
    // Idling is not checking, and holds nothing a quit would wait for.
    QVERIFY(!idle.cycle.Checking);
    QVERIFY(!idle.cycle.IsConnected());
    QCOMPARE(idle.cycle.IdlingCount(), 1);

    // Nothing in the test starts this second pass: it is the EXISTS that does.
    QVERIFY(passes.wait(5000));
    QCOMPARE(Subjects(idle.window.rows), QStringList({"four/1004 ", "five/1005*"}));
    QVERIFY(idle.window.log.contains(QStringLiteral("接続を保ったまま確認します\r\n")));
    QVERIFY(server.WaitForMark(QStringLiteral("idle again")));
    // Ends the IDLE and logs out. The server's failures are read only after the disconnect, so
    // that the last two lines of the script have been checked.
    idle.cycle.LeaveIdle();
    QVERIFY(server.WaitForDisconnect(1, 5000));
    QVERIFY2(server.Failures().isEmpty(), qPrintable(server.Failures().join(u'\n')));
    // A single connection proves that neither the renewal nor the news made the client call again.
    QCOMPARE(server.ConnectionCount(), 1);
}

void tst_ImapSession::newsIsListedAtOnce_data()
{
    QTest::addColumn<QByteArrayList>("transcript"); // from the search to the IDLE after the news
    QTest::addColumn<QByteArray>("tag");            // of that IDLE
    QTest::addColumn<QStringList>("rows");

    const QByteArrayList fetchBoth = {"C: A3 UID SEARCH UNSEEN", "S: * SEARCH 4 5\r\nA3 OK",
                                      "C: A4 UID FETCH 4:5" + FetchItems};
    const QByteArray both = Fetched(1, 4, "four") + Fetched(2, 5, "five");
    // The server sends no number of unseen mails with EXPUNGE, only that something went. The next
    // search finds 5 alone, so 4 leaves the list, and 5, known from the first pass, is no longer
    // new.
    const QByteArrayList expunged = {"S: " + both + "A4 OK",
                                     "C: A5 IDLE",
                                     "S: + idling",
                                     "S: * 1 EXPUNGE",
                                     "C: DONE",
                                     "S: A5 OK Idle completed.",
                                     "C: A6 UID SEARCH UNSEEN",
                                     "S: * SEARCH 5\r\nA6 OK"};
    QTest::newRow("EXPUNGE during IDLE")
        << fetchBoth + expunged << QByteArray("A7") << QStringList{"five/1005 "};
    // News that comes after the search has found the unseen mail, before the session idles:
    // the server will not tell it again, so the pass after it runs at once.
    QTest::newRow("EXISTS during the header fetch")
        << QByteArrayList{"C: A3 UID SEARCH UNSEEN",
                          "S: * SEARCH 4\r\nA3 OK",
                          "C: A4 UID FETCH 4" + FetchItems,
                          "S: * 5 EXISTS\r\n" + Fetched(1, 4, "four") + "A4 OK",
                          "C: A5 UID SEARCH UNSEEN",
                          "S: * SEARCH 4 5\r\nA5 OK",
                          "C: A6 UID FETCH 5" + FetchItems,
                          "S: " + Fetched(2, 5, "five") + "A6 OK"}
        << QByteArray("A7") << QStringList{"four/1004 ", "five/1005*"};
    // The search result is empty but out of date before the command has completed. If the session
    // idled on it, message 5 would stay unlisted until something else happened.
    QTest::newRow("EXISTS between the search's result and its completion")
        << QByteArrayList{"C: A3 UID SEARCH UNSEEN",        "S: * SEARCH\r\n* 1 EXISTS\r\nA3 OK",
                          "C: A4 UID SEARCH UNSEEN",        "S: * SEARCH 5\r\nA4 OK",
                          "C: A5 UID FETCH 5" + FetchItems, "S: " + Fetched(1, 5, "five") + "A5 OK"}
        << QByteArray("A6") << QStringList{"five/1005*"};
    // The flag change comes between the headers and the completion of the FETCH. Message 4 has
    // been listed by then, and the second search takes it out again.
    QTest::newRow("read elsewhere during the header fetch")
        << fetchBoth + QByteArrayList{"S: " + both + "* 1 FETCH (FLAGS (\\Seen))\r\nA4 OK",
                                      "C: A5 UID SEARCH UNSEEN", "S: * SEARCH 5\r\nA5 OK"}
        << QByteArray("A6") << QStringList{"five/1005 "};
}

void tst_ImapSession::newsIsListedAtOnce()
{
    QFETCH(QByteArrayList, transcript);
    QFETCH(QByteArray, tag);
    QFETCH(QStringList, rows);
    ScriptedImapServer server;
    // LeaveIdle() uses the tag after that of the IDLE, so for A7 the LOGOUT is A8.
    const QByteArray logout = 'A' + QByteArray::number(tag.mid(1).toInt() + 1) + " LOGOUT";
    Play(server,
         Login() +
             QByteArrayList{"C: A2 EXAMINE \"INBOX\"", "S: " + ImapScript::Examined("A2", 3, 77)} +
             transcript +
             QByteArrayList{"C: " + tag + " IDLE", "S: + idling", "MARK idle again", "C: DONE",
                            "C: " + logout});
    m_settings.accounts = {ImapAccount(server.Port())};
    IdleCycle idle(&m_settings);
    idle.cycle.Options().idleRenewMs = 60000; // no renewal: the news alone ends the IDLE
    QSignalSpy passes(&idle.cycle, &CheckCycle::PassEnded);
    QVERIFY(RunCheckToEnd(idle.cycle));
    // The pass that shows the news runs on the same connection, without waiting for the timer.
    QVERIFY2(server.WaitForMark(QStringLiteral("idle again")),
             qPrintable(server.Failures().join(u'\n')));
    // The first pass and the one for the news. PassEnded may come a little after the server has
    // seen the IDLE, hence the wait.
    QTRY_COMPARE(passes.size(), 2);
    QCOMPARE(Subjects(idle.window.rows), rows);
    idle.cycle.LeaveIdle();
    QVERIFY(server.WaitForDisconnect(1, 5000));
    QVERIFY2(server.Failures().isEmpty(), qPrintable(server.Failures().join(u'\n')));
    QCOMPARE(server.ConnectionCount(), 1);
}

void tst_ImapSession::refusedIdleIsPolled_data()
{
    QTest::addColumn<QByteArray>("refusal");
    QTest::newRow("NO") << QByteArray("A5 NO [LIMIT] Too many idling connections");
    QTest::newRow("BAD") << QByteArray("A5 BAD Unknown command");
}

// The server refuses IDLE after a normal pass, which must not spoil the rows already listed. The
// session logs out, and the account is polled from then on with no reconnect between passes.
void tst_ImapSession::refusedIdleIsPolled()
{
    QFETCH(QByteArray, refusal);
    ScriptedImapServer server;
    QByteArrayList refused = PassThenIdle();
    // Replaces the + that would have started the IDLE.
    refused.last() = "S: " + refusal;
    Play(server, refused + QByteArrayList{"C: A6 LOGOUT"});
    // Away at the next pass: an account that does not idle is not called again before the
    // interval, however it fails.
    Play(server, {"CLOSE"});
    m_settings.accounts = {ImapAccount(server.Port())};
    const QString key = MailboxKey(m_settings.AccountAt(1), server.Port());
    IdleCycle idle(&m_settings);
    QVERIFY(RunCheckToEnd(idle.cycle));
    QVERIFY(server.WaitForDisconnect(1, 5000));
    QCOMPARE(Subjects(idle.window.rows), QStringList({"four/1004*"}));
    QTRY_COMPARE(idle.cycle.IdlingCount(), 0);
    // A delay of 0 means that no call is waiting for this mailbox. It is checked after the refusal
    // and again after the failed second pass.
    QCOMPARE(idle.cycle.ReconnectDelay(key), 0);

    // The test stands in for the timer here. The server closes at once, so this pass ends as
    // Closed.
    QVERIFY(RunCheckToEnd(idle.cycle));
    QVERIFY(server.WaitForDisconnect(2, 5000));
    QCOMPARE(idle.window.outcomes.last().second.kind, Kind::Closed);
    QCOMPARE(idle.cycle.ReconnectDelay(key), 0);
    QCOMPARE(idle.cycle.IdlingCount(), 0);
    // The timer still runs, so the account will be polled again even after the failure.
    QVERIFY(idle.timCheck.isActive());
    QVERIFY2(server.Failures().isEmpty(), qPrintable(server.Failures().join(u'\n')));
    QCOMPARE(server.ConnectionCount(), 2);
}

// Follows the wait through five connections. The first drops while idling, 20 ms; the second is
// closed at once, 40; the third idles but drops at once, 80; the fourth lasts 400 ms, longer than
// the 300 that count as stable, and brings the wait back to 20; the fifth stays.
void tst_ImapSession::droppedIdleIsCalledAgainLaterAndLater()
{
    ScriptedImapServer server;
    Play(server, PassThenIdle() + QByteArrayList{"MARK idling", "CLOSE"});
    // Still away: the connection is taken and closed at once.
    Play(server, {"CLOSE"});
    // Back, and message 4 is known from the first pass, so nothing is fetched; but the
    // connection drops as soon as it idles, which is no reason to call again sooner.
    QByteArrayList back = PassThenIdle();
    // Takes off the fetch of message 4 and the IDLE with tag A5. With nothing to fetch the IDLE
    // becomes A4.
    back.erase(back.end() - 4, back.end());
    back += QByteArrayList{"C: A4 IDLE", "S: + idling"};
    Play(server, back + QByteArrayList{"MARK flapping", "CLOSE"});
    // This one stays up past the time that shows it stable, then drops: called again soon.
    Play(server, back + QByteArrayList{"MARK stable", "DELAY 400", "CLOSE"});
    Play(server, back + QByteArrayList{"MARK back", "C: DONE", "C: A5 LOGOUT"});
    m_settings.accounts = {ImapAccount(server.Port())};
    IdleCycle idle(&m_settings);
    idle.cycle.Options().idleRenewMs = 60000;
    idle.cycle.Options().reconnectStableMs = 300;
    const QString key = MailboxKey(m_settings.AccountAt(1), server.Port());
    QVERIFY(RunCheckToEnd(idle.cycle));
    QVERIFY(server.WaitForMark(QStringLiteral("idling")));
    QTRY_COMPARE(server.ConnectionCount(), 2);
    QTRY_COMPARE(idle.cycle.ReconnectDelay(key), 40); // doubled after the second failure
    QVERIFY2(server.WaitForMark(QStringLiteral("flapping")),
             qPrintable(server.Failures().join(u'\n')));
    // Idling for a moment does not reset the wait. If it did, a server that drops each IDLE would
    // be called every 20 ms without end.
    QTRY_COMPARE(idle.cycle.ReconnectDelay(key), 80);
    QVERIFY2(server.WaitForMark(QStringLiteral("stable")),
             qPrintable(server.Failures().join(u'\n')));
    QVERIFY2(server.WaitForMark(QStringLiteral("back")), qPrintable(server.Failures().join(u'\n')));
    QCOMPARE(idle.cycle.ReconnectDelay(key), 20); // from the first delay again
    QTRY_COMPARE(idle.cycle.IdlingCount(), 1);
    // The message has been known since the first pass, so the reconnects do not announce it again.
    QCOMPARE(Subjects(idle.window.rows), QStringList({"four/1004 "}));
    idle.cycle.LeaveIdle();
    QVERIFY(server.WaitForDisconnect(5, 5000));
    QVERIFY2(server.Failures().isEmpty(), qPrintable(server.Failures().join(u'\n')));
}

void tst_ImapSession::eachMailboxBacksOffOnItsOwn()
{
    // Two IMAP accounts on two servers. One keeps dropping; the other stays up a while, drops
    // once and comes back. Neither's wait is the other's.
    QByteArrayList back = PassThenIdle();
    back.erase(back.end() - 4, back.end());
    back += QByteArrayList{"C: A4 IDLE", "S: + idling"};
    ScriptedImapServer flapping;
    Play(flapping, PassThenIdle() + QByteArrayList{"CLOSE"});
    Play(flapping, {"CLOSE"});
    Play(flapping, {"CLOSE"});
    Play(flapping, back + QByteArrayList{"MARK back", "C: DONE", "C: A5 LOGOUT"});
    ScriptedImapServer steady;
    // 900 ms up is past the 300 that count as stable, so its first drop starts at the first delay
    // of 200 ms and it is back after about 1100 ms. The other server, called again after 200 and
    // 400 ms, is waiting out its 800 ms until about 1400 ms and still has three connections then.
    Play(steady, PassThenIdle() + QByteArrayList{"DELAY 900", "CLOSE"});
    Play(steady, back + QByteArrayList{"MARK back", "C: DONE", "C: A5 LOGOUT"});
    m_settings.accounts = {ImapAccount(flapping.Port()), ImapAccount(steady.Port())};
    // The waits are kept by mailbox key, which includes the port. The two accounts differ in
    // nothing else.
    const QString flappingKey = MailboxKey(m_settings.AccountAt(1), flapping.Port());
    const QString steadyKey = MailboxKey(m_settings.AccountAt(2), steady.Port());
    IdleCycle idle(&m_settings);
    idle.cycle.Options().idleRenewMs = 60000;
    idle.cycle.Options().reconnectFirstMs = 200;
    idle.cycle.Options().reconnectStableMs = 300;
    QVERIFY(RunCheckToEnd(idle.cycle));
    // Called again after 200 and 400 ms, refused each time: its next wait is 800 ms.
    QTRY_COMPARE(idle.cycle.ReconnectDelay(flappingKey), 800);
    QCOMPARE(flapping.ConnectionCount(), 3);
    // The steady one, dropped after it had stayed up, is called again after the first delay:
    // neither held up by the other's wait nor resetting it.
    QVERIFY2(steady.WaitForMark(QStringLiteral("back")), qPrintable(steady.Failures().join(u'\n')));
    QCOMPARE(idle.cycle.ReconnectDelay(steadyKey), 200);
    QCOMPARE(idle.cycle.ReconnectDelay(flappingKey), 800);
    QCOMPARE(flapping.ConnectionCount(), 3);
    QVERIFY2(flapping.WaitForMark(QStringLiteral("back")),
             qPrintable(flapping.Failures().join(u'\n')));
    // Both mailboxes end up idling side by side, each on its own connection.
    QTRY_COMPARE(idle.cycle.IdlingCount(), 2);
    idle.cycle.LeaveIdle();
    QVERIFY(flapping.WaitForDisconnect(4, 5000));
    QVERIFY(steady.WaitForDisconnect(2, 5000));
    QVERIFY2(flapping.Failures().isEmpty(), qPrintable(flapping.Failures().join(u'\n')));
    QVERIFY2(steady.Failures().isEmpty(), qPrintable(steady.Failures().join(u'\n')));
}

void tst_ImapSession::idleEndedByTheServerIsADrop_data()
{
    QTest::addColumn<QByteArrayList>("ending"); // of the IDLE
    QTest::addColumn<int>("renewMs");
    QTest::addColumn<QString>("cause"); // what the list's log does not show
    // A NAT box has forgotten the connection while it idled: the renewal's DONE gets no answer.
    QTest::newRow("silence at the renewal")
        << QByteArrayList{"C: DONE"} << 200 << QStringLiteral("タイムアウト");
    // The server says goodbye, and nothing else would end the IDLE.
    QTest::newRow("BYE while idling")
        << QByteArrayList{"S: * BYE Server shutting down."} << 60000 << QStringLiteral("BYE");
}

void tst_ImapSession::idleEndedByTheServerIsADrop()
{
    QFETCH(QByteArrayList, ending);
    QFETCH(int, renewMs);
    QFETCH(QString, cause);
    ScriptedImapServer server;
    // The ending is the last the server says on this connection; the second transcript is for the
    // call that follows the drop.
    Play(server, PassThenIdle() + QByteArrayList{"MARK idling"} + ending);
    QByteArrayList back = PassThenIdle();
    back.erase(back.end() - 4, back.end());
    Play(server, back + QByteArrayList{"C: A4 IDLE", "S: + idling", "MARK back", "C: DONE",
                                       "C: A5 LOGOUT"});
    m_settings.accounts = {ImapAccount(server.Port())};
    IdleCycle idle(&m_settings);
    idle.cycle.Options().idleRenewMs = renewMs;
    idle.cycle.SetReplyTimeOut(300);
    QVERIFY(RunCheckToEnd(idle.cycle));
    QVERIFY(server.WaitForMark(QStringLiteral("idling")));
    QVERIFY2(server.WaitForMark(QStringLiteral("back")), qPrintable(server.Failures().join(u'\n')));
    QTRY_COMPARE(idle.cycle.IdlingCount(), 1);
    QCOMPARE(Subjects(idle.window.rows), QStringList({"four/1004 "}));
    // A drop between passes fails no pass: the list and the log show the pass that called again.
    QVERIFY2(!idle.window.log.contains(cause), qPrintable(idle.window.log));
    // One outcome for each of the two passes. The drop between them adds none, and the last one is
    // a success.
    QCOMPARE(idle.window.outcomes.size(), 2);
    QVERIFY(idle.window.outcomes.last().second.Ok());
    idle.cycle.LeaveIdle();
    QVERIFY(server.WaitForDisconnect(2, 5000));
    QVERIFY2(server.Failures().isEmpty(), qPrintable(server.Failures().join(u'\n')));
}

// News ends the IDLE but may not start a pass while the user has paused checking. The session then
// logs out instead of keeping a connection nobody listens to, and the news waits on the server
// until the next pass.
void tst_ImapSession::newsWhilePausedLeavesTheConnection()
{
    ScriptedImapServer server;
    // News while checking is paused: the IDLE ends, and nothing would use the connection, which
    // would sit silent; it is left.
    Play(server, PassThenIdle() + QByteArrayList{"MARK idling", "S: * 5 EXISTS", "C: DONE",
                                                 "S: A5 OK Idle completed.", "C: A6 LOGOUT"});
    // The next pass calls again and lists the news; only the new header is fetched.
    QByteArrayList again = PassThenIdle();
    // One line more than in the other tests is taken off, because the search now has to answer 4
    // and 5.
    again.erase(again.end() - 5, again.end());
    Play(server,
         again + QByteArrayList{"S: * SEARCH 4 5\r\nA3 OK", "C: A4 UID FETCH 5" + FetchItems,
                                "S: " + Fetched(2, 5, "five") + "A4 OK", "C: A5 IDLE",
                                "S: + idling", "MARK again", "C: DONE", "C: A6 LOGOUT"});
    m_settings.accounts = {ImapAccount(server.Port())};
    IdleCycle idle(&m_settings);
    idle.cycle.Options().idleRenewMs = 60000;
    QSignalSpy passes(&idle.cycle, &CheckCycle::PassEnded);
    QVERIFY(RunCheckToEnd(idle.cycle));
    QVERIFY(server.WaitForMark(QStringLiteral("idling")));
    m_settings.pause = true;
    QVERIFY(server.WaitForDisconnect(1, 5000));
    // Still the first pass only: the news was not checked.
    QCOMPARE(passes.size(), 1);
    QCOMPARE(idle.cycle.IdlingCount(), 0);

    m_settings.pause = false;
    QVERIFY(RunCheckToEnd(idle.cycle));
    // The cache outlives the connection, so 4 is shown as known and 5 is the only new one.
    QCOMPARE(Subjects(idle.window.rows), QStringList({"four/1004 ", "five/1005*"}));
    QVERIFY2(server.WaitForMark(QStringLiteral("again")),
             qPrintable(server.Failures().join(u'\n')));
    idle.cycle.LeaveIdle();
    QVERIFY(server.WaitForDisconnect(2, 5000));
    QVERIFY2(server.Failures().isEmpty(), qPrintable(server.Failures().join(u'\n')));
}

void tst_ImapSession::idleNewsChecksThatAccountAlone_data()
{
    QTest::addColumn<bool>("aheadStillTalks");
    // The news comes while the connection idles between passes.
    QTest::newRow("while idling") << false;
    // It comes as soon as the IMAP account idles, while the account ahead of it in the list
    // still talks: the pass is not over, and the news must not be lost.
    QTest::newRow("while the account ahead still talks") << true;
}

void tst_ImapSession::idleNewsChecksThatAccountAlone()
{
    QFETCH(bool, aheadStillTalks);
    // A POP3 account before the IMAP one, polled every 5 minutes: its server is called once.
    ScriptedPop3Server pop3;
    // Of the two delays of 500 ms one is in use at a time. Either the POP3 server holds back its
    // answer to QUIT, so that the pass is still open when the news arrives, or the IMAP server
    // holds back the news until the pass is over.
    BobsPass(pop3, aheadStillTalks ? 500 : 0);
    ScriptedImapServer imap;
    Play(imap, PassThenIdle() +
                   QByteArrayList{"MARK idling", aheadStillTalks ? "DELAY 0" : "DELAY 500",
                                  "S: * 5 EXISTS", "C: DONE", "S: A5 OK Idle completed.",
                                  "C: A6 UID SEARCH UNSEEN", "S: * SEARCH 4 5\r\nA6 OK",
                                  "C: A7 UID FETCH 5" + FetchItems,
                                  "S: " + Fetched(2, 5, "five") + "A7 OK", "C: A8 IDLE",
                                  "S: + idling", "MARK idle again", "C: DONE", "C: A9 LOGOUT"});
    m_settings.accounts = {BobsAccount(pop3.Port()), ImapAccount(imap.Port())};
    m_settings.interval = 5;
    IdleCycle idle(&m_settings);
    idle.cycle.Options().idleRenewMs = 60000;
    QTemporaryDir state;
    const QString path = state.filePath(QStringLiteral("mail-state"));
    // From here the cycle keeps what it knows in this file, which is read back at the end. The
    // temporary directory is removed with the test.
    idle.cycle.RememberIn(path);
    QSignalSpy passes(&idle.cycle, &CheckCycle::PassEnded);
    idle.cycle.CheckNow();
    QVERIFY(passes.wait(5000));
    QString firstLog = idle.window.log;
    if (!aheadStillTalks) {
        QCOMPARE(Subjects(idle.window.rows), QStringList({"for bob/99*", "four/1004*"}));
        // Stands for one tick of the minute timer. At an interval of 5 it calls no server and only
        // counts.
        idle.cycle.RunCheck(); // a minute of the five has gone
        QCOMPARE(idle.cycle.MinuteCount, qint16(1));
    }
    idle.window.outcomes.clear();

    // The news: a pass over the IMAP account alone. The POP3 account keeps its row and its log
    // lines, and only the new message is new, so only it is told.
    QTRY_COMPARE_WITH_TIMEOUT(passes.size(), 2, 5000);
    QVERIFY2(imap.WaitForMark(QStringLiteral("idle again")),
             qPrintable(imap.Failures().join(u'\n')));
    // Bob's row loses its mark although his server was not asked: in this pass only message 5 is
    // new.
    QCOMPARE(Subjects(idle.window.rows), QStringList({"for bob/99 ", "four/1004 ", "five/1005*"}));
    QCOMPARE(idle.window.caption, QStringLiteral("メール:3件"));
    // The script has a single POP3 connection, so a second call would also have nothing to answer
    // it.
    QCOMPARE(pop3.ConnectionCount(), 1);
    QCOMPARE(idle.window.outcomes.size(), 2); // both accounts, in order, bob's as it was
    QCOMPARE(idle.window.outcomes[0].first, QStringLiteral("bob"));
    QVERIFY(idle.window.outcomes[0].second.Ok());
    // Cuts bob's lines out of the first log. He is first in the list, so they run from his
    // server's greeting to that of the IMAP server.
    const qsizetype bobFrom = firstLog.indexOf(QStringLiteral("+OK ready"));
    const QString bobLog = firstLog.mid(bobFrom, firstLog.indexOf(Greeting) - bobFrom);
    // His old lines are repeated under a heading that says they are the result of an earlier
    // check.
    QVERIFY2(idle.window.log.contains(QStringLiteral(" のチェックの結果)\r\n") + bobLog),
             qPrintable(idle.window.log));
    QVERIFY(idle.window.log.contains(QStringLiteral("接続を保ったまま確認します\r\n")));
    // The polled account stays on time: the minutes still count and the timer runs on.
    QCOMPARE(idle.cycle.MinuteCount, qint16(aheadStillTalks ? 0 : 1));
    QVERIFY(idle.timCheck.isActive());
    // What the pass found is remembered for the next run.
    const std::optional<QList<RememberedMailbox>> remembered =
        MailState::Parse(StateFile::Read(path).bytes);
    QVERIFY(remembered);
    QStringList ids;
    for (const RememberedMailbox& mailbox : *remembered)
        for (const RememberedMessage& message : mailbox.messages)
            ids << QString::fromLatin1(message.id);
    // The order in the file is not what is tested, so the ids are sorted. An IMAP message is
    // remembered by UIDVALIDITY and UID, as 77.4, a POP3 message by its UIDL, as b1.
    ids.sort();
    QCOMPARE(ids, QStringList({"77.4", "77.5", "b1"}));

    idle.cycle.LeaveIdle();
    QVERIFY(imap.WaitForDisconnect(1, 5000));
    QVERIFY2(imap.Failures().isEmpty(), qPrintable(imap.Failures().join(u'\n')));
    QVERIFY2(pop3.Failures().isEmpty(), qPrintable(pop3.Failures().join(u'\n')));
}

void tst_ImapSession::checkNowDuringANewsPassChecksEveryAccountAfterIt()
{
    ScriptedPop3Server pop3;
    // Two POP3 connections are expected, for the first pass and for the one asked for. In the
    // second b1 is known, so its header is not fetched. The pass for the news between them must
    // not use either.
    BobsPass(pop3, 0);
    BobsPass(pop3, 0, true);
    ScriptedImapServer imap;
    Play(imap,
         PassThenIdle() +
             QByteArrayList{"MARK idling", "S: * 5 EXISTS", "C: DONE", "S: A5 OK Idle completed.",
                            "C: A6 UID SEARCH UNSEEN", "MARK news pass", "DELAY 300",
                            "S: * SEARCH 4 5\r\nA6 OK", "C: A7 UID FETCH 5" + FetchItems,
                            "S: " + Fetched(2, 5, "five") + "A7 OK", "C: A8 IDLE", "S: + idling",
                            // The pass over every account, on this connection.
                            "C: DONE", "S: A8 OK Idle completed.", "C: A9 UID SEARCH UNSEEN",
                            "S: * SEARCH 4 5\r\nA9 OK", "C: A10 IDLE", "S: + idling",
                            "MARK idle again", "C: DONE", "C: A11 LOGOUT"});
    m_settings.accounts = {BobsAccount(pop3.Port()), ImapAccount(imap.Port())};
    m_settings.interval = 5;
    IdleCycle idle(&m_settings);
    idle.cycle.Options().idleRenewMs = 60000;
    QSignalSpy passes(&idle.cycle, &CheckCycle::PassEnded);
    idle.cycle.CheckNow();
    QVERIFY2(imap.WaitForMark(QStringLiteral("news pass")),
             qPrintable(imap.Failures().join(u'\n')));
    // The server holds back its search result for 300 ms after the mark, so the pass for the news
    // is certain to be under way when the request below is made.
    QVERIFY(idle.cycle.Checking);
    // The user asks for a check while the pass over the IMAP account runs: it is not refused,
    // but made once that pass is over, over every account.
    idle.cycle.CheckNow();
    QVERIFY2(imap.WaitForMark(QStringLiteral("idle again")),
             qPrintable(imap.Failures().join(u'\n') + pop3.Failures().join(u'\n')));
    // The first pass, the one for the news and the one asked for. The third ends the new IDLE and
    // searches on the same connection, which is why the script goes on from A8 to A9 without a
    // login.
    QTRY_COMPARE(passes.size(), 3);
    QCOMPARE(pop3.ConnectionCount(), 2);
    // The third pass finds nothing it has not seen, so no row is marked as new.
    QCOMPARE(Subjects(idle.window.rows), QStringList({"for bob/99 ", "four/1004 ", "five/1005 "}));
    // A pass over all accounts starts the count of minutes afresh.
    QCOMPARE(idle.cycle.MinuteCount, qint16(0));
    idle.cycle.LeaveIdle();
    QVERIFY(imap.WaitForDisconnect(1, 5000));
    QVERIFY2(imap.Failures().isEmpty(), qPrintable(imap.Failures().join(u'\n')));
    QVERIFY2(pop3.Failures().isEmpty(), qPrintable(pop3.Failures().join(u'\n')));
}

QTEST_GUILESS_MAIN(tst_ImapSession)
#include "tst_imapsession.moc"
