/*
 * Runs the program's check cycle over POP3 accounts on a private Dovecot and compares the rows and
 * the log it leaves with the mail that was put in. One server, filled and started in initTestCase,
 * serves all the tests, so what they share is its mailboxes and its growing log. Most tests go
 * through Pass, which runs one cycle and leaves its window in m_window for them to read. The cache
 * test builds its own cycle instead, because both of its passes must go through the same one.
 */
#include "mail/CheckCycle.h"
#include "platform/TextSocket.h"
#include "support/DovecotFixture.h"
#include "support/MailFakes.h"
#include "support/MessageFactory.h"
#include "support/OneSession.h"

#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// Senders and subjects as mailers write them today, each with what the list shows.
struct TodaysHeader
{
    QByteArray from;
    QByteArray subject;
    QString sender;
    QString shownSubject;
};

// Entry i becomes message i of the mailbox in initTestCase and is compared with row i in
// headersAsMailersSendThemToday, so input and expected text must stay together in one entry.
const QList<TodaysHeader>& TodaysHeaders()
{
    // White space between two encoded words is dropped: the three folded parts of the first
    // subject show as one run, while the space after "Re:" stays. In the second entry the literal
    // is cut before fdp.exe because a hex escape takes every hex digit that follows, and f and d
    // would be read into \xAE.
    static const QList<TodaysHeader> headers = {
        {" \"=?UTF-8?B?5bGx55SwIOiKseWtkA==?=\" <hanako@example.jp>",
         " =?UTF-8?B?5Lya6K2w44Gu?=\r\n =?UTF-8?B?44GK55+l44KJ?=\r\n =?UTF-8?B?44Gb?=",
         QStringLiteral("山田 花子 <hanako@example.jp>"), QStringLiteral("会議のお知らせ")},
        {" \xE9\x88\xB4\xE6\x9C\xA8 <suzuki@example.jp>",
         " \xE6\x9D\xA5\xE9\x80\xB1\xE3\x81\xAE\xE4\xBA\x88\xE5\xAE\x9A "
         "\xE2\x80\xAE"
         "fdp.exe",
         QStringLiteral("鈴木 <suzuki@example.jp>"), QStringLiteral("来週の予定 fdp.exe")},
        {" =?Shift_JIS?Q?=8D=82=8B=B4?= <takahashi@example.jp>",
         " Re: =?ISO-2022-JP?B?GyRCJF4kPyRiGyhC?=\r\n\t=?UTF-8?Q?=E2=91=A0?=",
         QStringLiteral("高橋 <takahashi@example.jp>"), QStringLiteral("Re: またも①")},
        {" \x8D\x82\x8B\xB4 \x87\x40 <sjis@example.jp>", " \x1b$B2q5D$N$*CN$i$;\x1b(B",
         QStringLiteral("高橋 ① <sjis@example.jp>"), QStringLiteral("会議のお知らせ")},
    };
    return headers;
}

} // namespace

// Whole check passes against a real POP3 server: a private Dovecot with generated mail.
class tst_Dovecot : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once before the other slots, which then run in the order declared.
    void initTestCase();
    void wholePass();
    void wrongPassword();
    void emptyMailbox();
    void secondPassFromTheCache();
    void headersAsMailersSendThemToday();

private:
    // Runs one pass with a fresh window, so m_window holds the rows and log of the latest call
    // alone. The accounts need no port: the fixture's replaces it.
    void Pass(const QList<FakeAccount>& accounts);

    DovecotFixture m_dovecot;
    QList<GeneratedMessage> m_messages;
    std::unique_ptr<FakeMailWindow> m_window;
};

