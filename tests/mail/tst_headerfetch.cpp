#include "mail/Pop3Session.h"
#include "platform/TextSocket.h"
#include "support/MailFakes.h"
#include "support/OneSession.h"
#include "support/ScriptedPop3Server.h"

#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

using Steps = ScriptedPop3Server::Steps;

const QByteArray Refused = "-ERR unknown command\r\n";
const QByteArray Pipelining = "+OK\r\nTOP\r\nUIDL\r\nPIPELINING\r\n.\r\n";
const QByteArray NoPipelining = "+OK\r\nTOP\r\nUIDL\r\n.\r\n";
const QByteArray Bye = "+OK bye\r\n";
const QString FetchFailed = QStringLiteral("メール取得に失敗しました (alice@127.0.0.1)\r\n");

// The TOP reply of message n, whose status line gives no size, as some servers answer.
QByteArray Top(int n, const QByteArray& status = "+OK")
{
    return status + "\r\nFrom: " + QByteArray::number(n) + "@example.jp\r\nSubject: message " +
           QByteArray::number(n) + "\r\nDate: Sun, 20 Dec 2026 09:00:0" + QByteArray::number(n) +
           " +0900\r\n\r\nbody\r\n.\r\n";
}

// A TOP reply with a field of padding, longer than Top(n) by about `extra` bytes.
QByteArray PaddedTop(int n, int extra)
{
    QByteArray reply = Top(n);
    return reply.insert(reply.indexOf("\r\n\r\n") + 2, "X-Pad: " + QByteArray(extra, 'p') + "\r\n");
}

// Of the lines a client sent, the one that came with this text, and how many replies the
// server had written since the reply to `after` when it came: -1 when the line never came.
int RepliesBefore(const QList<ScriptedPop3Server::Arrival>& arrivals, const QByteArray& line,
                  const QByteArray& after = "LIST\r\n")
{
    int base = -1;
    for (const ScriptedPop3Server::Arrival& arrival : arrivals) {
        if (arrival.line == after)
            base = arrival.written + 1; // the reply to it is the next piece written
        else if (arrival.line == line && base >= 0)
            return arrival.written - base;
    }
    return -1;
}

QByteArray Uidl(const QList<QByteArray>& ids)
{
    QByteArray reply = "+OK\r\n";
    for (int n = 1; n <= ids.size(); ++n)
        reply += QByteArray::number(n) + ' ' + ids[n - 1] + "\r\n";
    return reply + ".\r\n";
}

QByteArray List(int count)
{
    QByteArray reply = "+OK\r\n";
    for (int n = 1; n <= count; ++n)
        reply += QByteArray::number(n) + ' ' + QByteArray::number(1000 + n) + "\r\n";
    return reply + ".\r\n";
}

QByteArray Stat(int count) { return "+OK " + QByteArray::number(count) + " 9999\r\n"; }

QByteArray TopCommand(int n) { return "TOP " + QByteArray::number(n) + " 1\r\n"; }

QString Subjects(const QList<MailRow>& rows)
{
    QStringList s;
    for (const MailRow& row : rows)
        s << row.Subject.trimmed() + (row.IsNew ? QStringLiteral(" (new)") : QString());
    return s.join(u',');
}

} // namespace

// The header fetch of a conversation: sizes from LIST, rows from the id cache, TOP commands sent
// ahead to a server that pipelines, and what a refusal's response code adds to the log.
class tst_HeaderFetch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void sizesFromList_data();
    void sizesFromList();
    void secondPassFetchesOnlyNewMail_data();
    void secondPassFetchesOnlyNewMail();
    void inconsistentIdsFetchEveryHeader_data();
    void inconsistentIdsFetchEveryHeader();
    void pipelinedRepliesSplitAtEveryByte();
    void pipelineWindow_data();
    void pipelineWindow();
    void pipelineWindowIsKept_data();
    void pipelineWindowIsKept();
    void replyLimitCountsEachQueuedReply_data();
    void replyLimitCountsEachQueuedReply();
    void listingsLongerThanAReplyCap();
    void idListingSplitAtEveryByte_data();
    void idListingSplitAtEveryByte();
    void idListingCutOffChangesNothing_data();
    void idListingCutOffChangesNothing();
    void withoutIdsTheDateTellsMailApart();
    void refusalInThePipeline_data();
    void refusalInThePipeline();
    void responseCodeGetsALogLine();

