#include "mail/CheckCycle.h"
#include "platform/TextSocket.h"
#include "support/DovecotFixture.h"
#include "support/MailFakes.h"
#include "support/MessageFactory.h"
#include "support/OneSession.h"
#include "support/TestCertificates.h"

#include <QRegularExpression>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

using Mode = ConnectionSecurity::Mode;
using Folder = DovecotFixture::Folder;

// Of five messages, the first, third and fifth are unseen.
constexpr bool Seen[] = {false, true, false, true, false};

} // namespace

Q_DECLARE_METATYPE(Mode)

// Whole check passes of IMAP accounts against a real server: a private Dovecot speaking IMAP
// beside POP3, with generated mail, some of it seen.
class tst_DovecotImap : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void unseenOnlyAndFlagsUnchanged_data();
    void unseenOnlyAndFlagsUnchanged();
    void popAndImapAccountsInOnePass();
    void passwordWithSpacesQuotesAndKana();
    void wrongPassword();
    void missingFolder();
    void seenElsewhereLeavesNewArrives();
    void mailDeliveredWhileIdlingIsListed();
    void newUidValidityFetchesEveryHeaderAgain();
    // Last: it restarts the server.
    void serverRestartedWhileIdlingIsCalledAgain();

private:
    FakeAccount Account(const QString& user, const QString& password, Mode mode = Mode::None);
    // Runs passes of the cycle over the accounts; the window is the cycle's.
    // batch: messages a UID FETCH asks for, two kept in flight; the program's own when 0.
    void Pass(const QList<FakeAccount>& accounts, int batch = 0);

    TestCertificates m_certificates;
    DovecotFixture m_dovecot;
    QList<GeneratedMessage> m_messages;
    std::unique_ptr<FakeMailWindow> m_window;
};

void tst_DovecotImap::initTestCase()
{
    QVERIFY2(m_certificates.Make(), qPrintable(m_certificates.Error()));
    TextSocket::SetExtraCaCertificates({m_certificates.Ca()});
    const TestCertificates::Identity& good = m_certificates.Get(TestCertificates::Good);
    m_dovecot.EnableTls(good.certificateFile, good.keyFile);
    m_dovecot.EnableImap();
    m_messages = MessageFactory(2027).MakeMany(5);
    for (const char* user : {"alice", "bob", "carol", "dave", "erin"}) {
        m_dovecot.AddUser(user, QByteArray(user) + "-pw");
        for (int i = 0; i < m_messages.size(); ++i)
            m_dovecot.AddMessage(user, m_messages[i].raw, Seen[i] ? Folder::Seen : Folder::New);
    }
    m_dovecot.AddUser("hanako", QStringLiteral("パス \"word\" \\x").toUtf8(),
                      {MessageFactory::Compose(" hanako@example.jp", " =?UTF-8?B?5Lya6K2w?=",
                                               " Sun, 20 Dec 2026 09:00:00 +0900")});
    QVERIFY2(m_dovecot.Start(), qPrintable(m_dovecot.Error()));
}

void tst_DovecotImap::cleanupTestCase() { TextSocket::SetExtraCaCertificates({}); }

FakeAccount tst_DovecotImap::Account(const QString& user, const QString& password, Mode mode)
{
    FakeAccount account;
    account.user = user;
    account.password = password;
    account.protocol = SettingsValues::Imap;
    account.security = qint16(mode);
    account.port = mode == Mode::SslTls ? m_dovecot.ImapsPort() : m_dovecot.ImapPort();
    return account;
}

void tst_DovecotImap::Pass(const QList<FakeAccount>& accounts, int batch)
{
    FakeSettings settings;
    settings.accounts = accounts;
    m_window = std::make_unique<FakeMailWindow>();
    QTimer timCheck, timBeep;
    CheckCycle cycle(m_window.get(), &settings, &timCheck, &timBeep);
    cycle.SetReplyTimeOut(10000);
    if (batch > 0) {
        cycle.Options().fetchBatch = batch;
        cycle.Options().fetchCommands = 2;
    }
    QVERIFY(RunCheckToEnd(cycle));
    QVERIFY(!cycle.IsConnected());
}

