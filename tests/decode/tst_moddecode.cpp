/*
 * Checks the decoding of mail header values from the smallest step upwards: Base64 digits and
 * groups, shifts, JIS pairs, text with escape sequences, and then DecodeHeader on whole values.
 * Between the steps, bytes travel as strings with one character per byte, which is why many
 * expected values are built from codes. The tables fix exact results, including what a malformed
 * word must leave in place. The last tests use very long values and seeded random ones, and check
 * general rules such as the largest size a result may have.
 */
#include "decode/Cp932Codec.h"
#include "decode/modDecode.h"
#include "support/MessageFactory.h"

#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>

using namespace modDecode;

namespace {

const QString ToDouble = QStringLiteral("\x1b$B");
const QString ToSingle = QStringLiteral("\x1b(B");

// "あ" as an encoded word: ESC $ B, JIS 0x24 0x22, ESC ( B.
const QString WordA = QStringLiteral("=?ISO-2022-JP?B?GyRCJCIbKEI=?=");
// "い" (JIS 0x24 0x24).
const QString WordI = QStringLiteral("=?ISO-2022-JP?B?GyRCJCQbKEI=?=");

// The payload goes in as given, so a caller can build a word with an empty or odd payload.
QString Word(const char* base64)
{
    return QStringLiteral("=?ISO-2022-JP?B?%1?=").arg(QLatin1StringView(base64));
}

// Lets a row state its result as a Shift_JIS code. An unassigned code yields the replacement
// character, not an empty string.
QString Code(quint16 code) { return QString(Cp932::CharFromCode(code)); }

// Takes code values, so that NUL and bytes above 127 can be written without ending a literal early
// or depending on how the source is encoded.
QString Chars(std::initializer_list<char16_t> codes)
{
    QString text;
    for (char16_t c : codes)
        text += QChar(c);
    return text;
}

} // namespace

// Qt Test runs the slots in the order declared here, so a fault in a basic step is reported before
// the header tests that may fail because of it.
class tst_ModDecode : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void base64Value_data();
    void base64Value();
    void base64Decode_data();
    void base64Decode();
    void shifts();
    void jisPairToSjis_data();
    void jisPairToSjis();
    void jisToSjis_data();
    void jisToSjis();
    void decodeHeader_data();
    void decodeHeader();
    void everyCharset_data();
    void everyCharset();
    void manyCharsetNames();
    void longValueDecodesEveryWord();
    void longValueOfOneRepeatedWord();
    void randomValuesAlwaysDecode();
};

void tst_ModDecode::base64Value_data()
{
    QTest::addColumn<QString>("ch");
    QTest::addColumn<int>("value");
    QTest::newRow("A") << QStringLiteral("A") << 0;
    QTest::newRow("Z") << QStringLiteral("Z") << 25;
    QTest::newRow("a") << QStringLiteral("a") << 26;
    QTest::newRow("z") << QStringLiteral("z") << 51;
    QTest::newRow("0") << QStringLiteral("0") << 52;
    QTest::newRow("9") << QStringLiteral("9") << 61;
    QTest::newRow("plus") << QStringLiteral("+") << 62;
    QTest::newRow("slash") << QStringLiteral("/") << 63;
    // Padding, an empty string and foreign characters give 0, the same as "A". The value alone
    // cannot tell them apart, so whoever decodes a group has to test for "=" itself.
    QTest::newRow("equals") << QStringLiteral("=") << 0;
    QTest::newRow("empty") << QString() << 0;
    QTest::newRow("outside the alphabet") << QStringLiteral("-") << 0;
    QTest::newRow("full-width letter") << QStringLiteral("Ａ") << 0;
}

void tst_ModDecode::base64Value()
{
    QFETCH(QString, ch);
    QFETCH(int, value);
    QCOMPARE(Base64Value(ch), value);
}

