#include "mail/MailRow.h"
#include "platform/Cp932Codec.h"

#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>

namespace {

const QString Host = QStringLiteral("pop.example.jp");
const QString End = QStringLiteral("\r\n\r\nbody\r\n.\r\n");
// "あ", and "a" LF "b", as encoded words.
const QString WordA = QStringLiteral("=?ISO-2022-JP?B?GyRCJCIbKEI=?=");
const QString WordLf = QStringLiteral("=?ISO-2022-JP?B?YQpi?=");

QString Reply(const QString& status, const QString& headers)
{
    return status + QStringLiteral("\r\n") + headers + End;
}

} // namespace

class tst_MailRow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void buildMailRow_data();
    void buildMailRow();
    void textByColumn();
    void longValuesAreCut_data();
    void longValuesAreCut();
    void randomRepliesAlwaysGiveARow();
};

void tst_MailRow::buildMailRow_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("size");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("date");

    const QString headers = QStringLiteral("From: Taro <taro@example.jp>\r\nSubject: Hello\r\n"
                                           "Date: Mon, 1 Jan 2024 10:00:00 +0900");
    const QString sender = QStringLiteral(" Taro <taro@example.jp>");
    const QString date = QStringLiteral(" Mon, 1 Jan 2024 10:00:00 +0900");

    QTest::newRow("size and a word")
        << Reply(QStringLiteral("+OK 1234 octets"), headers) << QStringLiteral("1234") << sender
        << QStringLiteral(" Hello") << date;
    QTest::newRow("status line ends after the size")
        << Reply(QStringLiteral("+OK 1234"), headers) << QStringLiteral("1234") << sender
        << QStringLiteral(" Hello") << date;
    QTest::newRow("word instead of a number")
        << Reply(QStringLiteral("+OK message follows"), headers) << QStringLiteral("0") << sender
        << QStringLiteral(" Hello") << date;
    QTest::newRow("two spaces before the size")
        << Reply(QStringLiteral("+OK  1234"), headers) << QStringLiteral("0") << sender
        << QStringLiteral(" Hello") << date;
    QTest::newRow("lower-case status")
        << Reply(QStringLiteral("+ok 77 x"), headers) << QStringLiteral("77") << sender
        << QStringLiteral(" Hello") << date;
    QTest::newRow("leading zeros dropped")
        << Reply(QStringLiteral("+OK 000120 x"), headers) << QStringLiteral("120") << sender
        << QStringLiteral(" Hello") << date;
    QTest::newRow("all zeros") << Reply(QStringLiteral("+OK 000 x"), headers) << QStringLiteral("0")
                               << sender << QStringLiteral(" Hello") << date;
    QTest::newRow("size beyond any integer kept exact")
        << Reply(QStringLiteral("+OK 123456789012345678901234567890 x"), headers)
        << QStringLiteral("123456789012345678901234567890") << sender << QStringLiteral(" Hello")
        << date;
    QTest::newRow("no space and no line end after the size")
        << QStringLiteral("+OK 512") << QStringLiteral("512") << QString() << QString()
        << QString();
    QTest::newRow("header names in any case")
        << Reply(QStringLiteral("+OK 1"),
                 QStringLiteral("FROM: TARO\r\nsUbJeCt: Hi There\r\ndate: Tue"))
        << QStringLiteral("1") << QStringLiteral(" TARO") << QStringLiteral(" Hi There")
        << QStringLiteral(" Tue");
    QTest::newRow("missing headers leave their cells empty")
        << Reply(QStringLiteral("+OK 9"), QStringLiteral("X-Other: 1")) << QStringLiteral("9")
        << QString() << QString() << QString();
    QTest::newRow("missing status leaves the size empty")
        << Reply(QStringLiteral("OK 9"), headers) << QString() << sender << QStringLiteral(" Hello")
        << date;
    QTest::newRow("empty subject") << Reply(QStringLiteral("+OK 1"), QStringLiteral("Subject:"))
                                   << QStringLiteral("1") << QString() << QString() << QString();
    QTest::newRow("folded subject keeps its first line")
        << Reply(QStringLiteral("+OK 1"), QStringLiteral("Subject: first\r\n second"))
        << QStringLiteral("1") << QString() << QStringLiteral(" first") << QString();
    QTest::newRow("encoded sender and subject")
        << Reply(QStringLiteral("+OK 1"), "From: " + WordA + " <a@b>\r\nSubject: Re: " + WordA)
        << QStringLiteral("1") << QStringLiteral(" あ <a@b>") << QStringLiteral(" Re: あ")
        << QString();
    QTest::newRow("decoded line end: space in the subject, kept in the sender")
        << Reply(QStringLiteral("+OK 1"), "From: " + WordLf + "\r\nSubject: " + WordLf)
        << QStringLiteral("1") << QStringLiteral(" a\r\nb") << QStringLiteral(" a b") << QString();
    QTest::newRow("date of an earlier delivery-date header")
        << Reply(QStringLiteral("+OK 1"),
                 QStringLiteral("Delivery-date: Tue, 2 Jan 2024\r\nDate: Mon, 1 Jan 2024"))
        << QStringLiteral("1") << QString() << QString() << QStringLiteral(" Tue, 2 Jan 2024");
    QTest::newRow("keyword inside an earlier value")
        << Reply(QStringLiteral("+OK 1"), QStringLiteral("From: subject: x\r\nSubject: real"))
        << QStringLiteral("1") << QStringLiteral(" subject: x") << QStringLiteral(" x")
        << QString();
    QTest::newRow("keyword in the status line")
        << Reply(QStringLiteral("+OK 1 from: server"), QStringLiteral("From: Taro"))
        << QStringLiteral("1") << QStringLiteral(" server") << QString() << QString();
    QTest::newRow("subject without line end stops before the last character")
        << QStringLiteral("+OK 1 \r\nSubject: abc") << QStringLiteral("1") << QString()
        << QStringLiteral(" ab") << QString();
    QTest::newRow("keywords at the very end")
        << QStringLiteral("+OK 1 subject:") << QStringLiteral("1") << QString() << QString()
        << QString();
    QTest::newRow("sender and date without line end take the rest")
        << QStringLiteral("+OK 1 \r\nFrom: a\r\nDate: d") << QStringLiteral("1")
        << QStringLiteral(" a") << QString() << QStringLiteral(" d");
    QTest::newRow("empty reply") << QString() << QString() << QString() << QString() << QString();
}

