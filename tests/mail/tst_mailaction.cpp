/*
 * Makes a user with known messages, lists the mailbox through a CheckCycle, hands chosen rows to a
 * MailAction and compares the server's Maildir with what should be left. NewUser(), Account(),
 * List() and Run() belong in that order: List() leaves the header cache's ids in m_validityIds,
 * from which Run() takes an IMAP job's UIDVALIDITY, and Run() leaves the finished job in m_action
 * for the checks after it. Two Dovecot servers, one of them with a Trash folder, start once and
 * serve the tests together. The last test plays a scripted POP3 server instead, to make a deletion
 * fail halfway.
 */
#include "decode/Cp932Codec.h"
#include "mail/CheckCycle.h"
#include "mail/MailAction.h"
#include "mail/MessagePreview.h"
#include "support/DovecotFixture.h"
#include "support/MailFakes.h"
#include "support/MessageFactory.h"
#include "support/OneSession.h"
#include "support/ScriptedPop3Server.h"

#include <QSignalSpy>
#include <QStringEncoder>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// Pop3 and Imap are two ways into the same server, m_plain; ImapWithTrash speaks IMAP too, but to
// m_trash.
enum class Server { Pop3, Imap, ImapWithTrash };

// The leading space stands between the header's colon and its value. NumbersOf() searches for the
// text with that space, so the two must change together.
QByteArray Subject(int i) { return " message " + QByteArray::number(i); }

QList<QByteArray> Numbered(int count)
{
    // Counted from 1, so row r of a listing, counted from 0, is message r + 1.
    QList<QByteArray> messages;
    for (int i = 1; i <= count; ++i)
        messages << MessageFactory::Compose(" sender" + QByteArray::number(i) + "@example.jp",
                                            Subject(i), " Sun, 20 Dec 2026 09:00:00 +0900",
                                            "Body of message " + QByteArray::number(i) + "\r\n");
    return messages;
}

// The numbers of the messages in raw messages, as Subject() names them.
QList<int> NumbersOf(const QList<QByteArray>& messages)
{
    QList<int> numbers;
    for (const QByteArray& raw : messages) {
        // The search text is 17 characters long. With "Subject: message 12\r" found at 0, the CR
        // stands at 19, so 19 - 0 - 17 = 2 characters are taken: "12". A message without such a
        // subject becomes -1, so it spoils the comparison instead of dropping out unnoticed.
        const qsizetype at = raw.indexOf("Subject: message ");
        numbers << (at < 0 ? -1 : raw.mid(at + 17, raw.indexOf('\r', at) - at - 17).toInt());
    }
    // The expected lists are written in ascending order, so the order in which the files are read
    // must not matter.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// Each line in headers has to bring its own CR LF; the one added here is the empty line that ends
// the header block.
QByteArray Mime(const QByteArray& headers, const QByteArray& body)
{
    return "From: a@example.jp\r\nSubject: preview\r\nDate: Sun, 20 Dec 2026 09:00:00 +0900\r\n"
           "MIME-Version: 1.0\r\n" +
           headers + "\r\n" + body;
}

} // namespace

// Makes Server known to Qt's meta-type system, through which addColumn() and QFETCH pass their
// values. The macro stands at global scope because it specialises a Qt template.
Q_DECLARE_METATYPE(Server)

// Jobs on listed messages against a real Dovecot, POP3 and IMAP: deleting exactly the messages
// asked for, also when another client changed the mailbox since the listing; the preview of real
// MIME messages; marking read. Every job runs as the window runs it: a pass lists the rows, and
// the job names them by the ids of those rows.
class tst_MailAction : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void deletesExactlyThoseMessages_data();
    void deletesExactlyThoseMessages();
    void mailboxChangedSinceTheListing_data();
    void mailboxChangedSinceTheListing();
    void previewOfRealMessages_data();
    void previewOfRealMessages();
    void markReadSetsSeenOnThatMessageOnly();
    void wrongPasswordDoesNothing_data();
    void wrongPasswordDoesNothing();
    void imapUnderAnotherUidValidityDoesNothing_data();
    void imapUnderAnotherUidValidityDoesNothing();
    void pop3FailureAfterDeleSendsNoQuit_data();
    void pop3FailureAfterDeleSendsNoQuit();