void tst_ModDecode::base64Decode_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("bytes");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("full group") << QStringLiteral("QUJD") << QStringLiteral("ABC");
    QTest::newRow("one = gives two bytes") << QStringLiteral("QUI=") << QStringLiteral("AB");
    QTest::newRow("== gives one byte") << QStringLiteral("QQ==") << QStringLiteral("A");
    // "=" in third place ends the group after its first byte, even though a valid digit follows.
    QTest::newRow("= third drops the fourth too") << QStringLiteral("QU=D") << QStringLiteral("A");
    QTest::newRow("short group of three") << QStringLiteral("QUJDQUI") << QStringLiteral("ABCAB");
    QTest::newRow("short group of two") << QStringLiteral("QUJDQQ") << QStringLiteral("ABCA");
    // One digit holds just six bits, yet a byte is still made of it: 16 << 2 is 64, "@".
    QTest::newRow("short group of one") << QStringLiteral("Q") << QStringLiteral("@");
    // Padding closes its own group and not the payload; decoding goes on with the next four
    // characters.
    QTest::newRow("padding in the middle") << QStringLiteral("QQ==QUI=") << QStringLiteral("AAB");
    // '*' counts 0 but keeps its place: skipping it would decode "QJD" instead.
    QTest::newRow("outside the alphabet keeps its place")
        << QStringLiteral("Q*JD") << Chars({u'@', 0x02, u'C'});
    // The digits are 63, 62, 60 and 0, which pack to FF, EF and 00. The final zero has to stay in
    // the string as a character.
    QTest::newRow("bytes above 127") << QStringLiteral("/+8A") << Chars({0xFF, 0xEF, 0x00});
    QTest::newRow("escape sequences")
        << QStringLiteral("GyRCJCIbKEI=") << ToDouble + QStringLiteral("$\"") + ToSingle;
}

void tst_ModDecode::base64Decode()
{
    QFETCH(QString, payload);
    QFETCH(QString, bytes);
    QCOMPARE(Base64Decode(payload), bytes);
}

void tst_ModDecode::shifts()
{
    // The result is not cut down to a byte, so a lead can be moved up to make room for its trail.
    QCOMPARE(ShiftLeft(0x5F, 8), 0x5F00);
    QCOMPARE(ShiftLeft(63, 2), 252);
    QCOMPARE(ShiftLeft(7, 0), 7);
    // A negative count leaves the value as it is; the plain C++ shift operators have no defined
    // result for one.
    QCOMPARE(ShiftLeft(7, -3), 7);
    QCOMPARE(ShiftRight(63, 4), 3);
    QCOMPARE(ShiftRight(7, 0), 7);
    QCOMPARE(ShiftRight(7, -1), 7);
    // Rounds towards zero like a division by 2, where an arithmetic shift would give -4.
    QCOMPARE(ShiftRight(-7, 1), -3);
}

void tst_ModDecode::jisPairToSjis_data()
{
    QTest::addColumn<char16_t>("first");
    QTest::addColumn<char16_t>("second");
    QTest::addColumn<QString>("sjis");
    // Two JIS rows share one lead byte. For the odd row 21 the lead is (21 + 1) / 2 + 70 = 81 and
    // the trail is 21 + 1F = 40, in hexadecimal.
    QTest::newRow("first pair 21 21") << char16_t(0x21) << char16_t(0x21) << Code(0x8140);
    // An even row takes the upper half of the trails: 7E + 7E is FC. The next row, 5F, has to jump
    // over the half-width katakana to lead E0.
    QTest::newRow("end of the low leads 5E 7E") << char16_t(0x5E) << char16_t(0x7E) << Code(0x9FFC);
    QTest::newRow("start of the high leads 5F 21")
        << char16_t(0x5F) << char16_t(0x21) << Code(0xE040);
    QTest::newRow("last pair 7E 7E") << char16_t(0x7E) << char16_t(0x7E) << Code(0xEFFC);
    QTest::newRow("odd lead below the gap 21 5F")
        << char16_t(0x21) << char16_t(0x5F) << Code(0x817E);
    // From 60 on, an odd row adds 20 and not 1F, so that 5F gives 7E and 60 gives 80, leaving out
    // 7F.
    QTest::newRow("odd lead skips 7F 21 60") << char16_t(0x21) << char16_t(0x60) << Code(0x8180);
    QTest::newRow("hiragana a") << char16_t(0x24) << char16_t(0x22) << QStringLiteral("あ");
    QTest::newRow("code-page-932 row 13")
        << char16_t(0x2D) << char16_t(0x21) << QStringLiteral("①");
    // 29 21 works out as 8540, which has no character in the code page; the pair must still give
    // exactly one.
    QTest::newRow("unassigned code")
        << char16_t(0x29) << char16_t(0x21) << QString(QChar(Cp932::Replacement));
}