void tst_DovecotImap::unseenOnlyAndFlagsUnchanged_data()
{
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<int>("batch");
    QTest::newRow("plain") << Mode::None << 0;
    QTest::newRow("STARTTLS") << Mode::StartTls << 0;
    QTest::newRow("IMAPS") << Mode::SslTls << 0;
    // Several fetches in flight, answered by the server one after the other.
    QTest::newRow("plain, a message a batch") << Mode::None << 1;
}

void tst_DovecotImap::unseenOnlyAndFlagsUnchanged()
{
    QFETCH(Mode, mode);
    QFETCH(int, batch);
    const QStringList flagsBefore = m_dovecot.MaildirFlags("alice");
    Pass({Account(QStringLiteral("alice"), QStringLiteral("alice-pw"), mode)}, batch);
    QList<int> unseen;
    for (int i = 0; i < m_messages.size(); ++i)
        if (!Seen[i])
            unseen << i;
    QCOMPARE(m_window->rows.size(), unseen.size());
    for (int r = 0; r < unseen.size(); ++r) {
        const GeneratedMessage& m = m_messages[unseen[r]];
        const MailRow& row = m_window->rows[r];
        QCOMPARE(row.Server, QStringLiteral("127.0.0.1"));
        QCOMPARE(row.Size, QString::number(m.raw.size()));
        QCOMPARE(row.Sender, QString(m.from.text).remove(u'"'));
        QCOMPARE(row.Subject, m.subject.text);
        QCOMPARE(row.Date, m.date.text);
    }
    QVERIFY2(m_window->log.contains(QStringLiteral("未読メールが3通あります\r\n")),
             qPrintable(m_window->log));
    QCOMPARE(m_window->log.contains(QStringLiteral("で暗号化して接続しました")),
             mode != Mode::None);
    QVERIFY(!m_window->log.contains(QStringLiteral("alice-pw")));
    QVERIFY(!m_window->log.contains(QStringLiteral("失敗")));
    // Nothing was marked seen, or changed at all.
    QCOMPARE(m_dovecot.MaildirFlags("alice"), flagsBefore);
}

void tst_DovecotImap::popAndImapAccountsInOnePass()
{
    // The same mailbox through both protocols: POP3 lists every message, IMAP the unseen ones.
    FakeAccount pop;
    pop.user = QStringLiteral("alice");
    pop.password = QStringLiteral("alice-pw");
    pop.port = m_dovecot.Port();
    Pass({pop, Account(QStringLiteral("alice"), QStringLiteral("alice-pw"))});
    QCOMPARE(m_window->rows.size(), m_messages.size() + 3);
    QCOMPARE(m_window->rows[m_messages.size()].Subject, m_messages[0].subject.text);
    QCOMPARE(m_window->outcomes.size(), 2);
    QVERIFY(m_window->outcomes[0].second.Ok());
    QVERIFY(m_window->outcomes[1].second.Ok());
    QVERIFY(m_window->log.contains(QStringLiteral("メールが5通あります\r\n")));
    QVERIFY(m_window->log.contains(QStringLiteral("未読メールが3通あります\r\n")));
}

void tst_DovecotImap::passwordWithSpacesQuotesAndKana()
{
    Pass({Account(QStringLiteral("hanako"), QStringLiteral("パス \"word\" \\x"))});
    QCOMPARE(m_window->rows.size(), 1);
    QCOMPARE(m_window->rows[0].Subject, QStringLiteral("会議"));
}

void tst_DovecotImap::wrongPassword()
{
    Pass({Account(QStringLiteral("alice"), QStringLiteral("wrong"))});
    QVERIFY(m_window->rows.isEmpty());
    QCOMPARE(m_window->outcomes.value(0).second.kind, SessionOutcome::Kind::LoginRefused);
    QVERIFY2(m_window->log.contains(QStringLiteral(" NO [AUTHENTICATIONFAILED] ")),
             qPrintable(m_window->log));
    QVERIFY(m_window->log.contains(QStringLiteral("ユーザー名またはパスワードが違います。")));
}

void tst_DovecotImap::missingFolder()
{
    FakeAccount account = Account(QStringLiteral("alice"), QStringLiteral("alice-pw"));
    account.folder = QStringLiteral("保存済み");
    Pass({account});
    QCOMPARE(m_window->outcomes.value(0).second.kind, SessionOutcome::Kind::FetchFailed);
    // The name went out in modified UTF-7; Dovecot names it back in UTF-8.
    QVERIFY2(m_window->log.contains(QStringLiteral(" NO Mailbox doesn't exist: 保存済み")),
             qPrintable(m_window->log));
    QVERIFY(m_window->log.contains(QStringLiteral("フォルダが見つかりません。")));
}