private:
    Steps& LoggedIn();
    // Logs in and answers STAT, CAPA and UIDL.
    Steps& Listed(const QByteArray& capa, const QList<QByteArray>& ids);
    void Check() { m_check->CheckMailbox(1); }
    QString Failures() const { return m_server->Failures().join(u'\n'); }

    std::unique_ptr<ScriptedPop3Server> m_server;
    std::unique_ptr<QTimer> m_timeOut;
    std::unique_ptr<TextSocket> m_socket;
    std::unique_ptr<FakeMailWindow> m_window;
    FakeSettings m_settings;
    std::unique_ptr<OneSession> m_check;
};

void tst_HeaderFetch::init()
{
    m_server = std::make_unique<ScriptedPop3Server>();
    QVERIFY(m_server->Port() != 0);
    m_timeOut = std::make_unique<QTimer>();
    m_timeOut->setInterval(2000);
    m_socket = std::make_unique<TextSocket>();
    m_window = std::make_unique<FakeMailWindow>();
    m_settings.accounts = {
        {QStringLiteral("127.0.0.1"), QStringLiteral("alice"), QStringLiteral("secret"), true}};
    m_check = std::make_unique<OneSession>(m_window.get(), &m_settings);
    m_check->SetReplyTimeOut(m_timeOut->interval());
    m_check->SetPort(m_server->Port());
}

void tst_HeaderFetch::cleanup()
{
    m_check.reset();
    m_socket.reset();
    m_server.reset();
}

Steps& tst_HeaderFetch::LoggedIn()
{
    return m_server->Script()
        .Send("+OK ready\r\n")
        .Expect("USER alice\r\n")
        .Send("+OK\r\n")
        .Expect("PASS secret\r\n")
        .Send("+OK\r\n");
}

Steps& tst_HeaderFetch::Listed(const QByteArray& capa, const QList<QByteArray>& ids)
{
    return LoggedIn()
        .Expect("STAT\r\n")
        .Send(Stat(int(ids.size())))
        .Expect("CAPA\r\n")
        .Send(capa)
        .Expect("UIDL\r\n")
        .Send(Uidl(ids));
}

void tst_HeaderFetch::sizesFromList_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QString>("size");
    QTest::newRow("bare status line: the size from LIST")
        << List(1) << QByteArray("+OK") << QStringLiteral("1001");
    QTest::newRow("a word after the status: the size from LIST")
        << List(1) << QByteArray("+OK message follows") << QStringLiteral("1001");
    QTest::newRow("the status line's size goes first")
        << List(1) << QByteArray("+OK 777 octets") << QStringLiteral("777");
    QTest::newRow("LIST refused: as the status line gives it")
        << Refused << QByteArray("+OK message follows") << QStringLiteral("0");
    QTest::newRow("LIST malformed: as the status line gives it")
        << QByteArray("+OK\r\n1 12x\r\n.\r\n") << QByteArray("+OK") << QString();
    QTest::newRow("LIST for another count: as the status line gives it")
        << List(2) << QByteArray("+OK") << QString();
}

void tst_HeaderFetch::sizesFromList()
{
    QFETCH(QByteArray, list);
    QFETCH(QByteArray, status);
    // A server of the plain protocol: CAPA and UIDL refused, so UIDL was only tried.
    LoggedIn()
        .Expect("STAT\r\n")
        .Send(Stat(1))
        .Expect("CAPA\r\n")
        .Send(Refused)
        .Expect("UIDL\r\n")
        .Send(Refused)
        .Expect("LIST\r\n")
        .Send(list)
        .Expect(TopCommand(1))
        .Send(Top(1, status))
        .Expect("QUIT\r\n")
        .Send(Bye)
        .Close();
    Check();
    QVERIFY2(m_server->Failures().isEmpty(), qPrintable(Failures()));
    QCOMPARE(m_window->rows.size(), 1);
    QTEST(m_window->rows[0].Size, "size");
    QCOMPARE(m_window->log,
             QStringLiteral("+OK ready\r\n+OK\r\n+OK 1 9999\r\nメールが1通あります\r\n"));
}