void tst_ModDecode::jisPairToSjis()
{
    QFETCH(char16_t, first);
    QFETCH(char16_t, second);
    QFETCH(QString, sjis);
    QCOMPARE(JisPairToSjis(QString(QChar(first)), QString(QChar(second))), sjis);
}

void tst_ModDecode::jisToSjis_data()
{
    const QString a = QStringLiteral("あ");
    QTest::addColumn<QString>("jis");
    QTest::addColumn<QString>("sjis");
    QTest::newRow("ASCII without escapes") << QStringLiteral("Hello") << QStringLiteral("Hello");
    QTest::newRow("pair between the escapes") << ToDouble + QStringLiteral("$\"") + ToSingle << a;
    QTest::newRow("ASCII after switching back")
        << ToDouble + QStringLiteral("$\"") + ToSingle + QStringLiteral("xy") << a + "xy";
    // The escape has to be looked for before a pair is read, or ESC and $ would be taken as two
    // halves and the pairs after them would shift.
    QTest::newRow("escape in double-byte mode switches again")
        << ToDouble + QStringLiteral("$\"") + ToDouble + QStringLiteral("$$") << a + "い";
    // Space and tab lie below 21 and cannot begin a pair. They are copied singly, and pairing goes
    // on in the same mode.
    QTest::newRow("space and controls copied in double-byte mode")
        << ToDouble + QStringLiteral(" $\"\t$$") << " " + a + "\tい";
    // Once 24 has begun a pair, the line feed is its second half and gets no CR: 0A + 7E is 88,
    // under lead 82.
    QTest::newRow("second character of a pair is not tested")
        << ToDouble + QStringLiteral("$\n") << Code(0x8288);
    QTest::newRow("unpaired last character dropped") << ToDouble + QStringLiteral("$\"$") << a;
    QTest::newRow("ESC ( J copied in single-byte mode")
        << QStringLiteral("\x1b(Jab") << QStringLiteral("\x1b(Jab");
    // ESC is copied as a control character, then 28 4A is read as a pair: lead 84, trail 4A + 7E =
    // C8. The mode has not changed, so the last pair is still read as one.
    QTest::newRow("ESC ( J is a pair in double-byte mode and keeps the mode")
        << ToDouble + QStringLiteral("\x1b(J$\"") << QStringLiteral("\x1b") + Code(0x84C8) + a;
    // The test for an escape needs three characters; with two left it must neither match nor read
    // past the end.
    QTest::newRow("escape cut short at the end")
        << QStringLiteral("a\x1b$") << QStringLiteral("a\x1b$");
    QTest::newRow("LF becomes CR LF") << QStringLiteral("a\nb") << QStringLiteral("a\r\nb");
    // Each LF gains a CR whatever stands before it, so an existing CR LF ends up with two.
    QTest::newRow("CR LF becomes CR CR LF")
        << QStringLiteral("a\r\nb") << QStringLiteral("a\r\r\nb");
    QTest::newRow("LF in double-byte mode")
        << ToDouble + QStringLiteral("\n$\"") << QStringLiteral("\r\n") + a;
    QTest::newRow("byte above 127 as half-width katakana")
        << Chars({u'x', 0xB1, 0xDF}) << QStringLiteral("xｱﾟ");
    // A byte above 127 stands alone even in double-byte mode. Taking it as half of a pair would
    // misread the 24 22 after it.
    QTest::newRow("byte above 127 in double-byte mode")
        << ToDouble + Chars({0xB1, u'$', u'"'}) << QStringLiteral("ｱ") + a;
    QTest::newRow("byte above 127 that names no character")
        << Chars({0x80, 0xFF}) << QString(2, QChar(Cp932::Replacement));
}

void tst_ModDecode::jisToSjis()
{
    QFETCH(QString, jis);
    QFETCH(QString, sjis);
    QCOMPARE(JisToSjis(jis), sjis);
}

