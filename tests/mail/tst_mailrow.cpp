/*
 * Feeds raw mail server replies to BuildMailRow and checks the row of texts it makes for a mail
 * list. Fixed tables cover the size from the status line, the finding and unfolding of headers,
 * and the decoding and cleaning of senders and subjects; further tests cover the column order and
 * the cutting of long values. A last test builds thousands of random replies and checks rules that
 * must hold for any input. Several checks also pass the reply through RowSource first, because a
 * row rebuilt from that shortened form must show the same texts, apart from the size.
 */
#include "mail/MailRow.h"

#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>

namespace {

const QString Host = QStringLiteral("pop.example.jp");
// Holds the empty line that ends the header, a one-line body and the lone dot that ends the reply.
const QByteArray End = "\r\n\r\nbody\r\n.\r\n";
// "あ", and "a" LF "b", as encoded words.
const QByteArray WordA = "=?ISO-2022-JP?B?GyRCJCIbKEI=?=";
const QByteArray WordLf = "=?ISO-2022-JP?B?YQpi?=";

// The headers are given without their last line end, because End begins with it.
QByteArray Reply(const QByteArray& status, const QByteArray& headers)
{
    return status + "\r\n" + headers + End;
}

// Nothing is put between the colon and the value, so each row brings its own white space and can
// test what is done with it.
QByteArray Subject(const QByteArray& value) { return Reply("+OK 1", "Subject:" + value); }
QByteArray From(const QByteArray& value) { return Reply("+OK 1", "From:" + value); }

} // namespace

class tst_MailRow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void buildMailRow_data();
    void buildMailRow();
    void shownValues_data();
    void shownValues();
    void textByColumn();
    void longValuesAreCut_data();
    void longValuesAreCut();
    void randomRepliesAlwaysGiveARow();
};

