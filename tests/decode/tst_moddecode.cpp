#include "decode/modDecode.h"
#include "platform/Cp932Codec.h"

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

QString Word(const char* base64)
{
    return QStringLiteral("=?ISO-2022-JP?B?%1?=").arg(QLatin1StringView(base64));
}

QString Code(quint16 code) { return QString(Cp932::CharFromCode(code)); }

QString Chars(std::initializer_list<char16_t> codes)
{
    QString text;
    for (char16_t c : codes)
        text += QChar(c);
    return text;
}

} // namespace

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
    QTest::newRow("= third drops the fourth too") << QStringLiteral("QU=D") << QStringLiteral("A");
    QTest::newRow("short group of three") << QStringLiteral("QUJDQUI") << QStringLiteral("ABCAB");
    QTest::newRow("short group of two") << QStringLiteral("QUJDQQ") << QStringLiteral("ABCA");
    QTest::newRow("short group of one") << QStringLiteral("Q") << QStringLiteral("@");
    QTest::newRow("padding in the middle") << QStringLiteral("QQ==QUI=") << QStringLiteral("AAB");
    // '*' counts 0 but keeps its place: skipping it would decode "QJD" instead.
    QTest::newRow("outside the alphabet keeps its place")
        << QStringLiteral("Q*JD") << Chars({u'@', 0x02, u'C'});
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
    QCOMPARE(ShiftLeft(0x5F, 8), 0x5F00);
    QCOMPARE(ShiftLeft(63, 2), 252);
    QCOMPARE(ShiftLeft(7, 0), 7);
    QCOMPARE(ShiftLeft(7, -3), 7);
    QCOMPARE(ShiftRight(63, 4), 3);
    QCOMPARE(ShiftRight(7, 0), 7);
    QCOMPARE(ShiftRight(7, -1), 7);
    QCOMPARE(ShiftRight(-7, 1), -3);
}