void tst_ModDecode::decodeHeader_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("decoded");
    const QString unchanged = QStringLiteral(" Taro <taro@example.jp>");
    QTest::newRow("no word") << unchanged << unchanged;
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("one word") << " " + WordA << QStringLiteral(" あ");
    QTest::newRow("lower-case prefix")
        << QStringLiteral("=?iso-2022-jp?b?GyRCJCIbKEI=?=") << QStringLiteral("あ");
    QTest::newRow("mixed-case prefix")
        << QStringLiteral("=?Iso-2022-Jp?b?GyRCJCIbKEI=?=") << QStringLiteral("あ");
    // White space between adjacent words is dropped; other text between words stays.
    QTest::newRow("text before, between and after")
        << "Re: " + WordA + " " + WordI + " <a@b>" << QStringLiteral("Re: あい <a@b>");
    QTest::newRow("text between words kept")
        << WordA + " - " + WordI + " x " + WordA << QStringLiteral("あ - い x あ");
    QTest::newRow("adjacent words") << WordA + WordI << QStringLiteral("あい");
    QTest::newRow("same word twice") << WordA + " and " + WordA << QStringLiteral("あ and あ");
    QTest::newRow("ASCII word") << Word("SGVsbG8=") << QStringLiteral("Hello");
    QTest::newRow("word ends in ASCII") << Word("GyRCJCIbKEJ4eQ==") << QStringLiteral("あxy");
    // The first word ends without returning to ASCII. If its mode carried over, the bytes 48 69 of
    // "Hi" would be read as one kanji.
    QTest::newRow("mode starts over in every word")
        << Word("GyRCJCI=") + Word("SGk=") << QStringLiteral("あHi");
    QTest::newRow("row 13 character") << Word("GyRCLSEbKEI=") << QStringLiteral("①");
    QTest::newRow("decoded LF becomes CR LF") << Word("YQpi") << QStringLiteral("a\r\nb");
    QTest::newRow("Q encoding") << QStringLiteral("=?ISO-2022-JP?Q?=1B$B$\"=1B(B?=")
                                << QStringLiteral("あ");
    // The space goes although the charsets differ: what counts is that both neighbours are
    // decoded.
    QTest::newRow("UTF-8 word next to an ISO-2022-JP word")
        << "=?UTF-8?B?44GE?= " + WordA << QStringLiteral("いあ");
    QTest::newRow("empty payload removes the word") << "a" + Word("") + "b" << QStringLiteral("ab");
    // This word stays as it is, and so does the space after it, because white space is dropped
    // just between two decoded words.
    QTest::newRow("payload beginning with = stays, search goes on after its ?=")
        << "=?ISO-2022-JP?B?=GyRC?= " + WordA << QStringLiteral("=?ISO-2022-JP?B?=GyRC?= あ");
    QTest::newRow("prefix without ?= ends decoding")
        << WordA + " =?ISO-2022-JP?B?GyRCJCI " << QStringLiteral("あ =?ISO-2022-JP?B?GyRCJCI ");
    // The first word's text also stands at the end of the second word, which the search takes
    // to run up to the first ?= after its prefix; replacing the first word everywhere breaks it.
    QTest::newRow("occurrence inside a later word replaced too")
        << WordA + " =?ISO-2022-JP?B?QUJD" + WordA << QStringLiteral("あ =?ISO-2022-JP?B?QUJDあ");
    // The payload is itself the text of an encoded word. Scanning the result a second time would
    // turn it into the kana.
    QTest::newRow("decoded text not decoded again")
        << Word("PT9JU08tMjAyMi1KUD9CP0d5UkNKQ0liS0VJPT89") << WordA;
    QTest::newRow("NUL and binary kept")
        << Chars({0, 0xFFFF, u'x'}) + WordA << Chars({0, 0xFFFF, u'x'}) + "あ";
}

void tst_ModDecode::decodeHeader()
{
    QFETCH(QString, value);
    QFETCH(QString, decoded);
    QCOMPARE(DecodeHeader(value), decoded);
}