private:
    // POP3 and plain IMAP share one server, so the tests that run only under IMAP may read m_plain
    // directly.
    DovecotFixture& DovecotOf(Server server)
    {
        return server == Server::ImapWithTrash ? m_trash : m_plain;
    }
    FakeAccount Account(Server server, const QByteArray& user);
    // Lists the account's mail in one pass; the rows, with the header cache's ids beside them.
    QList<MailRow> List(const FakeAccount& account);
    // Runs the job on the rows as the window does; false when it did not end in time.
    bool Run(const FakeAccount& account, MailJob::Kind kind, const QList<MailRow>& rows);
    // A new user of the server with these messages.
    QByteArray NewUser(Server server, const QList<QByteArray>& messages);

    DovecotFixture m_plain;
    DovecotFixture m_trash;
    // Number of the next unused user, counted over both servers. The 25 test rows that call
    // NewUser() take one each, of the 40 that initTestCase() makes; more rows than that need a
    // higher count there.
    int m_users = 0;
    QList<QByteArray> m_validityIds; // the cache's ids after the last List
    // Outlives Run(), so that a test can read the outcome and the job. The next Run() replaces it,
    // so whatever is needed has to be read before that.
    std::unique_ptr<MailAction> m_action;
};

void tst_MailAction::initTestCase()
{
    // IMAP comes on top of POP3: Account() takes the ports of both from one fixture.
    m_plain.EnableImap();
    m_trash.EnableImap();
    m_trash.EnableTrash();
    // Users are made before the servers start, a few for each test.
    for (int i = 0; i < 40; ++i) {
        // The same names on both servers let a single counter serve either of them.
        m_plain.AddUser("u" + QByteArray::number(i), "pw");
        m_trash.AddUser("u" + QByteArray::number(i), "pw");
    }
    // A failure here ends initTestCase(), and Qt Test then runs none of the test functions.
    QVERIFY2(m_plain.Start(), qPrintable(m_plain.Error()));
    QVERIFY2(m_trash.Start(), qPrintable(m_trash.Error()));
}

// Gives the test a mailbox that no other row has touched, so one test's deletions cannot disturb
// another's counts. The messages go in one by one in list order, which the tests rely on when they
// pick rows by index.
QByteArray tst_MailAction::NewUser(Server server, const QList<QByteArray>& messages)
{
    const QByteArray user = "u" + QByteArray::number(m_users++);
    for (const QByteArray& raw : messages)
        DovecotOf(server).AddMessage(user, raw);
    return user;
}

// Describes the account as the settings would hold it; the host stays at FakeAccount's default.
// Whatever is not Pop3 counts as IMAP, so ImapWithTrash gets the IMAP port, and DovecotOf() has
// already chosen the right server.
FakeAccount tst_MailAction::Account(Server server, const QByteArray& user)
{
    FakeAccount account;
    account.user = QString::fromLatin1(user);
    account.password = QStringLiteral("pw");
    const DovecotFixture& dovecot = DovecotOf(server);
    account.protocol = server == Server::Pop3 ? SettingsValues::Pop3 : SettingsValues::Imap;
    account.port = server == Server::Pop3 ? dovecot.Port() : dovecot.ImapPort();
    return account;
}

// Runs a check as the window would, with a fake window to collect the rows. When the pass does not
// end, the list is empty and m_validityIds keeps its old value, which is why the callers compare
// the number of rows before they use one.
QList<MailRow> tst_MailAction::List(const FakeAccount& account)
{
    FakeSettings settings;
    settings.accounts = {account};
    FakeMailWindow window;
    QTimer timCheck, timBeep;
    // Declared after the window, the settings and the timers it points to, so it is destroyed
    // before them.
    CheckCycle cycle(&window, &settings, &timCheck, &timBeep);
    cycle.SetReplyTimeOut(10000);
    if (!RunCheckToEnd(cycle))
        return {};
    // Accounts are counted from 1. The ids are filed under a key of account and port, so the port
    // has to be the one the pass used.
    const SettingsValues::Account taken = settings.AccountAt(1);
    m_validityIds = cycle.Headers().For(MailboxKey(taken, taken.Port)).KnownIds();
    return window.rows;
}