void tst_HeaderFetch::secondPassFetchesOnlyNewMail_data()
{
    QTest::addColumn<QByteArray>("capa");
    QTest::newRow("UIDL in CAPA") << NoPipelining;
    QTest::newRow("CAPA refused, UIDL tried") << Refused;
    QTest::newRow("pipelining") << Pipelining;
}

void tst_HeaderFetch::secondPassFetchesOnlyNewMail()
{
    QFETCH(QByteArray, capa);
    const bool pipelined = capa == Pipelining;
    const auto tops = [pipelined](Steps& s, const QList<int>& numbers) -> Steps& {
        // Sent ahead, every command comes before the first reply.
        for (const int n : numbers) {
            s.Expect(TopCommand(n));
            if (!pipelined)
                s.Send(Top(n));
        }
        if (pipelined)
            for (const int n : numbers)
                s.Send(Top(n));
        return s;
    };
    // First pass: everything is fetched. Second and third: nothing, and no LIST (the third
    // finds the second's rows unchanged whole). Fourth: message "a" is gone and "d" has come:
    // one TOP, for the new message 3.
    tops(Listed(capa, {"a", "b", "c"}).Expect("LIST\r\n").Send(List(3)), {1, 2, 3})
        .Expect("QUIT\r\n")
        .Send(Bye)
        .Close();
    Listed(capa, {"a", "b", "c"}).Expect("QUIT\r\n").Send(Bye).Close();
    Listed(capa, {"a", "b", "c"}).Expect("QUIT\r\n").Send(Bye).Close();
    tops(Listed(capa, {"b", "c", "d"}).Expect("LIST\r\n").Send(List(3)), {3})
        .Expect("QUIT\r\n")
        .Send(Bye)
        .Close();

    Check();
    const QList<MailRow> first = m_window->rows;
    const QString firstLog = m_window->log;
    QCOMPARE(Subjects(first), QStringLiteral("message 1 (new),message 2 (new),message 3 (new)"));
    QCOMPARE(first[0].Size, QStringLiteral("1001"));

    m_window->rows.clear();
    m_window->log.clear();
    Check();
    QCOMPARE(m_window->log, firstLog); // what a full pass would log
    QCOMPARE(m_window->rows.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(m_window->rows[i].Server, first[i].Server);
        MailRow again = m_window->rows[i];
        QVERIFY(!again.IsNew);
        again.IsNew = true;
        QCOMPARE(again, first[i]);
    }

    const QList<MailRow> second = m_window->rows;
    m_window->rows.clear();
    m_window->log.clear();
    Check();
    QCOMPARE(m_window->log, firstLog);
    QCOMPARE(m_window->rows, second);

    m_window->rows.clear();
    Check();
    QCOMPARE(Subjects(m_window->rows), QStringLiteral("message 2,message 3,message 3 (new)"));
    QCOMPARE(m_window->rows[2].Size, QStringLiteral("1003"));
    QVERIFY2(m_server->Failures().isEmpty(), qPrintable(Failures()));
    QVERIFY(!m_server->Received(2).contains("TOP"));
    QVERIFY(!m_server->Received(3).contains("TOP"));
    QCOMPARE(m_server->Received(4).count("TOP"), 1);
}

