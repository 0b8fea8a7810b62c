/*
 * Checks the code page 932 codec in both directions: whole byte arrays, bytes arriving in pieces,
 * text to bytes, and characters to numeric codes. Qt Test runs a data-driven slot once for each
 * row of the _data slot that shares its name, and the columns are fetched by name and type, so the
 * two must change together. The round trip shows that the two directions agree with each other,
 * while the known pairs tie both to fixed values. The stream tests depend on the order of their
 * calls, because the decoder carries a lead byte from one call to the next.
 */
#include "decode/Cp932Codec.h"

#include <QtTest>

class tst_Cp932Codec : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decode_data();
    void decode();
    void streamKeepsSplitCharacterWhole();
    void streamFlushesDanglingLead();
    void encode_data();
    void encode();
    void everyCharacterRoundTrips();
    void codeOfAndCharFromCode();
    void knownPairs_data();
    void knownPairs();
};

void tst_Cp932Codec::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("ascii") << QByteArray("+OK ready\r\n") << QStringLiteral("+OK ready\r\n");
    QTest::newRow("backslash and tilde stay ASCII") << QByteArray("\\~") << QStringLiteral("\\~");
    QTest::newRow("hiragana") << QByteArray("\x82\xa0\x82\xa2") << QStringLiteral("あい");
    QTest::newRow("half-width katakana") << QByteArray("\xb1\xdf") << QStringLiteral("ｱﾟ");
    QTest::newRow("NEC row 13") << QByteArray("\x87\x40") << QStringLiteral("①");
    QTest::newRow("IBM extension") << QByteArray("\xfa\x40") << QStringLiteral("ⅰ");
    // The explicit size of 3 is needed: without it the array would end at the NUL and hold just
    // "a".
    QTest::newRow("NUL stays") << QByteArray("a\0b", 3)
                               << QStringLiteral("a") + QChar(0) + QStringLiteral("b");
    // Five bytes must give five replacements, so none of these values may be taken as a lead that
    // swallows the next one.
    QTest::newRow("unassigned single bytes")
        << QByteArray("\x80\xa0\xfd\xfe\xff") << QString(5, QChar(Cp932::Replacement));
    // 0A cannot be a trail byte, so 82 is replaced alone and 0A is read again as a line feed.
    // Consuming both would lose the line end.
    QTest::newRow("lead then bad trail restarts at the trail")
        << QByteArray("\x82\x0a") << QString(QChar(Cp932::Replacement)) + QStringLiteral("\n");
    // 40 is in the trail range, so 85 40 is consumed as a pair although no character is assigned
    // to it; the result has no stray "@".
    QTest::newRow("unassigned pair is one replacement")
        << QByteArray("\x85\x40x") << QString(QChar(Cp932::Replacement)) + QStringLiteral("x");
    // A whole-array decode has no later call to wait for, so the lead is replaced at once, where
    // the stream decoder holds it until Flush.
    QTest::newRow("lead at the end")
        << QByteArray("a\x82") << QStringLiteral("a") + QChar(Cp932::Replacement);
    QTest::newRow("SUB byte is itself") << QByteArray("\x1a") << QString(QChar(0x1A));
}

void tst_Cp932Codec::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(Cp932::Decode(bytes), text);
}

void tst_Cp932Codec::streamKeepsSplitCharacterWhole()
{
    Cp932::StreamDecoder decoder;
    // The x comes out at once and 82 is held; A0 in the next call completes the pair 82 A0. Flush
    // then has nothing left to report.
    QCOMPARE(decoder.Decode("x\x82"), QStringLiteral("x"));
    QCOMPARE(decoder.Decode("\xa0y"), QStringLiteral("あy"));
    QCOMPARE(decoder.Flush(), QString());
}

void tst_Cp932Codec::streamFlushesDanglingLead()
{
    Cp932::StreamDecoder decoder;
    QCOMPARE(decoder.Decode("\x82"), QString());
    QCOMPARE(decoder.Flush(), QString(QChar(Cp932::Replacement)));
    // Reset must drop the held lead without output. If 82 survived, the "a" (61) would be taken as
    // its trail, and 82 61 is a full-width B.
    decoder.Decode("\x82");
    decoder.Reset();
    QCOMPARE(decoder.Decode("a"), QStringLiteral("a"));
}