// Expects List() to have run last for the same account, since the UIDVALIDITY comes from the ids
// it left. True says only that the job ended and hung up; whether it succeeded is in Outcome(), so
// a refused login returns true as well.
bool tst_MailAction::Run(const FakeAccount& account, MailJob::Kind kind, const QList<MailRow>& rows)
{
    FakeSettings settings;
    settings.accounts = {account};
    MailJob job;
    job.kind = kind;
    for (const MailRow& row : rows)
        job.ids << row.Id;
    // An IMAP id is the UIDVALIDITY, a dot and the rest: from "1700000000.5" the job gets
    // 1700000000. POP3 ids are passed over even if they contain a dot. Without a usable id the
    // job's uidValidity keeps its default.
    for (const QByteArray& id : std::as_const(m_validityIds))
        if (account.protocol == SettingsValues::Imap && id.contains('.'))
            job.uidValidity = id.left(id.indexOf('.')).toUInt();
    SessionOptions options;
    options.replyTimeOutMs = 10000;
    options.idle = true; // as the window's checks have it: a job still never stays to idle
    m_action = std::make_unique<MailAction>(settings.AccountAt(1), job, settings, options);
    // Connected before Start(), so a signal sent from within Start() is counted too.
    QSignalSpy finished(m_action.get(), &MailAction::Finished);
    m_action->Start();
    // wait() notices only signals that arrive while it runs. If the job finished inside Start(),
    // wait() returns false although the count is already 1, and that still counts as ended.
    if (!finished.wait(20000) && finished.count() != 1)
        return false;
    // A job that finished but kept its connection is a failure as well.
    return !m_action->IsConnected();
}

void tst_MailAction::deletesExactlyThoseMessages_data()
{
    QTest::addColumn<Server>("server");
    // In ascending order, since the test compares the message numbers made from it with the sorted
    // list from NumbersOf().
    QTest::addColumn<QList<int>>("deleted"); // rows, from 0
    QTest::newRow("POP3, one") << Server::Pop3 << QList<int>{2};
    QTest::newRow("POP3, two in one session") << Server::Pop3 << QList<int>{1, 3};
    QTest::newRow("IMAP, UID EXPUNGE") << Server::Imap << QList<int>{1, 3};
    QTest::newRow("IMAP, MOVE to Trash") << Server::ImapWithTrash << QList<int>{0, 2};
}

void tst_MailAction::deletesExactlyThoseMessages()
{
    QFETCH(Server, server);
    QFETCH(QList<int>, deleted);
    DovecotFixture& dovecot = DovecotOf(server);
    const QByteArray user = NewUser(server, Numbered(5));
    const FakeAccount account = Account(server, user);
    const QList<MailRow> rows = List(account);
    QCOMPARE(rows.size(), 5);
    QList<MailRow> chosen;
    // Starts with all five and loses those chosen. For rows {1, 3} the job gets messages 2 and 4,
    // and kept becomes {1, 3, 5}.
    QList<int> kept{1, 2, 3, 4, 5};
    for (const int r : deleted) {
        chosen << rows[r];
        kept.removeOne(r + 1);
    }
    QVERIFY(Run(account, MailJob::Kind::Delete, chosen));
    QVERIFY2(m_action->Outcome().Ok(), qPrintable(m_action->Outcome().text));
    QCOMPARE(m_action->Job().done.size(), deleted.size());
    // Nobody else touched the mailbox, so no message may be reported as missing.
    QVERIFY(m_action->Job().gone.isEmpty());
    QCOMPARE(NumbersOf(dovecot.MaildirMessages(user)), kept);
    // For rows {0, 2} messages 1 and 3 must turn up in Trash. On the server without a Trash folder
    // the expected list is empty: there the messages are gone for good.
    QList<int> trashed;
    for (const int r : deleted)
        trashed << r + 1;
    QCOMPARE(NumbersOf(dovecot.MaildirMessages(user, QStringLiteral("Trash"))),
             server == Server::ImapWithTrash ? trashed : QList<int>{});
    // And so the server lists it.
    QCOMPARE(List(account).size(), kept.size());
}

