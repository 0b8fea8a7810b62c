/*
 * Feeds written-out POP3 replies to the parsers of Pop3Listing and compares the results row by
 * row. LIST and UIDL replies are taken whole or not at all: one bad line, a wrong count or a
 * missing end gives an empty list, so a caller cannot mistake part of a mailbox for all of it.
 * Unique ids are read both from the finished reply and by a reader that follows the reply as it
 * grows, and the two must agree in all rows. The advice for a refused login is worked out from a
 * single status line and, if known, the server's login delay.
 */
#include "mail/Pop3Listing.h"

#include <QtTest>

namespace {

// Replies are written as text here and handed over as UTF-8, which leaves ASCII as it is and
// turns anything else into bytes that no listing allows.
QString Multi(const QString& lines)
{
    // The lines must bring their own line ends: "1 a" without one would run into the final dot and
    // give "1 a.", leaving the reply without an end. No lines at all give "+OK" followed by the
    // dot.
    return QStringLiteral("+OK\r\n") + lines + QStringLiteral(".\r\n");
}

} // namespace

// Reading what CAPA, LIST and UIDL answer, and the response codes of a refusal.
class tst_Pop3Listing : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void capabilities_data();
    void capabilities();
    void sizes_data();
    void sizes();
    void uniqueIds_data();
    void uniqueIds();
    void responseCodeAdvice_data();
    void responseCodeAdvice();
};

void tst_Pop3Listing::capabilities_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("known");
    QTest::addColumn<bool>("pipelining");
    QTest::addColumn<bool>("uidl");
    // In seconds as the server states it, -1 when it states none.
    QTest::addColumn<int>("loginDelay");
    QTest::addColumn<QStringList>("sasl");
    QTest::newRow("a full list") << Multi(QStringLiteral(
                                        "CAPA\r\nTOP\r\nUIDL\r\nRESP-CODES\r\nPIPELINING\r\n"
                                        "LOGIN-DELAY 900\r\nUSER\r\nSASL PLAIN\r\n"))
                                 << true << true << true << 900 << QStringList{"PLAIN"};
    // Keywords count in any case, and the word after the number does not spoil the number: "300
    // USER" gives 300.
    QTest::newRow("keywords in small letters, delay per user")
        << Multi(QStringLiteral("pipelining\r\nuidl\r\nlogin-delay 300 USER\r\n")) << true << true
        << true << 300 << QStringList();
    QTest::newRow("neither") << Multi(QStringLiteral("TOP\r\nUSER\r\n")) << true << false << false
                             << -1 << QStringList();
    // Keywords are compared as whole words. Matching by the beginning would switch on pipelining
    // for PIPELININGX.
    QTest::newRow("a word that only begins like one")
        << Multi(QStringLiteral("PIPELININGX\r\nUIDL-LIKE\r\nSASLX PLAIN\r\n")) << true << false
        << false << -1 << QStringList();
    // Two spaces between mechanisms leave no empty entry, and the second SASL line, which names
    // none, does not wipe out what the first one gave.
    QTest::newRow("SASL mechanisms, as the server spells them")
        << Multi(QStringLiteral("sasl SCRAM-SHA-256 plain  CRAM-MD5\r\nSASL\r\n")) << true << false
        << false << -1 << QStringList{"SCRAM-SHA-256", "plain", "CRAM-MD5"};
    // An empty list is still an answer, so known is true. Only the refusal below leaves it false,
    // which keeps "can do nothing extra" apart from "did not say".
    QTest::newRow("empty list") << Multi({}) << true << false << false << -1 << QStringList();
    QTest::newRow("refused") << QStringLiteral("-ERR unknown command\r\n") << false << false
                             << false << -1 << QStringList();
    QTest::newRow("bare LF line ends") << QStringLiteral("+OK\nPIPELINING\nUIDL\nSASL XOAUTH2\n.\n")
                                       << true << true << true << -1 << QStringList{"XOAUTH2"};
}

void tst_Pop3Listing::capabilities()
{
    QFETCH(QString, reply);
    const Pop3Listing::Capabilities c = Pop3Listing::ParseCapabilities(reply.toUtf8());
    // QTEST looks the expected value up in the named column by itself, so only the reply has to be
    // fetched. The types must be the same as in addColumn.
    QTEST(c.known, "known");
    QTEST(c.pipelining, "pipelining");
    QTEST(c.uidl, "uidl");
    QTEST(c.loginDelay, "loginDelay");
    QTEST(c.sasl, "sasl");
}