void tst_MailRow::buildMailRow()
{
    QFETCH(QString, reply);
    QFETCH(QString, size);
    QFETCH(QString, sender);
    QFETCH(QString, subject);
    QFETCH(QString, date);
    QCOMPARE(BuildMailRow(Cp932::Encode(reply), Host),
             (MailRow{Host, size, sender, subject, date}));
}

void tst_MailRow::textByColumn()
{
    const MailRow row{QStringLiteral("h"), QStringLiteral("s"), QStringLiteral("f"),
                      QStringLiteral("t"), QStringLiteral("d")};
    QStringList texts;
    for (int column = 0; column < MailRow::ColumnCount; ++column)
        texts << row.Text(column);
    QCOMPARE(texts, QStringList({"h", "s", "f", "t", "d"}));
}

void tst_MailRow::longValuesAreCut_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("shown");
    const QString ellipsis(QChar(0x2026));
    const QString longest(MaxShownLength, u'x');
    QTest::newRow("the longest that is shown whole") << longest << longest;
    QTest::newRow("one character more") << longest + u'y' << longest + ellipsis;
    QTest::newRow("1.3 million characters") << QString(1300000, u'あ')
                                            << QString(MaxShownLength, u'あ') + ellipsis;
    // A character outside the basic plane takes two code units; it is never cut in two.
    const QString pairs = QString(MaxShownLength - 1, u'x') + QStringLiteral("\U0001F600z");
    QTest::newRow("a surrogate pair across the cut")
        << pairs << QString(MaxShownLength - 1, u'x') + ellipsis;
    QTest::newRow("empty") << QString() << QString();
}

void tst_MailRow::longValuesAreCut()
{
    QFETCH(QString, value);
    QFETCH(QString, shown);
    MailRow row{value, value, value, value, value};
    CutLongValues(row);
    for (int column = 0; column < MailRow::ColumnCount; ++column)
        QCOMPARE(row.Text(column), shown);
}

// Replies built from random pieces of status lines, header names, encoded words, line ends and
// bytes: every call returns a row whose size is a plain decimal number or empty.
void tst_MailRow::randomRepliesAlwaysGiveARow()
{
    const quint32 origin = 20240602;
    QRandomGenerator random(origin);
    const QStringList pieces = {
        QStringLiteral("+OK "),
        QStringLiteral("+ok"),
        QStringLiteral("From:"),
        QStringLiteral("SUBJECT:"),
        QStringLiteral("date:"),
        QStringLiteral("Delivery-Date:"),
        QStringLiteral("=?ISO-2022-JP?B?"),
        QStringLiteral("=?iso-2022-jp?b?"),
        QStringLiteral("?="),
        QStringLiteral("GyRCJCIbKEI="),
        QStringLiteral("YQpi"),
        QStringLiteral("\r\n"),
        QStringLiteral("\r"),
        QStringLiteral("\n"),
        QStringLiteral("\r\n.\r\n"),
        QStringLiteral(" "),
        QStringLiteral("="),
        QStringLiteral("0"),
        QStringLiteral("1234"),
    };
    for (int round = 0; round < 3000; ++round) {
        QByteArray reply;
        const int count = random.bounded(24);
        for (int i = 0; i < count; ++i) {
            if (random.bounded(4) == 0)
                reply += char(random.bounded(256));
            else
                reply += pieces.at(random.bounded(pieces.size())).toLatin1();
        }
        const MailRow row = BuildMailRow(reply, Host);
        const QString context = QStringLiteral("origin %1 round %2").arg(origin).arg(round);
        QVERIFY2(row.Server == Host, qPrintable(context));
        QVERIFY2(std::all_of(row.Size.cbegin(), row.Size.cend(),
                             [](QChar c) { return c >= u'0' && c <= u'9'; }),
                 qPrintable(context));
        QVERIFY2(row.Size.isEmpty() || row.Size == u"0" || row.Size.front() != u'0',
                 qPrintable(context));
        for (int column = 1; column < MailRow::ColumnCount; ++column)
            QVERIFY2(row.Text(column).size() <= 2 * reply.size(), qPrintable(context));
    }
}

QTEST_GUILESS_MAIN(tst_MailRow)
#include "tst_mailrow.moc"