void tst_ModDecode::jisPairToSjis_data()
{
    QTest::addColumn<char16_t>("first");
    QTest::addColumn<char16_t>("second");
    QTest::addColumn<QString>("sjis");
    QTest::newRow("first pair 21 21") << char16_t(0x21) << char16_t(0x21) << Code(0x8140);
    QTest::newRow("end of the low leads 5E 7E") << char16_t(0x5E) << char16_t(0x7E) << Code(0x9FFC);
    QTest::newRow("start of the high leads 5F 21")
        << char16_t(0x5F) << char16_t(0x21) << Code(0xE040);
    QTest::newRow("last pair 7E 7E") << char16_t(0x7E) << char16_t(0x7E) << Code(0xEFFC);
    QTest::newRow("odd lead below the gap 21 5F")
        << char16_t(0x21) << char16_t(0x5F) << Code(0x817E);
    QTest::newRow("odd lead skips 7F 21 60") << char16_t(0x21) << char16_t(0x60) << Code(0x8180);
    QTest::newRow("hiragana a") << char16_t(0x24) << char16_t(0x22) << QStringLiteral("あ");
    QTest::newRow("code-page-932 row 13")
        << char16_t(0x2D) << char16_t(0x21) << QStringLiteral("①");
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
    QTest::newRow("escape in double-byte mode switches again")
        << ToDouble + QStringLiteral("$\"") + ToDouble + QStringLiteral("$$") << a + "い";
    QTest::newRow("space and controls copied in double-byte mode")
        << ToDouble + QStringLiteral(" $\"\t$$") << " " + a + "\tい";
    QTest::newRow("second character of a pair is not tested")
        << ToDouble + QStringLiteral("$\n") << Code(0x8288);
    QTest::newRow("unpaired last character dropped") << ToDouble + QStringLiteral("$\"$") << a;
    QTest::newRow("ESC ( J copied in single-byte mode")
        << QStringLiteral("\x1b(Jab") << QStringLiteral("\x1b(Jab");
    QTest::newRow("ESC ( J is a pair in double-byte mode and keeps the mode")
        << ToDouble + QStringLiteral("\x1b(J$\"") << QStringLiteral("\x1b") + Code(0x84C8) + a;
    QTest::newRow("escape cut short at the end")
        << QStringLiteral("a\x1b$") << QStringLiteral("a\x1b$");
    QTest::newRow("LF becomes CR LF") << QStringLiteral("a\nb") << QStringLiteral("a\r\nb");
    QTest::newRow("CR LF becomes CR CR LF")
        << QStringLiteral("a\r\nb") << QStringLiteral("a\r\r\nb");
    QTest::newRow("LF in double-byte mode")
        << ToDouble + QStringLiteral("\n$\"") << QStringLiteral("\r\n") + a;
    QTest::newRow("byte above 127 as half-width katakana")
        << Chars({u'x', 0xB1, 0xDF}) << QStringLiteral("xｱﾟ");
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
    QTest::newRow("text before, between and after")
        << "Re: " + WordA + " " + WordI + " <a@b>" << QStringLiteral("Re: あ い <a@b>");
    QTest::newRow("adjacent words") << WordA + WordI << QStringLiteral("あい");
    QTest::newRow("same word twice") << WordA + " and " + WordA << QStringLiteral("あ and あ");
    QTest::newRow("ASCII word") << Word("SGVsbG8=") << QStringLiteral("Hello");
    QTest::newRow("word ends in ASCII") << Word("GyRCJCIbKEJ4eQ==") << QStringLiteral("あxy");
    QTest::newRow("mode starts over in every word")
        << Word("GyRCJCI=") + Word("SGk=") << QStringLiteral("あHi");
    QTest::newRow("row 13 character") << Word("GyRCLSEbKEI=") << QStringLiteral("①");
    QTest::newRow("decoded LF becomes CR LF") << Word("YQpi") << QStringLiteral("a\r\nb");
    QTest::newRow("Q encoding unchanged, search goes on")
        << "=?ISO-2022-JP?Q?=1B$B?= " + WordA << QStringLiteral("=?ISO-2022-JP?Q?=1B$B?= あ");
    QTest::newRow("other charset unchanged")
        << "=?UTF-8?B?44GC?= " + WordA << QStringLiteral("=?UTF-8?B?44GC?= あ");
    QTest::newRow("empty payload removes the word") << "a" + Word("") + "b" << QStringLiteral("ab");
    QTest::newRow("payload beginning with = stays, search goes on after its ?=")
        << "=?ISO-2022-JP?B?=GyRC?= " + WordA << QStringLiteral("=?ISO-2022-JP?B?=GyRC?= あ");
    QTest::newRow("prefix without ?= ends decoding")
        << WordA + " =?ISO-2022-JP?B?GyRCJCI " << QStringLiteral("あ =?ISO-2022-JP?B?GyRCJCI ");
    // The first word's text also stands at the end of the second word, which the search takes
    // to run up to the first ?= after its prefix; replacing the first word everywhere breaks it.
    QTest::newRow("occurrence inside a later word replaced too")
        << WordA + " =?ISO-2022-JP?B?QUJD" + WordA << QStringLiteral("あ =?ISO-2022-JP?B?QUJDあ");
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

// Far more distinct words than any header line holds, mixed with what must stay: every word is
// still decoded and everything else kept in place.
void tst_ModDecode::longValueDecodesEveryWord()
{
    const int count = 20000;
    QString value;
    QString expected;
    for (int i = 0; i < count; ++i) {
        const QByteArray text = "w" + QByteArray::number(i);
        const QString word = Word(text.toBase64().constData());
        const QString kept = QStringLiteral(" =?UTF-8?B?eA==?= =?ISO-2022-JP?B?=?= ");
        value += word + kept;
        expected += QString::fromLatin1(text) + kept;
    }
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
        expected += QStringLiteral("あ ");
    }
    QCOMPARE(DecodeHeader(value), expected);
}

// Values built from random pieces of words and bytes: every call returns, and a result never
// grows beyond what decoding can make of its value.
void tst_ModDecode::randomValuesAlwaysDecode()
{
    const quint32 origin = 20240601;
    QRandomGenerator random(origin);
    const QString prefix = QStringLiteral("=?ISO-2022-JP?B?");
    const auto randomCase = [&random](QString text) {
        for (QChar& c : text)
            if (random.bounded(2))
                c = c.toLower();
        return text;
    };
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
            case 4: value += QChar(char16_t(random.bounded(0x10000))); break;
            case 5: value += QString::fromLatin1(randomBytes(random.bounded(8))); break;
            case 6: value += QString::fromLatin1(randomBytes(random.bounded(12)).toBase64()); break;
            default:
                value += randomCase(prefix) +
                         QString::fromLatin1(randomBytes(random.bounded(12)).toBase64()) +
                         (random.bounded(4) ? QStringLiteral("?=") : QString());
                break;
            }
        }
        const QString decoded = DecodeHeader(value);
        QVERIFY2(decoded.size() <= 2 * value.size(),
                 qPrintable(QStringLiteral("origin %1 round %2").arg(origin).arg(round)));

        const QString bytes = Base64Decode(value);
        QVERIFY(
            std::all_of(bytes.cbegin(), bytes.cend(), [](QChar c) { return c.unicode() < 256; }));
        QVERIFY(JisToSjis(bytes).size() <= 2 * bytes.size());
        QCOMPARE(JisPairToSjis(value.left(1), value.mid(1, 1)).size(), 1);
    }
}

QTEST_GUILESS_MAIN(tst_ModDecode)
#include "tst_moddecode.moc"