void tst_MailRow::buildMailRow_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("size");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("date");

    const QByteArray headers = "From: Taro <taro@example.jp>\r\nSubject: Hello\r\n"
                               "Date: Mon, 1 Jan 2024 10:00:00 +0900";
    const QString sender = QStringLiteral("Taro <taro@example.jp>");
    const QString hello = QStringLiteral("Hello");
    const QString date = QStringLiteral("Mon, 1 Jan 2024 10:00:00 +0900");

    QTest::newRow("size and a word")
        << Reply("+OK 1234 octets", headers) << QStringLiteral("1234") << sender << hello << date;
    QTest::newRow("status line ends after the size")
        << Reply("+OK 1234", headers) << QStringLiteral("1234") << sender << hello << date;
    // A size of 0 stands for a good status with no number right after its one space; an empty size
    // is kept for a reply with no good status.
    QTest::newRow("word instead of a number")
        << Reply("+OK message follows", headers) << QStringLiteral("0") << sender << hello << date;
    // Only one space is skipped before the digits, so the second one already counts as "no number
    // here".
    QTest::newRow("two spaces before the size")
        << Reply("+OK  1234", headers) << QStringLiteral("0") << sender << hello << date;
    QTest::newRow("lower-case status")
        << Reply("+ok 77 x", headers) << QStringLiteral("77") << sender << hello << date;
    QTest::newRow("leading zeros dropped")
        << Reply("+OK 000120 x", headers) << QStringLiteral("120") << sender << hello << date;
    QTest::newRow("all zeros") << Reply("+OK 000 x", headers) << QStringLiteral("0") << sender
                               << hello << date;
    // Thirty digits fit no 64-bit integer, so the size has to be handled as text from start to
    // end, also when its leading zeros are dropped.
    QTest::newRow("size beyond any integer kept exact")
        << Reply("+OK 123456789012345678901234567890 x", headers)
        << QStringLiteral("123456789012345678901234567890") << sender << hello << date;
    QTest::newRow("no space and no line end after the size")
        << QByteArray("+OK 512") << QStringLiteral("512") << QString() << QString() << QString();
    QTest::newRow("header names in any case")
        << Reply("+OK 1", "FROM: TARO\r\nsUbJeCt: Hi There\r\ndate: Tue") << QStringLiteral("1")
        << QStringLiteral("TARO") << QStringLiteral("Hi There") << QStringLiteral("Tue");
    QTest::newRow("missing headers leave their cells empty")
        << Reply("+OK 9", "X-Other: 1") << QStringLiteral("9") << QString() << QString()
        << QString();
    // Without the plus sign the status is not recognised, yet the headers after it are still read.
    QTest::newRow("missing status leaves the size empty")
        << Reply("OK 9", headers) << QString() << sender << hello << date;
    QTest::newRow("empty subject")
        << Reply("+OK 1", "Subject:") << QStringLiteral("1") << QString() << QString() << QString();
    // Each line end together with the white space after it becomes one space, whether the next
    // line starts with a space or a tab.
    QTest::newRow("folded subject taken whole")
        << Reply("+OK 1", "Subject: first\r\n second\r\n\tthird") << QStringLiteral("1")
        << QString() << QStringLiteral("first second third") << QString();
    QTest::newRow("folded sender and date taken whole")
        << Reply("+OK 1", "From: Taro\r\n <taro@example.jp>\r\nDate: Mon,\r\n 1 Jan 2024")
        << QStringLiteral("1") << sender << QString() << QStringLiteral("Mon, 1 Jan 2024");
    QTest::newRow("encoded sender and subject")
        << Reply("+OK 1", "From: " + WordA + " <a@b>\r\nSubject: Re: " + WordA)
        << QStringLiteral("1") << QStringLiteral("あ <a@b>") << QStringLiteral("Re: あ")
        << QString();
    QTest::newRow("decoded line end shows as one space")
        << Reply("+OK 1", "From: " + WordLf + "\r\nSubject: " + WordLf) << QStringLiteral("1")
        << QStringLiteral("a b") << QStringLiteral("a b") << QString();
    // Names are matched only at the start of a line.
    QTest::newRow("a header ending in date: is not Date")
        << Reply("+OK 1", "Delivery-date: Tue, 2 Jan 2024\r\nDate: Mon, 1 Jan 2024")
        << QStringLiteral("1") << QString() << QString() << QStringLiteral("Mon, 1 Jan 2024");
    QTest::newRow("keyword inside an earlier value is not the header")
        << Reply("+OK 1", "From: subject: x\r\nSubject: real") << QStringLiteral("1")
        << QStringLiteral("subject: x") << QStringLiteral("real") << QString();
    // The status line is not searched for fields: the sender comes from the line after it.
    QTest::newRow("keyword in the status line")
        << Reply("+OK 1 from: server", "From: Taro") << QStringLiteral("1")
        << QStringLiteral("Taro") << QString() << QString();
    // The header ends at its empty line: what follows is the message's text.
    QTest::newRow("fields in the body are not the header's")
        << QByteArray("+OK 1\r\nX-Other: 1\r\n\r\nFrom: ceo@bank.example\r\nSubject: urgent\r\n"
                      "Date: Mon, 1 Jan 2024\r\n.\r\n")
        << QStringLiteral("1") << QString() << QString() << QString();
    QTest::newRow("a header with no fields at all")
        << QByteArray("+OK 1\r\n\r\nFrom: ceo@bank.example\r\n.\r\n") << QStringLiteral("1")
        << QString() << QString() << QString();
    // A line ends at CR LF only: a lone LF inside a field starts no line of its own.
    QTest::newRow("a lone LF starts no line")
        << Reply("+OK 1", "X-A: 1\nFrom: hidden\r\nSubject: s") << QStringLiteral("1") << QString()
        << QStringLiteral("s") << QString();
    // The names differ only in case and so count as the same field, and the first one wins. The
    // random test relies on this too, when it puts known headers in front of arbitrary bytes.
    QTest::newRow("first of two headers of one name")
        << Reply("+OK 1", "Subject: one\r\nSUBJECT: two") << QStringLiteral("1") << QString()
        << QStringLiteral("one") << QString();
    QTest::newRow("subject without line end stops before the last character")
        << QByteArray("+OK 1 \r\nSubject: abc") << QStringLiteral("1") << QString()
        << QStringLiteral("ab") << QString();
    // The reply ends right at the colon, so the value is empty and nothing may be read past the
    // end.
    QTest::newRow("keywords at the very end")
        << QByteArray("+OK 1 \r\nsubject:") << QStringLiteral("1") << QString() << QString()
        << QString();
    QTest::newRow("sender and date without line end take the rest")
        << QByteArray("+OK 1 \r\nFrom: a\r\nDate: d") << QStringLiteral("1") << QStringLiteral("a")
        << QString() << QStringLiteral("d");
    QTest::newRow("empty reply") << QByteArray() << QString() << QString() << QString()
                                 << QString();
}

void tst_MailRow::buildMailRow()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, size);
    QFETCH(QString, sender);
    QFETCH(QString, subject);
    QFETCH(QString, date);
    // The extra parentheses are needed: without them the preprocessor would take the commas inside
    // the braces as separators between the macro's arguments.
    QCOMPARE(BuildMailRow(reply, Host), (MailRow{Host, size, sender, subject, date}));
    // What is kept of the message between runs gives the same texts.
    MailRow fromSource = BuildMailRow(RowSource(reply), Host);
    // The size is set to the expected one before comparing, so this check covers the other four
    // texts and makes no demand on the size that the kept source yields.
    fromSource.Size = size;
    QCOMPARE(fromSource, (MailRow{Host, size, sender, subject, date}));
}