void tst_HeaderFetch::inconsistentIdsFetchEveryHeader_data()
{
    QTest::addColumn<QByteArray>("uidl");
    const QByteArray good = Uidl({"a", "b"});
    QTest::newRow("count differs from STAT") << Uidl({"a"});
    QTest::newRow("duplicate id") << Uidl({"a", "a"});
    QTest::newRow("overlong id") << Uidl({"a", QByteArray(71, 'b')});
    QTest::newRow("garbage") << QByteArray("+OK\r\n1 a\r\n\x01\x02 zz\r\n.\r\n");
    QTest::newRow("refused this time") << Refused;
}

void tst_HeaderFetch::inconsistentIdsFetchEveryHeader()
{
    QFETCH(QByteArray, uidl);
    const auto pass = [this](const QByteArray& ids) {
        LoggedIn()
            .Expect("STAT\r\n")
            .Send(Stat(2))
            .Expect("CAPA\r\n")
            .Send(NoPipelining)
            .Expect("UIDL\r\n")
            .Send(ids)
            .Expect("LIST\r\n")
            .Send(List(2))
            .Expect(TopCommand(1))
            .Send(Top(1))
            .Expect(TopCommand(2))
            .Send(Top(2))
            .Expect("QUIT\r\n")
            .Send(Bye)
            .Close();
    };
    pass(Uidl({"a", "b"}));
    pass(uidl);
    Check();
    const QList<MailRow> first = m_window->rows;
    m_window->rows.clear();
    Check();
    QVERIFY2(m_server->Failures().isEmpty(), qPrintable(Failures()));
    QCOMPARE(m_window->rows.size(), 2);
    // Told by their texts, the same mail is not new.
    QCOMPARE(Subjects(m_window->rows), QStringLiteral("message 1,message 2"));
    QCOMPARE(m_window->rows[1].Date, first[1].Date);
}

void tst_HeaderFetch::pipelinedRepliesSplitAtEveryByte()
{
    const QByteArray replies = Top(1) + "-ERR no such message\r\n" + Top(3);
    for (int split = 1; split < replies.size(); ++split) {
        m_window->rows.clear();
        m_window->log.clear();
        Listed(Pipelining, {"a", "b", "c"})
            .Expect("LIST\r\n")
            .Send(List(3))
            .Expect(TopCommand(1))
            .Expect(TopCommand(2))
            .Expect(TopCommand(3))
            .Send(replies, {split}, 2)
            .Expect("QUIT\r\n")
            .Send(Bye)
            .Close();
        m_check.reset(); // every split starts with an empty cache
        m_check = std::make_unique<OneSession>(m_window.get(), &m_settings);
        m_check->SetReplyTimeOut(m_timeOut->interval());
        m_check->SetPort(m_server->Port());
        Check();
        const QString at = QStringLiteral("split at %1").arg(split);
        QVERIFY2(m_server->Failures().isEmpty(), qPrintable(at + u'\n' + Failures()));
        QVERIFY2(Subjects(m_window->rows) == QStringLiteral("message 1 (new)"), qPrintable(at));
        QVERIFY2(
            m_window->log.endsWith(QStringLiteral("-ERR no such message\r\n\r\n") + FetchFailed),
            qPrintable(at + u'\n' + m_window->log));
        QCOMPARE(m_check->Last()->Socket().State(), qint16(0));
    }
}

void tst_HeaderFetch::pipelineWindow_data()
{
    QTest::addColumn<int>("commands");
    QTest::addColumn<int>("bytes");
    // "TOP n 1" CR LF is 9 bytes: either bound lets two commands be under way.
    QTest::newRow("bound by count") << 2 << 4096;
    QTest::newRow("bound by bytes") << 100 << 20;
}