void tst_Dovecot::initTestCase()
{
    // Kept as a member because the tests compare rows with these messages by index.
    m_messages = MessageFactory(2026).MakeMany(60);
    QList<QByteArray> raw;
    for (const GeneratedMessage& m : m_messages)
        raw.append(m.raw);
    m_dovecot.AddUser("alice", "alice-pw", raw);
    m_dovecot.AddUser("empty", "empty-pw");
    QList<QByteArray> today;
    for (const TodaysHeader& h : TodaysHeaders())
        today.append(
            MessageFactory::Compose(h.from, h.subject, " Sun, 20 Dec 2026 09:00:00 +0900"));
    m_dovecot.AddUser("today", "today-pw", today);
    // A failure here makes Qt Test leave out all the test functions, so they can count on a
    // running server.
    QVERIFY2(m_dovecot.Start(), qPrintable(m_dovecot.Error()));
}

void tst_Dovecot::Pass(const QList<FakeAccount>& accounts)
{
    FakeSettings settings;
    settings.accounts = accounts;
    for (FakeAccount& account : settings.accounts)
        account.port = m_dovecot.Port();
    settings.interval = 1;
    // Made before the first QVERIFY, which on failure returns from Pass but not from the test that
    // called it; the test can still read the window.
    m_window = std::make_unique<FakeMailWindow>();
    // Declared before the cycle, which gets pointers to them, so that they are destroyed after it.
    QTimer timCheck, timBeep;
    CheckCycle cycle(m_window.get(), &settings, &timCheck, &timBeep);
    cycle.SetReplyTimeOut(10000);
    QVERIFY(RunCheckToEnd(cycle));
    QVERIFY(!cycle.IsConnected());
}

void tst_Dovecot::wholePass()
{
    Pass({{QStringLiteral("127.0.0.1"), QStringLiteral("alice"), QStringLiteral("alice-pw")}});
    // Compared first, as a shorter list would make the index below run past its end.
    QCOMPARE(m_window->rows.size(), m_messages.size());
    for (int i = 0; i < m_messages.size(); ++i) {
        const GeneratedMessage& m = m_messages[i];
        const MailRow& row = m_window->rows[i];
        QCOMPARE(row.Server, QStringLiteral("127.0.0.1"));
        // The whole values as a reader takes them; a quoted display name shows without quotes.
        QCOMPARE(row.Sender, QString(m.from.text).remove(u'"'));
        QCOMPARE(row.Subject, m.subject.text);
        QCOMPARE(row.Date, m.date.text);
    }
    QVERIFY2(
        m_window->log.contains(QStringLiteral("メールが%1通あります\r\n").arg(m_messages.size())),
        qPrintable(m_window->log));
    // The server's own greeting must reach the log, which shows that the pass spoke to this
    // Dovecot.
    QVERIFY(m_window->log.contains(QString::fromLatin1(m_dovecot.Greeting())));
    QVERIFY(m_window->log.endsWith(QStringLiteral("チェック終了")));
    QVERIFY(!m_window->log.contains(QStringLiteral("alice-pw")));
    QVERIFY(!m_window->log.contains(QStringLiteral("失敗")));
}

void tst_Dovecot::wrongPassword()
{
    // The refused account comes first and the good one has an empty mailbox: the rows stay empty,
    // and the "no mail" line can come from the second account alone.
    Pass({{QStringLiteral("127.0.0.1"), QStringLiteral("alice"), QStringLiteral("wrong")},
          {QStringLiteral("127.0.0.1"), QStringLiteral("empty"), QStringLiteral("empty-pw")}});
    QVERIFY(m_window->rows.isEmpty());
    // Dovecot's refusal carries the response code [AUTH], which gets a line of its own.
    QVERIFY2(m_window->log.contains(QStringLiteral("-ERR [AUTH] ")), qPrintable(m_window->log));
    QVERIFY2(m_window->log.contains(QStringLiteral("\r\n\r\nユーザー名またはパスワードが違います。"
                                                   "アカウントの設定を確かめてください\r\n"
                                                   "ログインに失敗しました (alice@127.0.0.1:") +
                                    QString::number(m_dovecot.Port()) +
                                    QStringLiteral(")\r\n\r\n")),
             qPrintable(m_window->log));
    // The pass goes on with the next account.
    QVERIFY(m_window->log.contains(QStringLiteral("メールは有りません\r\n")));
}