void tst_DovecotImap::seenElsewhereLeavesNewArrives()
{
    FakeSettings settings;
    settings.accounts = {Account(QStringLiteral("bob"), QStringLiteral("bob-pw"))};
    FakeMailWindow window;
    QTimer timCheck, timBeep;
    CheckCycle cycle(&window, &settings, &timCheck, &timBeep);
    cycle.SetReplyTimeOut(10000);
    QVERIFY(RunCheckToEnd(cycle));
    QCOMPARE(window.rows.size(), 3);

    // Another client reads the first unseen message; new mail comes.
    QVERIFY(m_dovecot.MarkSeen("bob", 1));
    const GeneratedMessage later = MessageFactory(2028).Make(0);
    QVERIFY(m_dovecot.AddMessage("bob", later.raw));
    QVERIFY(RunCheckToEnd(cycle));
    QStringList subjects;
    for (const MailRow& row : std::as_const(window.rows))
        subjects << row.Subject + (row.IsNew ? QStringLiteral(" *") : QString());
    QCOMPARE(subjects, QStringList({m_messages[2].subject.text, m_messages[4].subject.text,
                                    later.subject.text + QStringLiteral(" *")}));
}

void tst_DovecotImap::mailDeliveredWhileIdlingIsListed()
{
    FakeSettings settings;
    settings.accounts = {Account(QStringLiteral("carol"), QStringLiteral("carol-pw"))};
    FakeMailWindow window;
    QTimer timCheck, timBeep;
    timCheck.setInterval(60000); // no pass of the check timer's within the test
    CheckCycle cycle(&window, &settings, &timCheck, &timBeep);
    cycle.SetReplyTimeOut(10000);
    cycle.Options().idle = true;
    QSignalSpy passes(&cycle, &CheckCycle::PassEnded);
    QVERIFY(RunCheckToEnd(cycle));
    QCOMPARE(window.rows.size(), 3);
    QCOMPARE(cycle.IdlingCount(), 1);
    QVERIFY(!cycle.IsConnected());

    // Delivered with no check due: the server tells the connection that idles.
    const GeneratedMessage later = MessageFactory(2029).Make(0);
    QVERIFY(m_dovecot.AddMessage("carol", later.raw));
    QVERIFY(passes.wait(10000));
    QCOMPARE(window.rows.size(), 4);
    QCOMPARE(window.rows.last().Subject, later.subject.text);
    QVERIFY(window.rows.last().IsNew);
    QVERIFY(!window.rows.first().IsNew);
    QCOMPARE(cycle.IdlingCount(), 1);

    // Read in another client: the server tells of the new flag, and the row goes.
    QVERIFY(m_dovecot.MarkSeen("carol", 1));
    QVERIFY(passes.wait(10000));
    QCOMPARE(window.rows.size(), 3);
    QCOMPARE(window.rows.first().Subject, m_messages[2].subject.text);
    cycle.LeaveIdle();
    // One connection for every pass, which fetched four headers: the new one alone the second
    // time, none the third. Dovecot tells a LOGOUT from a connection dropped in IDLE.
    static const QRegularExpression logout(
        QStringLiteral(R"(imap\(carol\)\S*: Info: Disconnected: Logged out .* hdr_count=4 )"));
    QTRY_VERIFY2_WITH_TIMEOUT(m_dovecot.Log().contains(logout),
                              qPrintable(m_dovecot.Log().right(1500)), 5000);
    QVERIFY(!m_dovecot.Log().contains(QStringLiteral("Disconnected: Connection closed (IDLE")));
}