void tst_Pop3Listing::sizes_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("sizes");
    QTest::newRow("in order") << Multi(QStringLiteral("1 120\r\n2 3400\r\n")) << 2
                              << QStringList{QStringLiteral("120"), QStringLiteral("3400")};
    // The place in the result comes from the message number, not from the line: "2 0050 extra"
    // then "1 0" gives 0 and 50. Zeros in front are dropped, and text after the size is ignored.
    QTest::newRow("out of order, leading zeros, more after the size")
        << Multi(QStringLiteral("2 0050 extra\r\n1 0\r\n")) << 2
        << QStringList{QStringLiteral("0"), QStringLiteral("50")};
    // The count is what the mailbox is said to hold. One line for two messages leaves a gap, and
    // the whole list is given up.
    QTest::newRow("a message missing") << Multi(QStringLiteral("1 120\r\n")) << 2 << QStringList();
    QTest::newRow("a message twice")
        << Multi(QStringLiteral("1 120\r\n1 120\r\n")) << 2 << QStringList();
    QTest::newRow("a number past the count")
        << Multi(QStringLiteral("1 120\r\n3 120\r\n")) << 2 << QStringList();
    QTest::newRow("no size") << Multi(QStringLiteral("1\r\n")) << 1 << QStringList();
    QTest::newRow("garbage") << Multi(QStringLiteral("1 12a\r\n")) << 1 << QStringList();
    // The only line is good, but without the final dot the reply may have been cut short.
    QTest::newRow("no terminator") << QStringLiteral("+OK\r\n1 120\r\n") << 1 << QStringList();
    // Making room for the stated count before reading the lines would ask for many gigabytes here.
    // The few bytes of the reply show that it cannot be true.
    QTest::newRow("a count the reply cannot hold")
        << Multi(QStringLiteral("1 120\r\n")) << 2000000000 << QStringList();
    QTest::newRow("refused") << QStringLiteral("-ERR no\r\n") << 1 << QStringList();
}

void tst_Pop3Listing::sizes()
{
    QFETCH(QString, reply);
    QFETCH(int, count);
    QTEST(Pop3Listing::ParseSizes(reply.toUtf8(), count), "sizes");
}

void tst_Pop3Listing::uniqueIds_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("ids");
    // Seventy characters are the most an id may have; the row with a "y" added has 71 and is
    // refused.
    const QString longest(70, u'x');
    QTest::newRow("in order") << Multi(QStringLiteral("1 a1\r\n2 b2\r\n")) << 2
                              << QStringList{QStringLiteral("a1"), QStringLiteral("b2")};
    // "!" and "~" are the first and the last printable ASCII characters apart from the space, so
    // both ends of the range are tried. Message 2 comes first in the reply and second in the
    // result.
    QTest::newRow("out of order, every printable character, the longest id")
        << Multi(QStringLiteral("2 !~\"\r\n1 ") + longest + QStringLiteral("\r\n")) << 2
        << QStringList{longest, QStringLiteral("!~\"")};
    QTest::newRow("count differs from STAT")
        << Multi(QStringLiteral("1 a\r\n2 b\r\n")) << 3 << QStringList();
    // An id has to tell messages apart, so two messages with the same one make the list useless.
    QTest::newRow("duplicate id") << Multi(QStringLiteral("1 same\r\n2 same\r\n")) << 2
                                  << QStringList();
    QTest::newRow("id of 71 characters")
        << Multi(QStringLiteral("1 ") + longest + QStringLiteral("y\r\n")) << 1 << QStringList();
    QTest::newRow("space in the id") << Multi(QStringLiteral("1 a b\r\n")) << 1 << QStringList();
    QTest::newRow("control character in the id")
        << Multi(QStringLiteral("1 a\tb\r\n")) << 1 << QStringList();
    QTest::newRow("non-ASCII id") << Multi(QStringLiteral("1 あ\r\n")) << 1 << QStringList();
    // DEL is 0x7F, one past "~": a check that only looked for bytes below the space or above 0x7F
    // would let it through.
    QTest::newRow("DEL in the id") << Multi(QStringLiteral("1 a\x7f\r\n")) << 1 << QStringList();
    QTest::newRow("empty id") << Multi(QStringLiteral("1 \r\n")) << 1 << QStringList();
    // The count is met by the first line alone; the stray line still spoils the reply.
    QTest::newRow("garbage line") << Multi(QStringLiteral("1 a\r\nhello\r\n")) << 1
                                  << QStringList();
    QTest::newRow("message number 0") << Multi(QStringLiteral("0 a\r\n")) << 1 << QStringList();
    QTest::newRow("refused") << QStringLiteral("-ERR no\r\n") << 1 << QStringList();
    QTest::newRow("a message listed twice")
        << Multi(QStringLiteral("1 a\r\n1 b\r\n")) << 2 << QStringList();
    // Dots inside an id stay as they are, because the line itself begins with the number. The list
    // ends at the first line that is a lone dot, and what follows it is not read.
    QTest::newRow("dots in an id, bare LF line ends")
        << QStringLiteral("+OK\n1 ..x\n2 y\n.\n\r\n.\r\n") << 2
        << QStringList{QStringLiteral("..x"), QStringLiteral("y")};
    QTest::newRow("a message number past the count")
        << Multi(QStringLiteral("1 a\r\n3 b\r\n")) << 2 << QStringList();
}