void tst_MailAction::mailboxChangedSinceTheListing_data()
{
    QTest::addColumn<Server>("server");
    QTest::newRow("POP3") << Server::Pop3;
    QTest::newRow("IMAP") << Server::Imap;
}

// Between the listing and the delete another client deleted the first message and new mail
// came: with POP3 every message after the first has another number now. Only the message
// asked for goes; the one the other client took is told gone.
void tst_MailAction::mailboxChangedSinceTheListing()
{
    QFETCH(Server, server);
    DovecotFixture& dovecot = DovecotOf(server);
    // All five are made, but only the first four are delivered now; messages[4], number 5, is the
    // new mail that comes later.
    const QList<QByteArray> messages = Numbered(5);
    const QByteArray user = NewUser(server, messages.mid(0, 4));
    const FakeAccount account = Account(server, user);
    const QList<MailRow> rows = List(account);
    QCOMPARE(rows.size(), 4);
    // The other client, over the protocol as a mail program would.
    QVERIFY(Run(account, MailJob::Kind::Delete, {rows[0]}));
    QVERIFY2(m_action->Outcome().Ok(), qPrintable(m_action->Outcome().text));
    // The mailbox now holds 2, 3, 4 and 5. Under POP3 message 3 has moved from number 3 to number
    // 2, and number 3 is message 4: a job that went by the listed position would delete the wrong
    // one.
    QVERIFY(dovecot.AddMessage(user, messages[4]));
    QVERIFY(Run(account, MailJob::Kind::Delete, {rows[0], rows[2]}));
    QVERIFY2(m_action->Outcome().Ok(), qPrintable(m_action->Outcome().text));
    // A message that is already gone does not make the job fail; it is kept apart from those this
    // job deleted.
    QCOMPARE(m_action->Job().done, QByteArrayList{rows[2].Id});
    QCOMPARE(m_action->Job().gone, QByteArrayList{rows[0].Id});
    QCOMPARE(NumbersOf(dovecot.MaildirMessages(user)), (QList<int>{2, 4, 5}));
}

void tst_MailAction::previewOfRealMessages_data()
{
    QTest::addColumn<Server>("server");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("text"); // what the preview starts with
    QTest::addColumn<bool>("fromHtml");
    QTest::addColumn<bool>("cut");

    const QString japanese = QStringLiteral("会議は明日の１０時からです。\n資料をご確認ください。");
    // The message carries CR LF, while the preview is expected with a bare LF, so the text cases
    // also cover the conversion of line ends.
    const QByteArray crlf = QString(japanese).replace(u'\n', QStringLiteral("\r\n")).toUtf8();
    // Double-byte characters in ISO-2022-JP use no byte below 0x21, so replacing LF after the
    // encoding cannot hit half a character.
    QStringEncoder jis("ISO-2022-JP");
    // Comes to 11092 bytes: 9 lines of 26, 90 of 27 and 301 of 28. That is more than either
    // protocol's limit for a preview, so both have to cut it.
    QByteArray longBody;
    for (int i = 1; i <= 400; ++i)
        longBody += "line " + QByteArray::number(i) + " of a long message\r\n";
    // The HTML part of the multipart message comes first, so a preview that took the first part
    // would fail. In the quoted-printable case "soft=" at the line end must join with "break", and
    // the script in the HTML case must leave no text behind.
    const struct
    {
        const char* name;
        QByteArray message;
        QString text;
        bool fromHtml;
        bool cut;
    } cases[] = {
        {"multipart/alternative",
         Mime("Content-Type: multipart/alternative; boundary=\"b1\"\r\n",
              "--b1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>HTML part</p>\r\n"
              "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nPlain part\r\n--b1--\r\n"),
         QStringLiteral("Plain part"), false, false},
        {"ISO-2022-JP",
         Mime("Content-Type: text/plain; charset=ISO-2022-JP\r\n",
              QByteArray(jis.encode(japanese)).replace("\n", "\r\n") + "\r\n"),
         japanese, false, false},
        {"Shift_JIS",
         Mime("Content-Type: text/plain; charset=Shift_JIS\r\nContent-Transfer-Encoding: 8bit\r\n",
              Cp932::Encode(QString::fromUtf8(crlf)) + "\r\n"),
         japanese, false, false},
        {"quoted-printable",
         Mime("Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n",
              "caf=C3=A9 au lait, soft=\r\nbreak\r\n"),
         QStringLiteral("café au lait, softbreak"), false, false},
        {"base64",
         Mime("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n",
              crlf.toBase64() + "\r\n"),
         japanese, false, false},
        {"HTML only",
         Mime("Content-Type: text/html; charset=utf-8\r\n",
              "<html><script>alert(1)</script><p>Hello <b>world</b></p></html>\r\n"),
         QStringLiteral("Hello world"), true, false},
        {"cut", Mime("Content-Type: text/plain\r\n", longBody), QStringLiteral("line 1 of a"),
         false, true},
    };
    // The expectations are the same for both protocols, although they fetch different amounts of a
    // message.
    for (const auto& c : cases) {
        QTest::addRow("POP3, %s", c.name)
            << Server::Pop3 << c.message << c.text << c.fromHtml << c.cut;
        QTest::addRow("IMAP, %s", c.name)
            << Server::Imap << c.message << c.text << c.fromHtml << c.cut;
    }
}