// Words in other charsets and in the Q encoding, as mail is sent today; the first rows are the
// examples of RFC 2047 section 8.
void tst_ModDecode::everyCharset_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("decoded");
    // Input is read as Latin-1, one character per byte, while the expected text comes as a QString
    // and may hold characters outside that range.
    const auto row = [](const char* name, const char* value, const QString& decoded) {
        QTest::newRow(name) << QString::fromLatin1(value) << decoded;
    };
    row("rfc: one word", "(=?ISO-8859-1?Q?a?=)", QStringLiteral("(a)"));
    row("rfc: word and text", "(=?ISO-8859-1?Q?a?= b)", QStringLiteral("(a b)"));
    row("rfc: space between words", "(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)",
        QStringLiteral("(ab)"));
    row("rfc: two spaces between words", "(=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=)",
        QStringLiteral("(ab)"));
    row("rfc: folding between words", "(=?ISO-8859-1?Q?a?=\r\n    =?ISO-8859-1?Q?b?=)",
        QStringLiteral("(ab)"));
    row("rfc: underscore is a space", "(=?ISO-8859-1?Q?a_b?=)", QStringLiteral("(a b)"));
    // As the space between the words is dropped, one that should be seen has to be encoded inside
    // a word, here as an underscore.
    row("rfc: space inside the second word", "(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)",
        QStringLiteral("(a b)"));
    row("rfc: US-ASCII name", "=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>",
        QStringLiteral("Keith Moore <moore@cs.utk.edu>"));
    row("rfc: Latin-1 name", "=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?= <keld@dkuug.dk>",
        QStringLiteral("Keld Jørn Simonsen <keld@dkuug.dk>"));
    row("rfc: word then text", "=?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>",
        QStringLiteral("André Pirard <PIRARD@vm1.ulg.ac.be>"));
    row("rfc: B words in two charsets",
        "=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?=\r\n "
        "=?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=",
        QStringLiteral("If you can read this you understand the example."));
    // Characters keep the order of their bytes: ED, E5 and EC give 05DD, 05D5 and 05DC, with no
    // reordering for display.
    row("rfc: Hebrew in a comment",
        "Nathaniel Borenstein <nsb@thumper.bellcore.com> (=?iso-8859-8?b?7eXs+SDv4SDp7Oj08A==?=)",
        QStringLiteral("Nathaniel Borenstein <nsb@thumper.bellcore.com> (") +
            Chars({0x5DD, 0x5D5, 0x5DC, 0x5E9, u' ', 0x5DF, 0x5D1, u' ', 0x5D9, 0x5DC, 0x5D8, 0x5E4,
                   0x5E0}) +
            u')');

    row("Japanese in three ISO-2022-JP words",
        "=?ISO-2022-JP?B?GyRCMnE1RCROGyhC?= =?ISO-2022-JP?B?GyRCJCpDTiRpGyhC?=\r\n "
        "=?ISO-2022-JP?B?GyRCJDsbKEI=?=",
        QStringLiteral("会議のお知らせ"));
    row("Japanese in three UTF-8 B words",
        "=?UTF-8?B?5Lya6K2w44Gu?=\r\n =?UTF-8?B?44GK55+l44KJ?=\r\n =?UTF-8?B?44Gb?=",
        QStringLiteral("会議のお知らせ"));
    row("Japanese in three Shift_JIS Q words",
        "=?Shift_JIS?Q?=89=EF=8Bc=82=CC?= =?Shift_JIS?Q?=82=A8=92m=82=E7?= =?Shift_JIS?Q?=82=B9?=",
        QStringLiteral("会議のお知らせ"));
    // The payloads are E3 81 and 82, which mean something only when joined. Bytes of neighbouring
    // words in one charset must therefore be collected before they are converted.
    row("UTF-8 character split across two words",
        "=?UTF-8?B?44E=?= =?UTF-8?B?gg==?=", QStringLiteral("あ"));
    // The word in between ends the run, so E3 81 and 82 are converted separately and neither
    // becomes the kana.
    row("split character and another charset between",
        "=?UTF-8?B?44E=?= =?ISO-8859-1?Q?x?= =?UTF-8?B?gg==?=",
        QString::fromUtf8("\xE3\x81") + u'x' + QString::fromUtf8("\x82"));
    row("language after the charset", "=?UTF-8*ja?B?44GC?=", QStringLiteral("あ"));
    row("language in an ISO-2022-JP word",
        "=?ISO-2022-JP*ja-JP?B?GyRCJCIbKEI=?=", QStringLiteral("あ"));
    row("names and encodings in any case",
        "=?utf-8?b?44GC?= =?sHiFt_jIs?q?=82=A2?=", QStringLiteral("あい"));
    row("EUC-JP", "=?EUC-JP?B?pKI=?=", QStringLiteral("あ"));
    row("GB18030", "=?GB18030?Q?=D6=D0?=", QStringLiteral("中"));
    row("Big5", "=?Big5?Q?=A4=A4?=", QStringLiteral("中"));
    row("EUC-KR", "=?EUC-KR?Q?=B0=A1?=", QStringLiteral("가"));
    row("windows-1252", "=?windows-1252?Q?=80?=", QStringLiteral("€"));
    row("ISO-8859-15", "=?ISO-8859-15?Q?=A4?=", QStringLiteral("€"));
    row("KOI8-R", "=?KOI8-R?Q?=F6?=", QStringLiteral("Ж"));
    // Row 13 is an addition of code page 932, so the name Shift_JIS has to be read as that code
    // page.
    row("code-page-932 row 13 through Shift_JIS", "=?Shift_JIS?Q?=87=40?=", QStringLiteral("①"));
    row("bytes the charset cannot read",
        "=?UTF-8?B?/w==?= =?EUC-KR?Q?=FF?=", QStringLiteral("\uFFFD\uFFFD"));
    row("Q escapes in lower-case hex",
        "=?ISO-8859-1?Q?Andr=e9_=c3=a9?=", QStringLiteral("Andr\u00E9 \u00C3\u00A9"));
    row("8-bit bytes in a US-ASCII word", "=?US-ASCII?Q?a=E9?=", QStringLiteral("a\uFFFD"));
    row("padding left out", "=?UTF-8?B?YQ?=", QStringLiteral("a"));
    // Decoded text never holds half a surrogate pair: strict JSON readers refuse it.
    row("UTF-16 pair", "=?UTF-16BE?B?2D3eAA==?=", QStringLiteral("\U0001F600"));
    // The payloads are D8 3D and DE 00, the two halves of U+1F600. They may join because nothing
    // but white space separates the words.
    row("UTF-16 pair split across two words",
        "=?UTF-16BE?B?2D0=?= =?UTF-16BE?B?3gA=?=", QStringLiteral("\U0001F600"));
    row("UTF-16 high surrogate alone", "=?UTF-16BE?B?2D0AQQ==?=", QStringLiteral("\uFFFDA"));
    row("UTF-16 low surrogate alone", "=?UTF-16BE?B?3gAAQQ==?=", QStringLiteral("\uFFFDA"));
    row("UTF-16 high surrogate at the end", "=?UTF-16BE?B?AEHYPQ==?= x",
        QStringLiteral("A\uFFFD x"));
    // With text between them the halves cannot meet, so each is replaced on its own.
    row("UTF-16 halves with other text between",
        "=?UTF-16BE?B?2D0=?=x=?UTF-16BE?B?3gA=?=", QStringLiteral("\uFFFDx\uFFFD"));
    row("UTF-32 surrogate code point", "=?UTF-32BE?B?AADYPQ==?=", QStringLiteral("\uFFFD"));

    // What stays as it stands.
    row("unknown charset",
        "=?X-UNKNOWN?B?44GC?= =?UTF-8?B?44GC?=", QStringLiteral("=?X-UNKNOWN?B?44GC?= あ"));
    // DecodeHeader is stricter than Base64Decode, which counts a foreign character as 0: here the
    // whole word stays as written.
    row("bad Base64 character", "=?UTF-8?B?44G*?=", QStringLiteral("=?UTF-8?B?44G*?="));
    // Four digits make a full group and the fifth carries just six bits, too few for a byte.
    // Padding left out, as in "YQ", is accepted.
    row("bad Base64 length", "=?UTF-8?B?44GCx?=", QStringLiteral("=?UTF-8?B?44GCx?="));
    row("bad Base64 padding", "=?UTF-8?B?44GC=?=", QStringLiteral("=?UTF-8?B?44GC=?="));
    row("bad Base64 in an ISO-2022-JP word",
        "=?ISO-2022-JP?B?GyRC.CIbKEI=?=", QStringLiteral("=?ISO-2022-JP?B?GyRC.CIbKEI=?="));
    row("bad Q escape", "=?UTF-8?Q?a=ZZ?=", QStringLiteral("=?UTF-8?Q?a=ZZ?="));
    row("unknown encoding", "=?UTF-8?X?44GC?=", QStringLiteral("=?UTF-8?X?44GC?="));
    row("white space inside a word", "=?UTF-8?B?44 GC?=", QStringLiteral("=?UTF-8?B?44 GC?="));
    row("empty charset", "=??B?44GC?=", QStringLiteral("=??B?44GC?="));
    // Both spaces survive, since each has a word on one side that was not decoded.
    row("white space next to a word that stays",
        "=?UTF-8?B?44GC?= =?X-UNKNOWN?Q?a?= =?UTF-8?B?44GC?=",
        QStringLiteral("あ =?X-UNKNOWN?Q?a?= あ"));
    row("decoded text that looks like an encoded word",
        "=?UTF-8?Q?=3D=3FUTF-8=3FB=3F44GC=3F=3D?=", QStringLiteral("=?UTF-8?B?44GC?="));

    // ISO-2022-JP written straight into the value, without encoded words.
    row("raw ISO-2022-JP", "Re: \x1b$B$\"$$\x1b(B!", QStringLiteral("Re: あい!"));
    // Raw text also accepts the older escapes ESC $ @ and ESC ( J, the second of which JisToSjis
    // copies as plain characters.
    row("raw ISO-2022-JP of the older standards", "\x1b$@$\"\x1b(Jx", QStringLiteral("あx"));
    // The CR LF stays as it is here, unlike in JisToSjis, which would add a second CR.
    row("raw ISO-2022-JP keeps its CR LF", "a\r\n\x1b$B$\"\x1b(B", QStringLiteral("a\r\nあ"));
    row("raw ISO-2022-JP next to a word",
        "\x1b$B$\"\x1b(B =?UTF-8?B?44GE?=", QStringLiteral("あ い"));
}