void tst_Cp932Codec::encode_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("encodable");
    QTest::newRow("command") << QStringLiteral("TOP 1 1\r\n") << QByteArray("TOP 1 1\r\n") << true;
    QTest::newRow("kana and kanji")
        << QStringLiteral("あ漢ｱ") << QByteArray("\x82\xa0\x8a\xbf\xb1") << true;
    // Code page 932 has this character at 81E0 and again at 8790. Both decode to it, so the
    // encoder has to settle on one.
    QTest::newRow("NEC duplicate written as row 2")
        << QStringLiteral("≒") << QByteArray("\x81\xe0") << true;
    QTest::newRow("IBM extension written as IBM")
        << QStringLiteral("ⅰ") << QByteArray("\xfa\x40") << true;
    QTest::newRow("euro cannot be held") << QStringLiteral("a€b") << QByteArray("a?b") << false;
    // The emoji is two UTF-16 units, and each becomes its own question mark.
    QTest::newRow("emoji cannot be held") << QStringLiteral("😀") << QByteArray("??") << false;
}

void tst_Cp932Codec::encode()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, encodable);
    QCOMPARE(Cp932::Encode(text), bytes);
    // Encode returns bytes even when a character is lost, and "?" is also ordinary text, so
    // CanEncode is what tells the two cases apart.
    QCOMPARE(Cp932::CanEncode(text), encodable);
}

void tst_Cp932Codec::everyCharacterRoundTrips()
{
    // Every character the code page holds comes back from its own bytes.
    int held = 0;
    // The loop starts from characters because duplicate codes would not return to their own bytes.
    // The counter is wider than 16 bits, as it has to reach 0x10000 to stop.
    for (uint u = 0; u < 0x10000; ++u) {
        const QChar ch{char16_t(u)};
        if (!Cp932::CanEncode(QStringView(&ch, 1)))
            continue;
        ++held;
        QCOMPARE(Cp932::Decode(Cp932::Encode(QStringView(&ch, 1))), QString(ch));
    }
    // Without this lower bound, a CanEncode that refused everything would skip every pass and the
    // test would succeed.
    QVERIFY2(held > 7000, "the code page table looks empty");
}

void tst_Cp932Codec::codeOfAndCharFromCode()
{
    QCOMPARE(Cp932::CodeOf(u'A'), std::optional<quint16>(0x41));
    QCOMPARE(Cp932::CodeOf(u'あ'), std::optional<quint16>(0x82A0));
    QCOMPARE(Cp932::CodeOf(u'€'), std::nullopt);
    QCOMPARE(Cp932::CharFromCode(0x82A0), QChar(u'あ'));
    QCOMPARE(Cp932::CharFromCode(0xB1), QChar(u'ｱ'));
    // Three ways to name no character: a lead byte alone, an unassigned pair, and a high byte that
    // is no lead.
    QCOMPARE(Cp932::CharFromCode(0x82), QChar(Cp932::Replacement));
    QCOMPARE(Cp932::CharFromCode(0x8540), QChar(Cp932::Replacement));
    QCOMPARE(Cp932::CharFromCode(0x1234), QChar(Cp932::Replacement));
}