void tst_HeaderFetch::pipelineWindow()
{
    QFETCH(int, commands);
    QFETCH(int, bytes);
    m_check->Options().pipelineCommands = commands;
    m_check->Options().pipelineBytes = bytes;
    // Each reply read leaves room for one more command. Message 3 is known from the first pass
    // and is skipped.
    Listed(Pipelining, {"a", "b", "c"})
        .Expect("LIST\r\n")
        .Send(List(3))
        .Expect(TopCommand(1))
        .Expect(TopCommand(2))
        .Send(Top(1))
        .Expect(TopCommand(3))
        .Send(Top(2) + Top(3))
        .Expect("QUIT\r\n")
        .Send(Bye)
        .Close();
    Listed(Pipelining, {"x", "y", "c", "z", "w"})
        .Expect("LIST\r\n")
        .Send(List(5))
        .Expect(TopCommand(1))
        .Expect(TopCommand(2))
        .Send(Top(1))
        .Expect(TopCommand(4))
        .Send(Top(2))
        .Expect(TopCommand(5))
        .Send(Top(4) + Top(5))
        .Expect("QUIT\r\n")
        .Send(Bye)
        .Close();
    Check();
    m_window->rows.clear();
    Check();
    QVERIFY2(m_server->Failures().isEmpty(), qPrintable(Failures()));
    QCOMPARE(Subjects(m_window->rows), QStringLiteral("message 1 (new),message 2 (new),message 3,"
                                                      "message 4 (new),message 5 (new)"));
}

void tst_HeaderFetch::pipelineWindowIsKept_data()
{
    QTest::addColumn<int>("commands");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("window"); // TOP commands under way at most
    // "TOP n 1" CR LF is 9 bytes.
    QTest::newRow("two commands") << 2 << 4096 << 2;
    QTest::newRow("three commands") << 3 << 4096 << 3;
    QTest::newRow("bytes for exactly two") << 100 << 18 << 2;
    QTest::newRow("a byte short of two") << 100 << 17 << 1;
}

void tst_HeaderFetch::pipelineWindowIsKept()
{
    QFETCH(int, commands);
    QFETCH(int, bytes);
    QFETCH(int, window);
    m_check->Options().pipelineCommands = commands;
    m_check->Options().pipelineBytes = bytes;
    // The server answers one reply at a time and waits for the command the client owes next:
    // a window too narrow stalls the script, and one too wide shows in when the commands came.
    constexpr int Count = 6;
    Steps& s =
        Listed(Pipelining, {"a", "b", "c", "d", "e", "f"}).Expect("LIST\r\n").Send(List(Count));
    for (int n = 1; n <= window; ++n)
        s.Expect(TopCommand(n));
    for (int n = 1; n <= Count; ++n) {
        s.Send(Top(n));
        if (n + window <= Count)
            s.Expect(TopCommand(n + window));
    }
    s.Expect("QUIT\r\n").Send(Bye).Close();
    Check();
    QVERIFY2(m_server->Failures().isEmpty(), qPrintable(Failures()));
    QCOMPARE(m_window->rows.size(), Count);
    const QList<ScriptedPop3Server::Arrival> arrivals = m_server->Arrivals(1);
    for (int n = 1; n <= Count; ++n) {
        // Each command goes out as soon as a reply makes room for it, and not before.
        const int replies = RepliesBefore(arrivals, TopCommand(n));
        QVERIFY2(replies >= 0, TopCommand(n).constData());
        QCOMPARE(n - replies, qMin(n, window));
    }
    // QUIT waits for the last reply.
    QCOMPARE(RepliesBefore(arrivals, "QUIT\r\n"), Count);
}

void tst_HeaderFetch::replyLimitCountsEachQueuedReply_data()
{
    QTest::addColumn<QList<int>>("split");
    // Three replies at once, together longer than the cap that each of them is under.
    QTest::newRow("all at once") << QList<int>();
    // The first reply whole and the second in part: what was read of the first no longer
    // counts against the second.
    QTest::newRow("the second in part")
        << QList<int>{int(Top(1).size() + PaddedTop(2, 60).size() - 3)};
}

