/*
 * Runs a table of Date header values through MailDate and compares the text shown for a given time
 * zone. Each row gives the header as received, the zone to show it in and the expected text, where
 * an empty text means that the header must come back unchanged. The single test method feeds every
 * row to both Shown and Parse, so the two must agree on what counts as a date.
 */
#include "mail/MailDate.h"

#include <QtTest>

// The Date header shown in local time: the forms RFC 5322 allows, its obsolete ones, and headers
// that are no date, which stay as received.
class tst_MailDate : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs the two slots by name: the one ending in _data fills the table and the other
    // runs once for each row, so they must be renamed together.
    void shownInTheZone_data();
    void shownInTheZone();
};

void tst_MailDate::shownInTheZone_data()
{
    QTest::addColumn<QString>("received");
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QString>("shown"); // empty: shown as received

    const QByteArray tokyo("Asia/Tokyo");
    const QByteArray utc("UTC");
    const QByteArray berlin("Europe/Berlin");

    QTest::newRow("full form") << "Sun, 20 Dec 2026 15:04:05 +0900" << tokyo
                               << "2026/12/20 (日) 15:04";
    QTest::newRow("converted to the zone")
        << "Sun, 20 Dec 2026 06:04:05 +0000" << tokyo << "2026/12/20 (日) 15:04";
    // 08:30 at +0900 is 23:30 UTC of the day before, so the day of the week has to be worked out
    // after the conversion, not copied from the header.
    QTest::newRow("across midnight backwards")
        << "Mon, 21 Dec 2026 08:30:00 +0900" << utc << "2026/12/20 (日) 23:30";
    QTest::newRow("negative offset")
        << "Sat, 19 Dec 2026 22:04:00 -0800" << tokyo << "2026/12/20 (日) 15:04";
    // 11:34 less 5:30 is 06:04 UTC, and nine hours more give 15:04 in Tokyo.
    QTest::newRow("half-hour offset")
        << "Sun, 20 Dec 2026 11:34 +0530" << tokyo << "2026/12/20 (日) 15:04";
    // Berlin is two hours ahead of UTC in July, so the offset must be looked up for the date
    // itself.
    QTest::newRow("summer time of the zone")
        << "Mon, 20 Jul 2026 12:00:00 +0000" << berlin << "2026/07/20 (月) 14:00";
    QTest::newRow("no day of the week, no seconds")
        << "20 Dec 2026 15:04 +0900" << tokyo << "2026/12/20 (日) 15:04";
    QTest::newRow("one-digit day, small letters")
        << "sun, 6 dec 2026 15:04:05 +0900" << tokyo << "2026/12/06 (日) 15:04";
    QTest::newRow("zone comment") << "Sun, 20 Dec 2026 15:04:05 +0900 (JST)" << tokyo
                                  << "2026/12/20 (日) 15:04";
    QTest::newRow("JST") << "Sun, 20 Dec 2026 15:04:05 JST" << utc << "2026/12/20 (日) 06:04";
    // With no zone outside the comment, the name inside it counts: 15:04 JST is 06:04 UTC.
    QTest::newRow("zone only in a comment")
        << "Sun, 20 Dec 2026 15:04:05 (JST)" << utc << "2026/12/20 (日) 06:04";
    QTest::newRow("GMT") << "Sun, 20 Dec 2026 06:04:05 GMT" << tokyo << "2026/12/20 (日) 15:04";
    QTest::newRow("UT") << "Sun, 20 Dec 2026 06:04:05 UT" << tokyo << "2026/12/20 (日) 15:04";
    QTest::newRow("EST") << "Sat, 19 Dec 2026 20:04:05 EST" << utc << "2026/12/20 (日) 01:04";
    QTest::newRow("PDT") << "Mon, 20 Jul 2026 05:00:00 PDT" << utc << "2026/07/20 (月) 12:00";
    QTest::newRow("minus zero: UTC, zone not known")
        << "Sun, 20 Dec 2026 06:04:05 -0000" << tokyo << "2026/12/20 (日) 15:04";
    QTest::newRow("two-digit year in this century")
        << "Sun, 20 Dec 26 15:04:05 +0900" << tokyo << "2026/12/20 (日) 15:04";
    QTest::newRow("two-digit year of the last")
        << "Tue, 20 Dec 94 15:04:05 +0900" << tokyo << "1994/12/20 (火) 15:04";
    // Three digits count from 1900: 1900 + 126 = 2026.
    QTest::newRow("three-digit year")
        << "Sun, 20 Dec 126 15:04:05 +0900" << tokyo << "2026/12/20 (日) 15:04";
    QTest::newRow("comments and folds everywhere")
        << "(sent) Sun (day) ,\r\n 20 (x) Dec\t2026 (y)\r\n 15 : 04 : 05 +0900 (JST (Japan))"
        << tokyo << "2026/12/20 (日) 15:04";
    QTest::newRow("no comma after the day")
        << "Sun 20 Dec 2026 15:04:05 +0900" << tokyo << "2026/12/20 (日) 15:04";
    // Second 60 stays within its minute and does not move the time on to 00:00 of 1 January.
    QTest::newRow("leap second") << "Thu, 31 Dec 2026 23:59:60 +0000" << utc
                                 << "2026/12/31 (木) 23:59";
    QTest::newRow("29 February of a leap year")
        << "Tue, 29 Feb 2028 10:00:00 +0900" << tokyo << "2028/02/29 (火) 10:00";

    // Shown as received.
    QTest::newRow("empty") << "" << tokyo << "";
    QTest::newRow("words") << "yesterday at noon" << tokyo << "";
    QTest::newRow("no zone") << "Sun, 20 Dec 2026 15:04:05" << tokyo << "";
    // An unknown zone name is not taken for UTC, since the time shown could then be hours off.
    QTest::newRow("zone not known") << "Sun, 20 Dec 2026 15:04:05 CET" << tokyo << "";
    QTest::newRow("military letter") << "Sun, 20 Dec 2026 15:04:05 A" << tokyo << "";
    QTest::newRow("comment naming no zone") << "Sun, 20 Dec 2026 15:04:05 (home)" << tokyo << "";
    QTest::newRow("month not English") << "20 Dez 2026 15:04:05 +0100" << tokyo << "";
    QTest::newRow("day name not known") << "Sonntag, 20 Dec 2026 15:04:05 +0900" << tokyo << "";
    QTest::newRow("31 November") << "31 Nov 2026 15:04:05 +0900" << tokyo << "";
    QTest::newRow("29 February of another year") << "29 Feb 2026 15:04:05 +0900" << tokyo << "";
    QTest::newRow("hour 24") << "20 Dec 2026 24:00:00 +0900" << tokyo << "";
    QTest::newRow("minute 60") << "20 Dec 2026 15:60:00 +0900" << tokyo << "";
    QTest::newRow("offset of three digits") << "20 Dec 2026 15:04:05 +900" << tokyo << "";
    QTest::newRow("offset minutes 60") << "20 Dec 2026 15:04:05 +0960" << tokyo << "";
    QTest::newRow("five-digit year") << "20 Dec 20260 15:04:05 +0900" << tokyo << "";
    QTest::newRow("year before 1900") << "20 Dec 1899 15:04:05 +0900" << tokyo << "";
    QTest::newRow("something after the zone") << "20 Dec 2026 15:04:05 +0900 extra" << tokyo << "";
    QTest::newRow("ISO form") << "2026-12-20T15:04:05+09:00" << tokyo << "";
    // The number of digits is checked as well as the value: 020 is refused although 20 is a valid
    // day.
    QTest::newRow("day of three digits") << "020 Dec 2026 15:04:05 +0900" << tokyo << "";
}

void tst_MailDate::shownInTheZone()
{
    QFETCH(QString, received);
    QFETCH(QByteArray, zone);
    QFETCH(QString, shown);

    const QTimeZone timeZone(zone);
    // Stops the row here if the system has no data for the zone, before a wrong text could be
    // blamed on the conversion.
    QVERIFY(timeZone.isValid());
    QCOMPARE(MailDate::Shown(received, timeZone), shown.isEmpty() ? received : shown);
    // Compares the two results as booleans: Parse must yield a value exactly for the rows that
    // expect a converted text.
    QCOMPARE(MailDate::Parse(received).has_value(), !shown.isEmpty());
}

QTEST_GUILESS_MAIN(tst_MailDate)
#include "tst_maildate.moc"