// Pairs from the code page's published mapping, so that a fault in our tables shows against
// something other than those tables themselves.
void tst_Cp932Codec::knownPairs_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<char16_t>("character");
    // Trail bytes go from 7E straight to 80, so 837E, 8380 and 8381 are neighbours. An index that
    // counted 7F would shift the rest of the row by one.
    QTest::newRow("8380 ム, after the gap at trail byte 7F")
        << QByteArray("\x83\x80") << char16_t(0x30E0);
    QTest::newRow("8180 ÷, after the gap at trail byte 7F")
        << QByteArray("\x81\x80") << char16_t(0x00F7);
    QTest::newRow("837E ミ, before the gap") << QByteArray("\x83\x7e") << char16_t(0x30DF);
    QTest::newRow("8381 メ") << QByteArray("\x83\x81") << char16_t(0x30E1);
    QTest::newRow("815F full-width reverse solidus") << QByteArray("\x81\x5f") << char16_t(0xFF3C);
    // Other Shift_JIS mappings give U+301C here and U+2212 for 817C, so a table built from one of
    // them fails on these rows.
    QTest::newRow("8160 full-width tilde for the wave dash")
        << QByteArray("\x81\x60") << char16_t(0xFF5E);
    QTest::newRow("8161 parallel to") << QByteArray("\x81\x61") << char16_t(0x2225);
    QTest::newRow("817C full-width hyphen-minus") << QByteArray("\x81\x7c") << char16_t(0xFF0D);
    QTest::newRow("8191 full-width cent") << QByteArray("\x81\x91") << char16_t(0xFFE0);
    QTest::newRow("8192 full-width pound") << QByteArray("\x81\x92") << char16_t(0xFFE1);
    QTest::newRow("81CA full-width not") << QByteArray("\x81\xca") << char16_t(0xFFE2);
    QTest::newRow("829F first hiragana") << QByteArray("\x82\x9f") << char16_t(0x3041);
    QTest::newRow("8340 first katakana") << QByteArray("\x83\x40") << char16_t(0x30A1);
    // Counted from 8340: 96 - 40 is 86 places, less one for 7F, and U+30A1 + 85 is U+30F6.
    QTest::newRow("8396 last katakana") << QByteArray("\x83\x96") << char16_t(0x30F6);
    QTest::newRow("83B6 Greek omega") << QByteArray("\x83\xb6") << char16_t(0x03A9);
    QTest::newRow("8440 Cyrillic A") << QByteArray("\x84\x40") << char16_t(0x0410);
    QTest::newRow("8740 NEC circled one") << QByteArray("\x87\x40") << char16_t(0x2460);
    QTest::newRow("875F NEC square millimetre") << QByteArray("\x87\x5f") << char16_t(0x3349);
    QTest::newRow("889F first level-1 kanji") << QByteArray("\x88\x9f") << char16_t(0x4E9C);
    QTest::newRow("9FFC last kanji of lead 9F") << QByteArray("\x9f\xfc") << char16_t(0x6ECC);
    // Leads jump from 9F to E0 because A1 to DF are single-byte half-width katakana.
    QTest::newRow("E040 first kanji of lead E0") << QByteArray("\xe0\x40") << char16_t(0x6F3E);
    QTest::newRow("EAA4 last JIS X 0208 kanji") << QByteArray("\xea\xa4") << char16_t(0x7199);
    QTest::newRow("00A1 first half-width katakana") << QByteArray("\xa1") << char16_t(0xFF61);
    QTest::newRow("00DF last half-width katakana") << QByteArray("\xdf") << char16_t(0xFF9F);
    QTest::newRow("005C backslash stays ASCII") << QByteArray("\x5c") << char16_t(0x005C);
    QTest::newRow("007E tilde stays ASCII") << QByteArray("\x7e") << char16_t(0x007E);
}

void tst_Cp932Codec::knownPairs()
{
    QFETCH(QByteArray, bytes);
    QFETCH(char16_t, character);
    const QChar ch(character);
    // The uchar casts keep a signed char from spreading its sign bit into the high byte: 82 and 9F
    // must combine to 0x829F.
    const quint16 code =
        bytes.size() == 1 ? uchar(bytes[0]) : quint16(uchar(bytes[0]) << 8 | uchar(bytes[1]));
    QCOMPARE(Cp932::Decode(bytes), QString(ch));
    QCOMPARE(Cp932::Encode(QStringView(&ch, 1)), bytes);
    QCOMPARE(Cp932::CodeOf(ch), std::optional<quint16>(code));
    QCOMPARE(Cp932::CharFromCode(code), ch);
}

// The class is declared in a source file, so moc's output for it has to be included after it.
QTEST_GUILESS_MAIN(tst_Cp932Codec)
#include "tst_cp932codec.moc"