void tst_HeaderFetch::replyLimitCountsEachQueuedReply()
{
    QFETCH(QList<int>, split);
    const QByteArray replies = Top(1) + PaddedTop(2, 60) + Top(3);
    m_check->Options().replyLimit = PaddedTop(2, 60).size() + 10;
    Listed(Pipelining, {"a", "b", "c"})
        .Expect("LIST\r\n")
        .Send(List(3))
        .Expect(TopCommand(1))
        .Expect(TopCommand(2))
        .Expect(TopCommand(3))
        .Send(replies, split)
        .Expect("QUIT\r\n")
        .Send(Bye)
        .Close();
    Check();
    QVERIFY2(m_server->Failures().isEmpty(), qPrintable(Failures()));
    QCOMPARE(Subjects(m_window->rows),
             QStringLiteral("message 1 (new),message 2 (new),message 3 (new)"));
    QVERIFY(!m_window->log.contains(QStringLiteral("打ち切りました")));
}

void tst_HeaderFetch::listingsLongerThanAReplyCap()
{
    // Ids and sizes of many messages outgrow the cap of one TOP reply; the pass goes on.
    constexpr int Count = 20;
    QList<QByteArray> ids;
    for (int n = 1; n <= Count; ++n)
        ids << QByteArray::number(n) + QByteArray(10, 'i');
    m_check->Options().replyLimit = Top(1).size() + 20;
    QVERIFY(Uidl(ids).size() > m_check->Options().replyLimit);
    QVERIFY(List(Count).size() > m_check->Options().replyLimit);
    Steps& s = Listed(NoPipelining, ids).Expect("LIST\r\n").Send(List(Count));
    for (int n = 1; n <= Count; ++n)
        s.Expect(TopCommand(n)).Send(Top(n));
    s.Expect("QUIT\r\n").Send(Bye).Close();
    Check();
    QVERIFY2(m_server->Failures().isEmpty(), qPrintable(Failures()));
    QCOMPARE(m_window->rows.size(), Count);
    QCOMPARE(m_window->rows.back().Size, QStringLiteral("1020"));
    QVERIFY(!m_window->log.contains(QStringLiteral("打ち切りました")));
    QCOMPARE(m_check->Outcome().kind, SessionOutcome::Kind::Ok);
}

void tst_HeaderFetch::idListingSplitAtEveryByte_data()
{
    QTest::addColumn<QList<QByteArray>>("ids");
    QTest::addColumn<QString>("subjects");
    QTest::addColumn<int>("fetched");
    QTest::newRow("the same as before")
        << QList<QByteArray>{"a", "b"} << QStringLiteral("message 1,message 2") << 0;
    QTest::newRow("a message between")
        << QList<QByteArray>{"a", "c", "b"} << QStringLiteral("message 1,message 2 (new),message 2")
        << 2;
}

void tst_HeaderFetch::idListingSplitAtEveryByte()
{
    QFETCH(QList<QByteArray>, ids);
    QFETCH(QString, subjects);
    QFETCH(int, fetched);
    const QByteArray listing = Uidl(ids);
    for (int split = 1; split < listing.size(); ++split) {
        // Every split starts with an empty cache, filled by a first pass over "a" and "b".
        m_check = std::make_unique<OneSession>(m_window.get(), &m_settings);
        m_check->SetReplyTimeOut(m_timeOut->interval());
        m_check->SetPort(m_server->Port());
        Listed(NoPipelining, {"a", "b"})
            .Expect("LIST\r\n")
            .Send(List(2))
            .Expect(TopCommand(1))
            .Send(Top(1))
            .Expect(TopCommand(2))
            .Send(Top(2))
            .Expect("QUIT\r\n")
            .Send(Bye)
            .Close();
        Check();
        Steps& s = LoggedIn()
                       .Expect("STAT\r\n")
                       .Send(Stat(int(ids.size())))
                       .Expect("CAPA\r\n")
                       .Send(NoPipelining)
                       .Expect("UIDL\r\n")
                       .Send(listing, {split}, 2);
        if (fetched > 0)
            s.Expect("LIST\r\n")
                .Send(List(int(ids.size())))
                .Expect(TopCommand(fetched))
                .Send(Top(fetched));
        s.Expect("QUIT\r\n").Send(Bye).Close();
        m_window->rows.clear();
        Check();
        const QString at = QStringLiteral("split at %1").arg(split);
        QVERIFY2(m_server->Failures().isEmpty(), qPrintable(at + u'\n' + Failures()));
        QVERIFY2(Subjects(m_window->rows) == subjects,
                 qPrintable(at + u'\n' + Subjects(m_window->rows)));
        QCOMPARE(m_check->Outcome().kind, SessionOutcome::Kind::Ok);
    }
}