void tst_MailAction::previewOfRealMessages()
{
    QFETCH(Server, server);
    QFETCH(QByteArray, message);
    QFETCH(QString, text);
    QFETCH(bool, fromHtml);
    QFETCH(bool, cut);
    DovecotFixture& dovecot = DovecotOf(server);
    // An ordinary message stands first, so the wanted one is row 1; a job that simply took the
    // first message would show another text.
    const QByteArray user = NewUser(server, {Numbered(1).first(), message});
    const FakeAccount account = Account(server, user);
    const QList<MailRow> rows = List(account);
    QCOMPARE(rows.size(), 2);
    // Taken after the listing and before the job, so only a change made by the preview itself can
    // show up.
    const QStringList flags = dovecot.MaildirFlags(user);
    QVERIFY(Run(account, MailJob::Kind::Preview, {rows[1]}));
    QVERIFY2(m_action->Outcome().Ok(), qPrintable(m_action->Outcome().text));
    const MailJob& job = m_action->Job();
    QCOMPARE(job.done, QByteArrayList{rows[1].Id});
    QCOMPARE(job.cut, cut);
    const MessagePreview preview = PreviewMessage(job.message);
    QVERIFY2(preview.text.startsWith(text), qPrintable(preview.text.left(200)));
    QCOMPARE(preview.fromHtml, fromHtml);
    QVERIFY(!preview.text.contains(QStringLiteral("alert")));
    // An uncut message must have come down to its end, so its last 20 bytes are compared with the
    // source. The test for emptiness is needed because any text ends with an empty one.
    if (cut) // 40 lines of POP3, 8 KiB of IMAP: never all 400
        QVERIFY(!preview.text.contains(QStringLiteral("line 400 ")));
    else
        QVERIFY(!job.message.isEmpty() && message.endsWith(job.message.right(20)));
    // A preview is a look only: no flag changes.
    QCOMPARE(dovecot.MaildirFlags(user), flags);
}