void tst_Pop3Listing::uniqueIds()
{
    QFETCH(QString, reply);
    QFETCH(int, count);
    QFETCH(QStringList, ids);
    // Gives lists that compare with the column and print readably on failure. Latin-1 turns each
    // byte into one character, so no difference between bytes is lost.
    const auto shown = [](const QByteArrayList& list) {
        QStringList s;
        for (const QByteArray& id : list)
            s << QString::fromLatin1(id);
        return s;
    };
    // Converted once, because the splits below count bytes: the three bytes of "あ" are cut apart
    // too.
    const QByteArray bytes = reply.toUtf8();
    QCOMPARE(shown(Pop3Listing::ParseUniqueIds(bytes, count)), ids);

    // Read while it arrives, in two pieces split anywhere, or a byte at a time, with or without
    // the last pass's listing beside it (the same one, or one that differs from a byte on), and
    // with what came unasked after it: the same ids.
    QByteArray other = bytes;
    // Same length, one byte changed in the middle. For the row "in order" that is index 10 of 20,
    // the line feed after "a1", so the earlier listing agrees up to there and then no longer does.
    // Writing detaches the copy, so bytes itself stays unchanged.
    other[other.size() / 2] = '~';
    for (const QByteArray& unread : {QByteArray(), bytes, other}) {
        // Both ends are included: 0 gives an empty first piece, and the full size gives the whole
        // reply at once before anything is added.
        for (qsizetype split = 0; split <= bytes.size(); ++split) {
            Pop3Listing::UniqueIdReader reader(unread);
            // Each Read is given the reply from its start, not just the new piece. The buffer of
            // the second call is a temporary that is gone after the statement, so the reader must
            // not go on looking into it; Finish is handed the reply again.
            reader.Read(QByteArrayView(bytes).first(split));
            reader.Read(bytes + "9 unasked\r\n");
            QVERIFY2(shown(reader.Finish(bytes, count)) == ids, qPrintable(QString::number(split)));
        }
        Pop3Listing::UniqueIdReader reader(unread);
        for (qsizetype size = 1; size <= bytes.size(); ++size)
            reader.Read(QByteArrayView(bytes).first(size));
        QCOMPARE(shown(reader.Finish(bytes, count)), ids);
    }
}

void tst_Pop3Listing::responseCodeAdvice_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("loginDelay");
    QTest::addColumn<QString>("advice");
    // Shared by two rows: when the interval is known, a note with the number of seconds is added
    // to the same text; with -1 there is none.
    const QString delay = QStringLiteral("前回のログインから間もないため、サーバーがログインを断り"
                                         "ました。チェック間隔を長くしてください");
    QTest::newRow("LOGIN-DELAY") << QStringLiteral("-ERR [LOGIN-DELAY] wait\r\n") << -1 << delay;
    QTest::newRow("LOGIN-DELAY, the server's interval known")
        << QStringLiteral("-ERR [LOGIN-DELAY] wait\r\n") << 900
        << delay + QStringLiteral("(このサーバーへのログインは900秒に1回まで)");
    QTest::newRow("IN-USE") << QStringLiteral("-ERR [IN-USE] locked\r\n") << -1
                            << QStringLiteral("メールボックスを他のプログラムが使用中です。その"
                                              "プログラムの受信が終わってから、もう一度チェック"
                                              "してください");
    QTest::newRow("AUTH, small letters")
        << QStringLiteral("-err [auth] Authentication failed.\r\n") << -1
        << QStringLiteral("ユーザー名またはパスワードが違います。アカウントの設定を確かめて"
                          "ください");
    // A code also matches when a slash and a further level follow, so SYS/TEMP/DISK gets the
    // advice for SYS/TEMP. AUTHX further down does not match AUTH, as no slash parts the two.
    QTest::newRow("SYS/TEMP with a level of the server's own")
        << QStringLiteral("-ERR [SYS/TEMP/DISK] try later\r\n") << -1
        << QStringLiteral("サーバーに一時的な障害が起きています。しばらく待ってから、もう一度"
                          "チェックしてください");
    QTest::newRow("SYS/PERM") << QStringLiteral("-ERR [SYS/PERM] broken\r\n") << -1
                              << QStringLiteral("サーバーに障害が起きています。サーバーの管理者"
                                                "に問い合わせてください");
    // An empty result means that there is no advice to give, as in all the rows from here on.
    QTest::newRow("an unknown code") << QStringLiteral("-ERR [XYZ] no\r\n") << -1 << QString();
    QTest::newRow("a code that only begins like one")
        << QStringLiteral("-ERR [AUTHX] no\r\n") << -1 << QString();
    // The code counts only directly after "-ERR". Brackets later in the line are part of the
    // server's own text.
    QTest::newRow("the code not first")
        << QStringLiteral("-ERR no [IN-USE]\r\n") << -1 << QString();
    QTest::newRow("no closing bracket") << QStringLiteral("-ERR [IN-USE\r\n") << -1 << QString();
    QTest::newRow("a positive line") << QStringLiteral("+OK [IN-USE]\r\n") << -1 << QString();
}

void tst_Pop3Listing::responseCodeAdvice()
{
    QFETCH(QString, status);
    QFETCH(int, loginDelay);
    QTEST(Pop3Listing::ResponseCodeAdvice(status, loginDelay), "advice");
}

QTEST_GUILESS_MAIN(tst_Pop3Listing)
#include "tst_pop3listing.moc"