void tst_DovecotImap::newUidValidityFetchesEveryHeaderAgain()
{
    FakeSettings settings;
    settings.accounts = {Account(QStringLiteral("erin"), QStringLiteral("erin-pw"))};
    FakeMailWindow window;
    QTimer timCheck, timBeep;
    CheckCycle cycle(&window, &settings, &timCheck, &timBeep);
    cycle.SetReplyTimeOut(10000);
    // The headers each pass fetched, as Dovecot counts them when the client logs out.
    const auto fetched = [this] {
        static const QRegularExpression logout(QStringLiteral(
            R"(imap\(erin\)\S*: Info: Disconnected: Logged out .* hdr_count=(\d+) )"));
        QList<int> counts;
        for (auto it = logout.globalMatch(m_dovecot.Log()); it.hasNext();)
            counts << it.next().captured(1).toInt();
        return counts;
    };
    const auto listed = [&window] {
        QStringList rows;
        for (const MailRow& row : std::as_const(window.rows))
            rows << QString::fromLatin1(row.Id) + u' ' + row.Subject + (row.IsNew ? u'*' : u' ');
        return rows;
    };
    // The row of the nth message of the folder (in the order of delivery) under that UID.
    const auto row = [this](int uid, int n, bool isNew) {
        return QString::number(uid) + u' ' + m_messages[n - 1].subject.text + (isNew ? u'*' : u' ');
    };

    QVERIFY(RunCheckToEnd(cycle));
    QVERIFY(RunCheckToEnd(cycle));
    QTRY_COMPARE_WITH_TIMEOUT(fetched(), QList<int>({3, 0}), 5000);
    QCOMPARE(listed(), QStringList({row(1, 1, false), row(3, 3, false), row(5, 5, false)}));

    // The folder is numbered anew, backwards: the unseen messages have the UIDs they had, but
    // UID 1 is the fifth message now. A client that went by the UIDs alone would list the old
    // rows again; under the new UIDVALIDITY every header is fetched again.
    QVERIFY(m_dovecot.Renumber("erin", 1000, {5, 4, 3, 2, 1}));
    QVERIFY(RunCheckToEnd(cycle));
    QTRY_COMPARE_WITH_TIMEOUT(fetched(), QList<int>({3, 0, 3}), 5000);
    QCOMPARE(listed(), QStringList({row(1, 5, true), row(3, 3, true), row(5, 1, true)}));
    // The rows kept under the old UIDVALIDITY are gone.
    const quint16 port = settings.accounts[0].port;
    QCOMPARE(cycle.Headers().For(MailboxKey(settings.AccountAt(1), port)).RowCount(), 3);
    QVERIFY(RunCheckToEnd(cycle));
    QTRY_COMPARE_WITH_TIMEOUT(fetched(), QList<int>({3, 0, 3, 0}), 5000);
}

void tst_DovecotImap::serverRestartedWhileIdlingIsCalledAgain()
{
    FakeSettings settings;
    settings.accounts = {Account(QStringLiteral("dave"), QStringLiteral("dave-pw"))};
    FakeMailWindow window;
    QTimer timCheck, timBeep;
    timCheck.setInterval(60000); // no pass of the check timer's within the test
    CheckCycle cycle(&window, &settings, &timCheck, &timBeep);
    cycle.SetReplyTimeOut(10000);
    cycle.Options().idle = true;
    cycle.Options().reconnectFirstMs = 50;
    QVERIFY(RunCheckToEnd(cycle));
    QCOMPARE(cycle.IdlingCount(), 1);

    m_dovecot.Stop();
    // Dropped, then refused while the server is away: called again later each time.
    // Dovecot's mail process ends its clients some seconds after the master has gone, with a
    // BYE; the connection is dropped then.
    QTRY_COMPARE_WITH_TIMEOUT(cycle.IdlingCount(), 0, 30000);
    const QString key = MailboxKey(settings.AccountAt(1), settings.accounts[0].port);
    QTRY_VERIFY_WITH_TIMEOUT(cycle.ReconnectDelay(key) >= 100, 5000);
    const GeneratedMessage later = MessageFactory(2030).Make(0);
    QVERIFY(m_dovecot.AddMessage("dave", later.raw));
    QVERIFY2(m_dovecot.Start(), qPrintable(m_dovecot.Error()));
    QTRY_COMPARE_WITH_TIMEOUT(cycle.IdlingCount(), 1, 10000);
    QTRY_VERIFY(!cycle.Checking);
    QCOMPARE(window.rows.size(), 4);
    QCOMPARE(window.rows.last().Subject, later.subject.text);
    cycle.LeaveIdle();
}

QTEST_GUILESS_MAIN(tst_DovecotImap)
#include "tst_dovecotimap.moc"