// Sender and subject values as mailers send them today, and values that try to disturb the list.
void tst_MailRow::shownValues_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("subject");
    const QString meeting = QStringLiteral("会議のお知らせ");

    // White space between two neighbouring encoded words is dropped, folds included, so the three
    // parts join with no gap.
    QTest::newRow("Japanese subject folded into three ISO-2022-JP words")
        << Subject(" =?ISO-2022-JP?B?GyRCMnE1RCROGyhC?=\r\n =?ISO-2022-JP?B?GyRCJCpDTiRpGyhC?=\r\n"
                   " =?ISO-2022-JP?B?GyRCJDsbKEI=?=")
        << QString() << meeting;
    QTest::newRow("the same in UTF-8 B words")
        << Subject(" =?UTF-8?B?5Lya6K2w44Gu?=\r\n =?UTF-8?B?44GK55+l44KJ?=\r\n =?UTF-8?B?44Gb?=")
        << QString() << meeting;
    QTest::newRow("the same in Shift_JIS Q words")
        << Subject(" =?Shift_JIS?Q?=89=EF=8Bc=82=CC?=\r\n =?Shift_JIS?Q?=82=A8=92m=82=E7?=\r\n"
                   "\t=?Shift_JIS?Q?=82=B9?=")
        << QString() << meeting;
    // Neither word holds the whole character, so the bytes of neighbouring words must be joined
    // before they are decoded; decoding word by word would damage it.
    QTest::newRow("UTF-8 character split across two folded words")
        << Subject(" Re: =?UTF-8?B?5Lya6K2w44G=?=\r\n =?UTF-8?B?ruOBiuefpeOCieOBmw==?=")
        << QString() << QStringLiteral("Re: ") + meeting;
    QTest::newRow("quoted display name with an encoded word")
        << From(" \"=?ISO-2022-JP?B?GyRCOzNFRBsoQiAbJEJCQE86GyhC?=\" <taro@example.jp>")
        << QStringLiteral("山田 太郎 <taro@example.jp>") << QString();
    QTest::newRow("quoted display name with escapes")
        << From(" \"Yamada \\\"Taro\\\" \\\\ Jr.\" <taro@example.jp>")
        << QStringLiteral("Yamada \"Taro\" \\ Jr. <taro@example.jp>") << QString();
    // The comma inside the quotes belongs to the name, so it must not be taken for the one that
    // separates the two senders.
    QTest::newRow("two senders with quoted names")
        << From(" \"A, B\" <a@example.jp>, \"C\" <c@example.jp>")
        << QStringLiteral("A, B <a@example.jp>, C <c@example.jp>") << QString();
    // Here the quotes are part of the address itself, not of a display name; without them it would
    // be a different, malformed address.
    QTest::newRow("quoted local part kept")
        << From(" \"taro yamada\"@example.jp") << QStringLiteral("\"taro yamada\"@example.jp")
        << QString();
    // With no closing quote there is no quoted name to unpack, so the value stays as it came,
    // quote included.
    QTest::newRow("quote never closed") << From(" \"Taro <taro@example.jp>")
                                        << QStringLiteral("\"Taro <taro@example.jp>") << QString();
    QTest::newRow("raw UTF-8 subject")
        << Subject(" \xE4\xBC\x9A\xE8\xAD\xB0\xE3\x81\xAE Caf\xC3\xA9") << QString()
        << QStringLiteral("会議の Café");
    QTest::newRow("raw UTF-8 sender with an encoded word")
        << From(" \xE5\xB1\xB1\xE7\x94\xB0 " + WordA + " <y@example.jp>")
        << QStringLiteral("山田 あ <y@example.jp>") << QString();
    // The first byte, 0x89, cannot begin a UTF-8 character, so the value has to be recognised as
    // not being UTF-8 and read as code page 932 instead.
    QTest::newRow("raw code-page-932 subject")
        << Subject(" \x89\xEF\x8B\x63\x82\xCC\x82\xA8\x92\x6D\x82\xE7\x82\xB9 \x87\x40")
        << QString() << meeting + QStringLiteral(" ①");
    // The escape byte that switches the character set is itself a control character, so decoding
    // must come before control characters are turned into spaces.
    QTest::newRow("raw ISO-2022-JP subject")
        << Subject(" \x1b$B2q5D$N$*CN$i$;\x1b(B") << QString() << meeting;
    // These characters vanish without leaving a space, unlike control characters: the one space
    // before x is the one that was sent.
    QTest::newRow("bidi override and isolates removed")
        << Subject(" invoice \xE2\x80\xAEgpj.exe\xE2\x80\xAC \xE2\x81\xA6x\xE2\x81\xA9")
        << QString() << QStringLiteral("invoice gpj.exe x");
    // The literal is split because a hex escape takes in every hex digit that follows: \xAA
    // directly before the letter a would be read as one longer number.
    QTest::newRow("bidi embeddings removed") << Subject(" \xE2\x80\xAA"
                                                        "a\xE2\x80\xAB b\xE2\x81\xA7"
                                                        "c\xE2\x81\xA8"
                                                        "d")
                                             << QString() << QStringLiteral("a bcd");
    QTest::newRow("encoded bidi override removed")
        << Subject(" =?UTF-8?B?4oCuYWJj?=") << QString() << QStringLiteral("abc");
    // A lone CR or LF inside a field is treated like the other control characters, as is U+0085,
    // sent here as two UTF-8 bytes. The literal is split so that the letters do not join the hex
    // escapes.
    QTest::newRow("control characters show as one space")
        << Subject(" a\x01"
                   "b\tc\x7F"
                   "d\xC2\x85"
                   "e\rf\ng")
        << QString() << QStringLiteral("a b c d e f g");
    // CR and LF together give a single space, and the escape character at the end leaves none,
    // since the ends are trimmed after the clean-up.
    QTest::newRow("encoded control characters and line ends")
        << Subject(" =?UTF-8?Q?a=00b=0D=0Ac=1B?=") << QString() << QStringLiteral("a b c");
    // An underscore in a Q word stands for a space, so trimming has to follow decoding: before it,
    // the spaces around x are not there yet.
    QTest::newRow("white space at both ends dropped")
        << Subject("\t =?UTF-8?Q?_x_?= \t ") << QString() << QStringLiteral("x");
    // Decoding runs once only: a result that looks like an encoded word is shown as it is and not
    // decoded again.
    QTest::newRow("decoded text that looks like an encoded word")
        << Subject(" =?UTF-8?B?PT9VVEYtOD9CPzQ0R0M/PQ==?=") << QString()
        << QStringLiteral("=?UTF-8?B?44GC?=");
}