void tst_Dovecot::emptyMailbox()
{
    Pass({{QStringLiteral("127.0.0.1"), QStringLiteral("empty"), QStringLiteral("empty-pw")}});
    QVERIFY(m_window->rows.isEmpty());
    // With nothing to list, the end line follows the "no mail" line directly.
    QVERIFY(m_window->log.endsWith(QStringLiteral("メールは有りません\r\nチェック終了")));
}

void tst_Dovecot::secondPassFromTheCache()
{
    FakeSettings settings;
    settings.accounts = {
        {QStringLiteral("127.0.0.1"), QStringLiteral("alice"), QStringLiteral("alice-pw")}};
    FakeMailWindow window;
    QTimer timCheck, timBeep;
    CheckCycle cycle(&window, &settings, &timCheck, &timBeep);
    cycle.SetReplyTimeOut(10000);
    cycle.SetPort(m_dovecot.Port());
    // Dovecot logs at every logout how many TOP commands the session had.
    const auto sessionsWithoutTop = [this] {
        // Matches alice's logout lines whose TOP count is zero. The count is cast to int to give
        // both sides of the comparison at the end the same type.
        static const QRegularExpression logout(QStringLiteral(R"(pop3\(alice\)\S*: .*top=0/0,)"));
        return int(m_dovecot.Log().count(logout));
    };
    // The log also holds sessions of earlier tests, so the growth is what counts. The first pass
    // fetches headers with TOP and adds nothing; the second takes them from the cache and adds
    // one.
    const int before = sessionsWithoutTop();

    QVERIFY(RunCheckToEnd(cycle));
    // Copies, because the next pass changes the window's rows and log.
    const QList<MailRow> first = window.rows;
    const QString firstLog = window.log;
    QCOMPARE(first.size(), m_messages.size());
    for (int i = 0; i < first.size(); ++i) {
        QVERIFY(first[i].IsNew);
        // Dovecot's TOP status line is a bare "+OK": the size comes from LIST.
        QCOMPARE(first[i].Size, QString::number(m_messages[i].raw.size()));
    }
    QVERIFY(RunCheckToEnd(cycle));
    QCOMPARE(window.rows.size(), first.size());
    for (int i = 0; i < first.size(); ++i) {
        MailRow row = window.rows[i];
        QVERIFY(!row.IsNew);
        // The new mark is the one field that must differ between the passes; with it set back, the
        // whole rows can be compared.
        row.IsNew = true;
        QCOMPARE(row, first[i]);
    }
    QCOMPARE(window.log.sliced(window.log.indexOf(u'\n')),
             firstLog.sliced(firstLog.indexOf(u'\n'))); // all but the start line's time
    // Polled, since the server writes its logout line in its own time, perhaps after the pass has
    // ended.
    QTRY_COMPARE_WITH_TIMEOUT(sessionsWithoutTop(), before + 1, 5000);
}

// Unfolded, in any charset, raw UTF-8 and code page 932, made safe to show: the rows are built
// from the bytes the real server sends.
void tst_Dovecot::headersAsMailersSendThemToday()
{
    Pass({{QStringLiteral("127.0.0.1"), QStringLiteral("today"), QStringLiteral("today-pw")}});
    const QList<TodaysHeader>& headers = TodaysHeaders();
    QCOMPARE(m_window->rows.size(), headers.size());
    for (int i = 0; i < headers.size(); ++i) {
        QCOMPARE(m_window->rows[i].Sender, headers[i].sender);
        QCOMPARE(m_window->rows[i].Subject, headers[i].shownSubject);
        QCOMPARE(m_window->rows[i].Date, QStringLiteral("Sun, 20 Dec 2026 09:00:00 +0900"));
    }
}

// Makes a QCoreApplication, so the tests run without a display and must not create widgets. The
// moc file is included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(tst_Dovecot)
#include "tst_dovecot.moc"