void tst_MailAction::markReadSetsSeenOnThatMessageOnly()
{
    const QByteArray user = NewUser(Server::Imap, Numbered(3));
    const FakeAccount account = Account(Server::Imap, user);
    // All three are listed because they are still unseen; the second listing below depends on
    // that.
    const QList<MailRow> rows = List(account);
    QCOMPARE(rows.size(), 3);
    QVERIFY(Run(account, MailJob::Kind::MarkRead, {rows[1]}));
    QVERIFY2(m_action->Outcome().Ok(), qPrintable(m_action->Outcome().text));
    QCOMPARE(m_action->Job().done, QByteArrayList{rows[1].Id});
    // In a Maildir, the letter S among a file's flags stands for "seen".
    const QStringList flags = m_plain.MaildirFlags(user);
    QCOMPARE(flags.size(), 3);
    QVERIFY2(!flags[0].endsWith(u'S') && flags[1].endsWith(u'S') && !flags[2].endsWith(u'S'),
             qPrintable(flags.join(u' ')));
    // As the server tells it: the message is no longer unseen, the others are.
    const QList<MailRow> unseen = List(account);
    QCOMPARE(unseen.size(), 2);
    QCOMPARE(unseen[0].Id, rows[0].Id);
    QCOMPARE(unseen[1].Id, rows[2].Id);
}

void tst_MailAction::wrongPasswordDoesNothing_data()
{
    QTest::addColumn<Server>("server");
    QTest::newRow("POP3") << Server::Pop3;
    QTest::newRow("IMAP") << Server::Imap;
}

// The listing uses the right password, so the job holds ids that exist and the login is the only
// thing that can stop it.
void tst_MailAction::wrongPasswordDoesNothing()
{
    QFETCH(Server, server);
    const QByteArray user = NewUser(server, Numbered(2));
    FakeAccount account = Account(server, user);
    const QList<MailRow> rows = List(account);
    QCOMPARE(rows.size(), 2);
    account.password = QStringLiteral("wrong");
    // Run() still returns true, because a refused login ends the job in good order; the refusal
    // itself is in the outcome.
    QVERIFY(Run(account, MailJob::Kind::Delete, rows));
    QCOMPARE(m_action->Outcome().kind, SessionOutcome::Kind::LoginRefused);
    QVERIFY(m_action->Job().done.isEmpty());
    QCOMPARE(NumbersOf(DovecotOf(server).MaildirMessages(user)), (QList<int>{1, 2}));
}

void tst_MailAction::imapUnderAnotherUidValidityDoesNothing_data()
{
    // The first row counts on the server's real value being something other than 1.
    QTest::addColumn<QByteArray>("validity"); // as the job gives it; empty: none
    QTest::newRow("another") << QByteArray("1");
    QTest::newRow("none") << QByteArray();
}

// A folder made again has new UIDs under a new UIDVALIDITY: the old UIDs name nothing there.
void tst_MailAction::imapUnderAnotherUidValidityDoesNothing()
{
    QFETCH(QByteArray, validity);
    const QByteArray user = NewUser(Server::Imap, Numbered(2));
    const FakeAccount account = Account(Server::Imap, user);
    const QList<MailRow> rows = List(account);
    QCOMPARE(rows.size(), 2);
    // Overwrites what List() just left, so it has to stand between List() and Run(). Run() reads
    // the "1" before the dot of "1.1" as the UIDVALIDITY; with an empty list the job is given
    // none.
    m_validityIds = validity.isEmpty() ? QByteArrayList() : QByteArrayList{validity + ".1"};
    QVERIFY(Run(account, MailJob::Kind::Delete, rows));
    // The UIDs in the job do exist in the mailbox, so only the check of the UIDVALIDITY keeps the
    // messages there.
    QCOMPARE(m_action->Outcome().kind, SessionOutcome::Kind::FetchFailed);
    QVERIFY(m_action->Job().done.isEmpty());
    QCOMPARE(NumbersOf(m_plain.MaildirMessages(user)), (QList<int>{1, 2}));
}