void tst_HeaderFetch::idListingCutOffChangesNothing_data()
{
    QTest::addColumn<bool>("overlong");
    QTest::addColumn<QString>("logged");
    // The server closes the connection in the middle of the listing, or streams a listing
    // longer than its cap: the pass fails, and a pass after it finds what the one before left.
    QTest::newRow("closed mid-way") << false << QStringLiteral("サーバーが接続を閉じました");
    QTest::newRow("past the cap") << true
                                  << QStringLiteral(
                                         "受信データが大きすぎるため受信を打ち切りました");
}

void tst_HeaderFetch::idListingCutOffChangesNothing()
{
    QFETCH(bool, overlong);
    QFETCH(QString, logged);
    QList<QByteArray> many;
    for (int n = 1; n <= 40; ++n)
        many << "x" + QByteArray::number(n);
    Listed(NoPipelining, {"a", "b"})
        .Expect("LIST\r\n")
        .Send(List(2))
        .Expect(TopCommand(1))
        .Send(Top(1))
        .Expect(TopCommand(2))
        .Send(Top(2))
        .Expect("QUIT\r\n")
        .Send(Bye)
        .Close();
    Check();
    QCOMPARE(m_window->rows.size(), 2);

    // A listing of 40 ids is some 250 bytes: past the cap of UIDL (eight times a reply's) when
    // a reply may hold 20.
    if (overlong)
        m_check->Options().replyLimit = 20;
    const QByteArray listing = Uidl(many);
    Steps& cut = LoggedIn()
                     .Expect("STAT\r\n")
                     .Send(Stat(40))
                     .Expect("CAPA\r\n")
                     .Send(NoPipelining)
                     .Expect("UIDL\r\n");
    if (overlong) {
        QVERIFY(listing.size() > 8 * m_check->Options().replyLimit);
        cut.Send(listing, {40, 80, 120, 160}, 2).Expect("QUIT\r\n").Send(Bye).Close();
    } else {
        cut.Send(listing.first(listing.size() / 2)).Delay(50).Close();
    }
    m_window->rows.clear();
    m_window->log.clear();
    Check();
    QVERIFY2(m_window->log.contains(logged), qPrintable(m_window->log));
    QVERIFY2(m_window->log.endsWith(FetchFailed), qPrintable(m_window->log));
    QVERIFY(m_window->rows.isEmpty());
    QVERIFY(m_check->Outcome().kind != SessionOutcome::Kind::Ok);

    // Nothing of the cut-off listing was taken: the same ids as before are known at once.
    m_check->Options().replyLimit = SessionOptions::DefaultReplyLimit;
    Listed(NoPipelining, {"a", "b"}).Expect("QUIT\r\n").Send(Bye).Close();
    m_window->rows.clear();
    Check();
    QVERIFY2(m_server->Failures().isEmpty(), qPrintable(Failures()));
    QCOMPARE(Subjects(m_window->rows), QStringLiteral("message 1,message 2"));
    QVERIFY(!m_server->Received(3).contains("TOP"));
}