// Each row's reply carries either a sender or a subject, so comparing both also shows that a value
// does not turn up in the other column.
void tst_MailRow::shownValues()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, sender);
    QFETCH(QString, subject);
    const MailRow row = BuildMailRow(reply, Host);
    QCOMPARE(row.Sender, sender);
    QCOMPARE(row.Subject, subject);
}

void tst_MailRow::textByColumn()
{
    // Five different letters in the order the fields are declared, so two columns swapped in Text
    // would show up in the comparison.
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
    // The ellipsis takes the room of one character: one more is still shown whole.
    QTest::newRow("one character more") << longest + u'y' << longest + u'y';
    // At MaxShownLength + 2 characters the cut begins: MaxShownLength of them stay and the
    // ellipsis follows, so no shown value is longer than MaxShownLength + 1 code units.
    QTest::newRow("two characters more") << longest + QStringLiteral("yz") << longest + ellipsis;
    QTest::newRow("1.3 million characters")
        << QString(1300000, u'あ') << QString(MaxShownLength, u'あ') + ellipsis;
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
    // The same value goes into all five fields, because CutLongValues changes the row in place and
    // must treat every column alike.
    MailRow row{value, value, value, value, value};
    CutLongValues(row);
    for (int column = 0; column < MailRow::ColumnCount; ++column)
        QCOMPARE(row.Text(column), shown);
}

