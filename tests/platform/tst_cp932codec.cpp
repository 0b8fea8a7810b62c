/*
 * Checks the conversion between CP932 bytes and UTF-16 text in both directions. Tables of rows
 * cover whole-buffer decoding and encoding, two tests feed a stream decoder in pieces, and a sweep
 * over the 16-bit code units proves that what can be encoded comes back unchanged. Bytes that
 * stand for no character decode to Cp932::Replacement, while characters that have no bytes encode
 * to a question mark.
 */
#include "platform/Cp932Codec.h"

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
    // The length is given because a QByteArray made from a bare literal would stop at the NUL.
    QTest::newRow("NUL stays") << QByteArray("a\0b", 3)
                               << QStringLiteral("a") + QChar(0) + QStringLiteral("b");
    // Five bad bytes give five replacements; they are not merged into one.
    QTest::newRow("unassigned single bytes")
        << QByteArray("\x80\xa0\xfd\xfe\xff") << QString(5, QChar(Cp932::Replacement));
    // 0x0A cannot be a trail byte, so the lead alone is replaced and the line feed is decoded
    // afresh; swallowing it would join two lines.
    QTest::newRow("lead then bad trail restarts at the trail")
        << QByteArray("\x82\x0a") << QString(QChar(Cp932::Replacement)) + QStringLiteral("\n");
    // 0x40 is a valid trail, so here both bytes are used up and decoding goes on at the x.
    QTest::newRow("unassigned pair is one replacement")
        << QByteArray("\x85\x40x") << QString(QChar(Cp932::Replacement)) + QStringLiteral("x");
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
    // The lead byte 0x82 is held back, not replaced, and pairs with the 0xA0 that opens the next
    // piece.
    QCOMPARE(decoder.Decode("x\x82"), QStringLiteral("x"));
    QCOMPARE(decoder.Decode("\xa0y"), QStringLiteral("あy"));
    QCOMPARE(decoder.Flush(), QString());
}

void tst_Cp932Codec::streamFlushesDanglingLead()
{
    Cp932::StreamDecoder decoder;
    QCOMPARE(decoder.Decode("\x82"), QString());
    QCOMPARE(decoder.Flush(), QString(QChar(Cp932::Replacement)));
    decoder.Decode("\x82");
    // Reset() forgets the held lead, so the next piece gives a plain "a" with no replacement in
    // front.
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
    QTest::newRow("NEC duplicate written as row 2")
        << QStringLiteral("≒") << QByteArray("\x81\xe0") << true;
    QTest::newRow("IBM extension written as IBM")
        << QStringLiteral("ⅰ") << QByteArray("\xfa\x40") << true;
    QTest::newRow("euro cannot be held") << QStringLiteral("a€b") << QByteArray("a?b") << false;
    // The emoji is a surrogate pair in UTF-16, and each half becomes its own question mark.
    QTest::newRow("emoji cannot be held") << QStringLiteral("😀") << QByteArray("??") << false;
}

void tst_Cp932Codec::encode()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, encodable);
    QCOMPARE(Cp932::Encode(text), bytes);
    QCOMPARE(Cp932::CanEncode(text), encodable);
}

void tst_Cp932Codec::everyCharacterRoundTrips()
{
    // Every character the code page holds comes back from its own bytes.
    int held = 0;
    // Lone surrogates are in this range as well; CanEncode() has to turn them down like other
    // characters the code page lacks.
    for (uint u = 0; u < 0x10000; ++u) {
        const QChar ch{char16_t(u)};
        if (!Cp932::CanEncode(QStringView(&ch, 1)))
            continue;
        ++held;
        QCOMPARE(Cp932::Decode(Cp932::Encode(QStringView(&ch, 1))), QString(ch));
    }
    // Without this count an empty table would skip every code unit and the test would pass.
    QVERIFY2(held > 7000, "the code page table looks empty");
}

void tst_Cp932Codec::codeOfAndCharFromCode()
{
    // A code is the byte itself for a single-byte character and lead times 256 plus trail for a
    // pair: 0x82 0xA0 gives 0x82A0.
    QCOMPARE(Cp932::CodeOf(u'A'), std::optional<quint16>(0x41));
    QCOMPARE(Cp932::CodeOf(u'あ'), std::optional<quint16>(0x82A0));
    QCOMPARE(Cp932::CodeOf(u'€'), std::nullopt);
    QCOMPARE(Cp932::CharFromCode(0x82A0), QChar(u'あ'));
    QCOMPARE(Cp932::CharFromCode(0xB1), QChar(u'ｱ'));
    // Three ways to be no character: a lead without its trail, an unassigned pair, and a pair
    // whose first byte 0x12 is no lead.
    QCOMPARE(Cp932::CharFromCode(0x82), QChar(Cp932::Replacement));
    QCOMPARE(Cp932::CharFromCode(0x8540), QChar(Cp932::Replacement));
    QCOMPARE(Cp932::CharFromCode(0x1234), QChar(Cp932::Replacement));
}

QTEST_GUILESS_MAIN(tst_Cp932Codec)
#include "tst_cp932codec.moc"