void tst_MailAction::pop3FailureAfterDeleSendsNoQuit_data()
{
    // The first DELE is accepted in each row, so one message is already marked when the second
    // goes wrong.
    QTest::addColumn<QByteArray>("secondDele"); // the reply to DELE 3; empty: none comes
    QTest::addColumn<QByteArray>("quit");       // the reply to QUIT, if it is sent
    QTest::addColumn<bool>("quitSent");
    // Either both messages count as deleted or none does: a refused QUIT brings the number back to
    // 0 although both DELE commands were accepted.
    QTest::addColumn<int>("done");
    QTest::newRow("all accepted") << QByteArray("+OK\r\n") << QByteArray("+OK bye\r\n") << true
                                  << 2;
    QTest::newRow("second DELE refused")
        << QByteArray("-ERR message locked\r\n") << QByteArray() << false << 0;
    QTest::newRow("no answer to the second DELE") << QByteArray() << QByteArray() << false << 0;
    QTest::newRow("QUIT refused") << QByteArray("+OK\r\n")
                                  << QByteArray("-ERR some deleted messages not removed\r\n")
                                  << true << 0;
}

// Messages marked with DELE leave the server only at QUIT: once anything fails, the conversation
// ends without one, and nothing is deleted.
void tst_MailAction::pop3FailureAfterDeleSendsNoQuit()
{
    QFETCH(QByteArray, secondDele);
    QFETCH(QByteArray, quit);
    QFETCH(bool, quitSent);
    QFETCH(int, done);
    ScriptedPop3Server server;
    // The job's ids are looked up in the UIDL reply: id-a is message 1, id-c is message 3 and
    // id-gone is not there. Message 2 is not asked for, so the script expects no DELE 2.
    ScriptedPop3Server::Steps& steps = server.Script()
                                           .Send("+OK ready\r\n")
                                           .Expect("USER alice\r\n")
                                           .Send("+OK\r\n")
                                           .Expect("PASS pw\r\n")
                                           .Send("+OK\r\n")
                                           .Expect("STAT\r\n")
                                           .Send("+OK 3 300\r\n")
                                           .Expect("UIDL\r\n")
                                           .Send("+OK\r\n1 id-a\r\n2 id-b\r\n3 id-c\r\n.\r\n")
                                           .Expect("DELE 1\r\n")
                                           .Send("+OK\r\n")
                                           .Expect("DELE 3\r\n");
    if (secondDele.isEmpty())
        steps.Silent();
    else
        steps.Send(secondDele);
    if (quitSent)
        steps.Expect("QUIT\r\n").Send(quit).Close();
    FakeAccount account;
    account.user = QStringLiteral("alice");
    account.password = QStringLiteral("pw");
    account.port = server.Port();
    FakeSettings settings;
    settings.accounts = {account};
    MailJob job;
    job.kind = MailJob::Kind::Delete;
    job.ids = {"id-a", "id-c", "id-gone"};
    SessionOptions options;
    // Short, because the row without an answer has to sit through it; the wait for Finished below
    // is far longer.
    options.replyTimeOutMs = 300;
    MailAction action(settings.AccountAt(1), job, settings, options);
    QSignalSpy finished(&action, &MailAction::Finished);
    action.Start();
    QVERIFY(finished.wait(10000));
    // The server must have seen the end of the connection before its received text can prove that
    // no QUIT came.
    QVERIFY(server.WaitForDisconnect(1));
    QCOMPARE(server.Received(1).contains("QUIT"), quitSent);
    QCOMPARE(action.Job().done.size(), done);
    // Known from UIDL before the first DELE, so it is reported even when the deletion fails.
    QCOMPARE(action.Job().gone, QByteArrayList{"id-gone"});
    QCOMPARE(action.Outcome().Ok(), done > 0);
    if (done == 0) {
        QVERIFY2(
            action.Outcome().text.startsWith(QStringLiteral("サーバーから削除できませんでした")),
            qPrintable(action.Outcome().text));
        QVERIFY(action.LogText().contains(QStringLiteral("サーバーから削除できませんでした")));
    }
    // A QUIT that was sent must not be sent a second time.
    QCOMPARE(server.Received(1).count("QUIT"), quitSent ? 1 : 0);
    if (quitSent)
        QVERIFY2(server.Failures().isEmpty(), qPrintable(server.Failures().join(u'\n')));
}

// Runs on QCoreApplication: the sockets and timers need an event loop but no display. The test
// class is declared in a .cpp file, so its moc output is included below.
QTEST_GUILESS_MAIN(tst_MailAction)
#include "tst_mailaction.moc"