// Replies built from random pieces of status lines, header names, encoded words, line ends and
// bytes: every call returns a row whose size is a plain decimal number or empty, and known
// headers in front of the random bytes come back as they were written.
void tst_MailRow::randomRepliesAlwaysGiveARow()
{
    // A fixed seed gives the same replies on every run, so a failure can be repeated. All rounds
    // draw from one generator, so reaching a given round means running those before it.
    const quint32 origin = 20240602;
    QRandomGenerator random(origin);
    const QByteArrayList pieces = {
        "+OK ",
        "+ok",
        "From:",
        "SUBJECT:",
        "date:",
        "Delivery-Date:",
        "=?ISO-2022-JP?B?",
        "=?iso-2022-jp?b?",
        "?=",
        "GyRCJCIbKEI=",
        "YQpi",
        "\r\n",
        "\r",
        "\n",
        "\r\n.\r\n",
        " ",
        "=",
        "0",
        "1234",
        "=?UTF-8?Q?",
        "=?UTF-8?B?",
        "\xE3\x81\x82",
        "\xE2\x80\xAE",
        "\"",
        "\t",
        "<",
    };
    for (int round = 0; round < 3000; ++round) {
        QByteArray reply;
        // Between 0 and 23 pieces, so the empty reply occurs as well.
        const int count = random.bounded(24);
        for (int i = 0; i < count; ++i) {
            // About one piece in four is a single byte of any value, which breaks up header names
            // and encoded words and yields invalid character sequences.
            if (random.bounded(4) == 0)
                reply += char(random.bounded(256));
            else
                reply += pieces.at(random.bounded(pieces.size()));
        }
        const MailRow row = BuildMailRow(reply, Host);
        const QString context = QStringLiteral("origin %1 round %2").arg(origin).arg(round);
        MailRow fromSource = BuildMailRow(RowSource(reply), Host);
        // As in the table test, the size is taken over from the row, so only the other fields are
        // compared.
        fromSource.Size = row.Size;
        QVERIFY2(fromSource == row, qPrintable(context + QStringLiteral(": kept source differs")));
        // The kept source may be at most two bytes longer than the reply it was made from.
        QVERIFY2(RowSource(reply).size() <= reply.size() + 2, qPrintable(context));
        // Known headers before the random bytes are read as they are, whatever follows them.
        const auto words = [&random](int count) {
            static const QByteArrayList vocabulary = {"Meeting",        "minutes", "Re:", "taro",
                                                      "<a@example.jp>", "2024",    "x-1"};
            QByteArrayList chosen;
            for (int i = 0; i < count; ++i)
                chosen << vocabulary.at(random.bounded(vocabulary.size()));
            return chosen.join(' ');
        };
        // The upper bound is exclusive: one to three words here and one to five for the subject,
        // so neither value is ever empty.
        const QByteArray sender = words(random.bounded(1, 4));
        const QByteArray subject = words(random.bounded(1, 6));
        // The X-Pad line shields the subject: if the random bytes began with a space or tab right
        // after it, they would count as a fold and become part of the subject. A later From or
        // Subject among them changes nothing, as the first of each name is used.
        const MailRow known =
            BuildMailRow("+OK 4321 octets\r\nFrom: " + sender + "\r\nSubject: " + subject +
                             "\r\nX-Pad: x\r\n" + reply,
                         Host);
        QVERIFY2(known.Size == u"4321", qPrintable(context));
        QVERIFY2(known.Sender == QString::fromLatin1(sender), qPrintable(context));
        QVERIFY2(known.Subject == QString::fromLatin1(subject), qPrintable(context));
        QVERIFY2(row.Server == Host, qPrintable(context));
        // An empty size passes here too, since all_of is true for an empty range.
        QVERIFY2(std::all_of(row.Size.cbegin(), row.Size.cend(),
                             [](QChar c) { return c >= u'0' && c <= u'9'; }),
                 qPrintable(context));
        // Leading zeros are not allowed: a size is empty, exactly 0, or starts with another digit.
        QVERIFY2(row.Size.isEmpty() || row.Size == u"0" || row.Size.front() != u'0',
                 qPrintable(context));
        // Starts at 1 because column 0 is the server name, which comes from Host and not from the
        // reply.
        for (int column = 1; column < MailRow::ColumnCount; ++column) {
            const QString& text = row.Text(column);
            // Bounds the text by its input, in UTF-16 code units against bytes. For an empty reply
            // the limit is 0, so every one of these columns must be empty.
            QVERIFY2(text.size() <= 2 * reply.size(), qPrintable(context));
            // Nothing shown can break a line, hide as a control or reorder the text.
            QVERIFY2(std::none_of(text.cbegin(), text.cend(),
                                  [](QChar c) {
                                      const char16_t u = c.unicode();
                                      // The ranges are the control characters below the space, DEL
                                      // with the C1 controls, the bidi embeddings and overrides
                                      // with their terminator, and the bidi isolates with theirs.
                                      return u < 0x20 || (u >= 0x7F && u <= 0x9F) ||
                                             (u >= 0x202A && u <= 0x202E) ||
                                             (u >= 0x2066 && u <= 0x2069);
                                  }),
                     qPrintable(context));
            // The test for empty comes first because front and back must not be called on an empty
            // string.
            QVERIFY2(text.isEmpty() || (text.front() != u' ' && text.back() != u' '),
                     qPrintable(context));
        }
    }
}

QTEST_GUILESS_MAIN(tst_MailRow)
#include "tst_mailrow.moc"