void tst_ModDecode::everyCharset()
{
    QFETCH(QString, value);
    QFETCH(QString, decoded);
    QCOMPARE(DecodeHeader(value), decoded);
}

// A server may name any number of charsets; the converters kept for them are bounded, and a word
// waiting to be decoded with the words after it keeps its converter while others come and go.
void tst_ModDecode::manyCharsetNames()
{
    QString value = QStringLiteral("=?KOI8-R?Q?=F6?=");
    QString expected = QStringLiteral("Ж");
    // Each pass uses a new charset name, so 300 of them go by after the first word. The pieces
    // stay in the result unchanged, with the space in front of each.
    for (int i = 0; i < 300; ++i) {
        const QString unknown = QStringLiteral(" =?x-unknown-%1?Q?a?=").arg(i);
        value += unknown;
        expected += unknown;
    }
    QCOMPARE(DecodeHeader(value), expected);
    // The same charset in two spellings: F6 is decoded in both words and the space between them is
    // dropped.
    QCOMPARE(DecodeHeader(QStringLiteral("=?KOI8-R?Q?=F6?= =?koi8-r?Q?=F6?=")),
             QStringLiteral("ЖЖ"));
}

// Far more distinct words than any header line holds, mixed with what must stay: every word is
// still decoded and everything else kept in place.
void tst_ModDecode::longValueDecodesEveryWord()
{
    const int count = 20000;
    QString value;
    QString expected;
    for (int i = 0; i < count; ++i) {
        // The number makes each word different, so a result remembered for one word cannot serve
        // for the next.
        const QByteArray text = "w" + QByteArray::number(i);
        const QString word = Word(text.toBase64().constData());
        // Neither word can be decoded: one names an unknown charset, the other has "=" as its
        // payload. The spaces around them therefore stay too.
        const QString kept = QStringLiteral(" =?X-UNKNOWN?B?eA==?= =?ISO-2022-JP?B?=?= ");
        value += word + kept;
        expected += QString::fromLatin1(text) + kept;
    }
    // The last prefix has no closing "?=", so the text from there on must come back as it is,
    // after the word before it has been decoded.
    value += WordA + QStringLiteral(" tail =?iso-2022-jp?b?GyRC");
    expected += QStringLiteral("あ tail =?iso-2022-jp?b?GyRC");
    QCOMPARE(DecodeHeader(value), expected);
}

