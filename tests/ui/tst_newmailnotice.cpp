/*
 * Checks the text that BuildNewMailNotice makes from the rows of a pass: a summary with the number
 * of new messages, up to five lines with the newest first, and a last line counting the others.
 * notice_data pairs lists of rows with the expected text, and notice compares the two for each
 * pair. The cases also fix how unreadable dates, empty fields, control characters and overlong
 * values are treated.
 */
#include "ui/NewMailNotice.h"

#include <QtTest>

namespace {

// By default a row is new and has no date, so cases that give no dates test the order of listing
// alone.
MailRow Row(const QString& sender, const QString& subject, bool isNew = true,
            const QString& date = QString())
{
    MailRow row;
    row.Date = date;
    row.Server = QStringLiteral("pop.example.jp");
    row.Size = QStringLiteral("1234");
    row.Sender = sender;
    row.Subject = subject;
    row.IsNew = isNew;
    return row;
}

// Numbered from 1 in listing order, so the highest number is the row that was listed last.
QList<MailRow> Many(int count)
{
    QList<MailRow> rows;
    for (int i = 1; i <= count; ++i)
        rows.append(Row(QStringLiteral("送信者%1").arg(i), QStringLiteral("件名%1").arg(i)));
    return rows;
}

} // namespace

// What the notification of a pass says.
class tst_NewMailNotice : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void notice_data();
    void notice();
};

// In the case with two accounts the dates are, in UTC, a1 00:00, b1 01:30, a2 03:00, b2 04:00 and
// b3 06:00 on the 20th, and b5 14:00 on the 19th. b4 has the latest date but is not new, so b3
// leads, and b5, the sixth, is only counted.
void tst_NewMailNotice::notice_data()
{
    QTest::addColumn<QList<MailRow>>("rows");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QStringList>("lines");

    // The space in front of the sender, as a raw header value has it, does not show in the line.
    QTest::newRow("one message") << QList<MailRow>{Row(" 山田 <y@example.jp>", "会議")}
                                 << "新着メール 1 件" << QStringList{"山田 <y@example.jp> — 会議"};
    // Without dates, the mailbox's order: the last listed arrived last.
    QTest::newRow("five are all listed, the last first")
        << Many(5) << "新着メール 5 件"
        << QStringList{"送信者5 — 件名5", "送信者4 — 件名4", "送信者3 — 件名3", "送信者2 — 件名2",
                       "送信者1 — 件名1"};
    // Of eight new rows, 8 down to 4 get a line each and the other 8 - 5 = 3 are counted in a
    // sixth.
    QTest::newRow("beyond five, the newest are listed and the rest counted")
        << Many(8) << "新着メール 8 件"
        << QStringList{"送信者8 — 件名8", "送信者7 — 件名7", "送信者6 — 件名6",
                       "送信者5 — 件名5", "送信者4 — 件名4", "ほか 3 件"};
    // Two accounts, each listed oldest first: the dates, in any zone, order them.
    QTest::newRow("the newest by date across accounts")
        << QList<MailRow>{Row("a1", "x", true, "Sun, 20 Dec 2026 09:00:00 +0900"),
                          Row("a2", "x", true, "Sun, 20 Dec 2026 12:00:00 +0900"),
                          Row("b1", "x", true, "Sun, 20 Dec 2026 01:30:00 +0000"),
                          Row("b2", "x", true, "Sun, 20 Dec 2026 04:00:00 GMT"),
                          Row("b3", "x", true, "20 Dec 2026 15:00 JST"),
                          Row("b4", "x", false, "21 Dec 2026 15:00 JST"),
                          Row("b5", "x", true, "Sat, 19 Dec 2026 23:00:00 +0900")}
        << "新着メール 6 件"
        << QStringList{"b3 — x", "b2 — x", "a2 — x", "b1 — x", "a1 — x", "ほか 1 件"};
    // Only r has a date that can be read, so it comes first though listed last; q and p follow in
    // reverse order of listing, an empty date counting the same as a senseless one.
    QTest::newRow("dates that cannot be read come after, newest listed first")
        << QList<MailRow>{Row("p", "x", true, "someday"), Row("q", "x", true, ""),
                          Row("r", "x", true, "20 Dec 2026 15:00 +0900")}
        << "新着メール 3 件" << QStringList{"r — x", "q — x", "p — x"};
    QList<MailRow> mixed = Many(3);
    mixed[0].IsNew = false;
    mixed[2].IsNew = false;
    QTest::newRow("mail already listed is left out")
        << mixed << "新着メール 1 件" << QStringList{"送信者2 — 件名2"};
    QList<MailRow> old = Many(4);
    for (MailRow& row : old)
        row.IsNew = false;
    QTest::newRow("nothing new") << old << "" << QStringList{};
    QTest::newRow("no rows") << QList<MailRow>{} << "" << QStringList{};
    // The dash stands only between two parts that both have text.
    QTest::newRow("no subject") << QList<MailRow>{Row("taro", ""), Row("", "件名だけ")}
                                << "新着メール 2 件" << QStringList{"件名だけ", "taro"};
    // A run such as CR LF becomes a single space, and a control character at the very start leaves
    // nothing behind.
    QTest::newRow("a server's control characters")
        << QList<MailRow>{Row(QStringLiteral("a\tb\r\nc"), QString(QChar(0)) + "x\x1b$B")}
        << "新着メール 1 件" << QStringList{"a b c — x $B"};
    // 119 characters and the ellipsis make 120; the sender and the dash are not part of that
    // count.
    QTest::newRow("a very long subject is cut")
        << QList<MailRow>{Row("s", QString(200, u'長'))} << "新着メール 1 件"
        << QStringList{"s — " + QString(119, u'長') + QChar(0x2026)};
    // An emoji whose two code units would fall on either side of the cut goes whole.
    QTest::newRow("an emoji across the cut is not split")
        << QList<MailRow>{Row("s", QString(118, u'長') + QStringLiteral("\U0001F600 tail"))}
        << "新着メール 1 件" << QStringList{"s — " + QString(118, u'長') + QChar(0x2026)};
    // The letter is the 119th code unit and its accent the 120th, so a cut after 119 would part
    // them and both are dropped. The sender is cut at the same length as a subject.
    QTest::newRow("a combining mark at the cut stays with its letter")
        << QList<MailRow>{Row(QString(118, u'x') + QStringLiteral("e\u0301 more"), "件名")}
        << "新着メール 1 件"
        << QStringList{QString(118, u'x') + QChar(0x2026) + QStringLiteral(" — 件名")};
}

void tst_NewMailNotice::notice()
{
    QFETCH(QList<MailRow>, rows);
    QFETCH(QString, summary);
    QFETCH(QStringList, lines);

    const NewMailNotice notice = BuildNewMailNotice(rows);
    QCOMPARE(notice.Summary, summary);
    QCOMPARE(notice.Lines, lines);
    // No line of the notification ever carries half of a surrogate pair.
    for (const QString& line : notice.Lines)
        for (qsizetype i = 0; i < line.size(); ++i) {
            // The bound is tested first, so a high surrogate at the end of a line fails the check
            // instead of reading past the end.
            if (line.at(i).isHighSurrogate())
                QVERIFY2(i + 1 < line.size() && line.at(i + 1).isLowSurrogate(), qPrintable(line));
            if (line.at(i).isLowSurrogate())
                QVERIFY2(i > 0 && line.at(i - 1).isHighSurrogate(), qPrintable(line));
        }
}

QTEST_GUILESS_MAIN(tst_NewMailNotice)
#include "tst_newmailnotice.moc"