void tst_HeaderFetch::withoutIdsTheDateTellsMailApart()
{
    // A server without UIDL: the same sender, subject and size at another date is another
    // message, and new; the same at the same date is the mail already seen.
    const auto pass = [this](const QByteArray& date) {
        LoggedIn()
            .Expect("STAT\r\n")
            .Send(Stat(1))
            .Expect("CAPA\r\n")
            .Send("+OK\r\nTOP\r\n.\r\n")
            .Expect("LIST\r\n")
            .Send(List(1))
            .Expect(TopCommand(1))
            .Send("+OK\r\nFrom: a@example.jp\r\nSubject: weekly\r\nDate: " + date + "\r\n\r\n.\r\n")
            .Expect("QUIT\r\n")
            .Send(Bye)
            .Close();
    };
    pass("Sun, 13 Dec 2026 09:00:00 +0900");
    pass("Sun, 20 Dec 2026 09:00:00 +0900");
    pass("Sun, 20 Dec 2026 09:00:00 +0900");
    QStringList seen;
    for (int i = 0; i < 3; ++i) {
        m_window->rows.clear();
        Check();
        QCOMPARE(m_window->rows.size(), 1);
        seen << Subjects(m_window->rows);
    }
    QVERIFY2(m_server->Failures().isEmpty(), qPrintable(Failures()));
    QCOMPARE(seen, (QStringList{QStringLiteral("weekly (new)"), QStringLiteral("weekly (new)"),
                                QStringLiteral("weekly")}));
}

void tst_HeaderFetch::refusalInThePipeline_data()
{
    QTest::addColumn<QByteArray>("capa");
    QTest::newRow("pipelined") << Pipelining;
    QTest::newRow("one at a time") << NoPipelining;
}

void tst_HeaderFetch::refusalInThePipeline()
{
    // The refusal of message 2 of 4 ends the pass alike either way: the same rows, log and box.
    // Sent ahead, the replies to TOP 3 and 4 are read before QUIT.
    QFETCH(QByteArray, capa);
    Steps& s = Listed(capa, {"a", "b", "c", "d"}).Expect("LIST\r\n").Send(List(4));
    if (capa == Pipelining) {
        s.Expect(TopCommand(1)).Expect(TopCommand(2)).Expect(TopCommand(3)).Expect(TopCommand(4));
        s.Send(Top(1) + "-ERR no such message\r\n").Delay(50).Send(Top(3) + Top(4));
    } else {
        s.Expect(TopCommand(1)).Send(Top(1)).Expect(TopCommand(2)).Send("-ERR no such message\r\n");
    }
    s.Expect("QUIT\r\n").Send(Bye).Close();
    bool startup = true;
    m_check->SetStartupFlag(&startup);
    Check();
    QVERIFY2(m_server->Failures().isEmpty(), qPrintable(Failures()));
    QCOMPARE(Subjects(m_window->rows), QStringLiteral("message 1 (new)"));
    QCOMPARE(m_window->log,
             QStringLiteral("+OK ready\r\n+OK\r\n+OK 4 9999\r\nメールが4通あります\r\n"
                            "-ERR no such message\r\n\r\n") +
                 FetchFailed);
    QCOMPARE(m_window->reports, QStringList{QStringLiteral("メール取得に失敗しました")});
    // The account ends as refused, not timed out.
    QCOMPARE(m_check->Outcome().kind, SessionOutcome::Kind::FetchFailed);
    QCOMPARE(m_check->Last()->Socket().State(), qint16(0));
    // Sent ahead, QUIT waited for the replies owed after the refusal, so that its reply cannot
    // be one of theirs (each is "+OK" too).
    if (capa == Pipelining)
        QCOMPARE(RepliesBefore(m_server->Arrivals(1), "QUIT\r\n"), 2);
}

void tst_HeaderFetch::responseCodeGetsALogLine()
{
    m_server->Script()
        .Send("+OK ready\r\n")
        .Expect("USER alice\r\n")
        .Send("+OK\r\n")
        .Expect("PASS secret\r\n")
        .Send("-ERR [IN-USE] Mailbox is locked by another session\r\n")
        .Silent();
    Check();
    QCOMPARE(m_window->log,
             QStringLiteral("+OK ready\r\n+OK\r\n-ERR [IN-USE] Mailbox is locked by another "
                            "session\r\n\r\nメールボックスを他のプログラムが使用中です。そのプログ"
                            "ラムの受信が終わってから、もう一度チェックしてください\r\nログインに"
                            "失敗しました (alice@127.0.0.1)\r\n\r\n"));
}

QTEST_GUILESS_MAIN(tst_HeaderFetch)
#include "tst_headerfetch.moc"