void tst_ModDecode::longValueOfOneRepeatedWord()
{
    const int count = 100000;
    QString value;
    QString expected;
    for (int i = 0; i < count; ++i) {
        value += WordA + u' ';
        expected += QStringLiteral("あ");
    }
    // The spaces between the words vanish, but the last one has no word after it and stays. Two
    // passes, for example, would give two kana and one space.
    expected += u' ';
    QCOMPARE(DecodeHeader(value), expected);
}

// Values built from random pieces of words and bytes: every call returns, a result never grows
// beyond what decoding can make of its value, a value without anything to decode comes back
// unchanged, and a word made from known text decodes to that text.
void tst_ModDecode::randomValuesAlwaysDecode()
{
    // A fixed seed makes each run draw the same values. The rounds share one generator, so
    // replaying a late round means running those before it, and an added draw changes what
    // follows.
    const quint32 origin = 20240601;
    QRandomGenerator random(origin);
    const QString prefix = QStringLiteral("=?ISO-2022-JP?B?");
    // ÷ and ム have trail byte 80, just past the gap at 7F, and ミ and メ stand on either side of it.
    // Each character is one UTF-16 unit, so picking by index cannot split one.
    const QString knownCharacters = QStringLiteral("あいうアイウ会議件名山田太郎÷ムミメabcXYZ09-:");
    const auto randomCase = [&random](QString text) {
        for (QChar& c : text)
            if (random.bounded(2))
                c = c.toLower();
        return text;
    };
    // The length counts pieces, not bytes, as an escape adds three at once. The default branch,
    // two draws in six, gives 21 to 7E, the values that can form pairs.
    const auto randomBytes = [&random](int length) {
        QByteArray bytes;
        for (int i = 0; i < length; ++i) {
            switch (random.bounded(6)) {
            case 0: bytes += "\x1b$B"; break;
            case 1: bytes += "\x1b(B"; break;
            case 2: bytes += '\n'; break;
            case 3: bytes += char(random.bounded(256)); break;
            default: bytes += char(0x21 + random.bounded(0x5E)); break;
            }
        }
        return bytes;
    };

    for (int round = 0; round < 3000; ++round) {
        QString value;
        const int pieces = random.bounded(12);
        for (int i = 0; i < pieces; ++i) {
            switch (random.bounded(10)) {
            case 0: value += randomCase(prefix); break;
            case 1: value += QStringLiteral("?="); break;
            case 2: value += u'='; break;
            case 3: value += QStringLiteral("\r\n"); break;
            // Draws from the full 16-bit range, so NUL and lone surrogates can turn up in a value.
            case 4: value += QChar(char16_t(random.bounded(0x10000))); break;
            case 5: value += QString::fromLatin1(randomBytes(random.bounded(8))); break;
            case 6: value += QString::fromLatin1(randomBytes(random.bounded(12)).toBase64()); break;
            default:
                // Reached for three of the ten draws. The closing "?=" is left off about one time
                // in four, so unfinished words come up as well.
                value += randomCase(prefix) +
                         QString::fromLatin1(randomBytes(random.bounded(12)).toBase64()) +
                         (random.bounded(4) ? QStringLiteral("?=") : QString());
                break;
            }
        }
        const QString decoded = DecodeHeader(value);
        const QString context = QStringLiteral("origin %1 round %2").arg(origin).arg(round);
        // The growth allowed for is LF becoming CR LF, one character turning into two. An empty
        // value, which zero pieces give, must yield an empty result.
        QVERIFY2(decoded.size() <= 2 * value.size(), qPrintable(context));
        // What holds neither an encoded word's start nor the escape of raw ISO-2022-JP text is
        // plain text, and comes back as it went in.
        if (!value.contains(QStringLiteral("=?")) && !value.contains(QChar(0x1B)))
            QVERIFY2(decoded == value, qPrintable(context));
        // A word made from known text gives that text back.
        QString known;
        // The upper bound is exclusive, so the text has 1 to 11 characters. The length is drawn
        // once, before the loop starts.
        for (int i = 0, length = random.bounded(1, 12); i < length; ++i)
            known += knownCharacters.at(random.bounded(knownCharacters.size()));
        QVERIFY2(DecodeHeader(QString::fromLatin1(MessageFactory::EncodedWord(known))) == known,
                 qPrintable(context + u' ' + known));

        // The value is mostly not Base64 at all. Whatever it holds, the result must stay within
        // byte values, which is the form JisToSjis is given next.
        const QString bytes = Base64Decode(value);
        QVERIFY(
            std::all_of(bytes.cbegin(), bytes.cend(), [](QChar c) { return c.unicode() < 256; }));
        QVERIFY(JisToSjis(bytes).size() <= 2 * bytes.size());
        // left and mid may return empty strings or characters that are no JIS bytes; the answer
        // must still be one character long.
        QCOMPARE(JisPairToSjis(value.left(1), value.mid(1, 1)).size(), 1);
    }
}

QTEST_GUILESS_MAIN(tst_ModDecode)
#include "tst_moddecode.moc"
