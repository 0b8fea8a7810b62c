#include "decode/ShortText.h"

#include <QtTest>

// The one text shortening of the program: at most N UTF-16 units, the ellipsis included, cut
// between two characters as the user sees them.
class tst_ShortText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void shortText_data();
    void shortText();
    void neverSplitsASurrogatePair();
    void aLongValueIsReadOnlyNearTheCut();
};

void tst_ShortText::shortText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maxUnits");
    QTest::addColumn<QString>("shown");

    const QString e(QChar(0x2026));
    QTest::newRow("empty") << QString() << 5 << QString();
    QTest::newRow("shorter") << QStringLiteral("abc") << 5 << QStringLiteral("abc");
    QTest::newRow("exactly N") << QStringLiteral("abcde") << 5 << QStringLiteral("abcde");
    QTest::newRow("N + 1") << QStringLiteral("abcdef") << 5 << QStringLiteral("abcd") + e;
    QTest::newRow("much longer") << QString(1000, u'長') << 10 << QString(9, u'長') + e;
    // U+1F600 takes two units; the cut would fall between them.
    QTest::newRow("an emoji at the cut")
        << QStringLiteral("abc\U0001F600xyz") << 5 << QStringLiteral("abc") + e;
    QTest::newRow("an emoji just before the cut")
        << QStringLiteral("ab\U0001F600xyz") << 5 << QStringLiteral("ab\U0001F600") + e;
    QTest::newRow("an emoji of exactly N")
        << QStringLiteral("abc\U0001F600") << 5 << QStringLiteral("abc\U0001F600");
    // "e" and U+0301 are one é: it is not left without its accent.
    QTest::newRow("a combining mark at the cut")
        << QStringLiteral("abce\u0301fg") << 5 << QStringLiteral("abc") + e;
    QTest::newRow("a combining mark just before the cut")
        << QStringLiteral("abe\u0301fgh") << 5 << QStringLiteral("abe\u0301") + e;
    // A family emoji joined by zero-width joiners is one character on the screen.
    QTest::newRow("a joined emoji sequence at the cut")
        << QStringLiteral("a\U0001F468\u200D\U0001F469\u200D\U0001F467b") << 6
        << QStringLiteral("a") + e;
    QTest::newRow("a flag at the cut")
        << QStringLiteral("ab\U0001F1EF\U0001F1F5c") << 5 << QStringLiteral("ab") + e;
    // One character longer than the room is cut between code points, never in a pair.
    QTest::newRow("a letter under many marks")
        << QStringLiteral("a") + QString(20, QChar(0x0301)) << 5
        << QStringLiteral("a") + QString(3, QChar(0x0301)) + e;
    QTest::newRow("only the ellipsis fits") << QStringLiteral("abc") << 1 << e;
    QTest::newRow("a pair where only one unit is left")
        << QStringLiteral("\U0001F600\U0001F600") << 2 << e;
    QTest::newRow("no room") << QStringLiteral("abc") << 0 << QString();
}

void tst_ShortText::shortText()
{
    QFETCH(QString, text);
    QFETCH(int, maxUnits);
    QFETCH(QString, shown);
    const QString result = ShortText(text, maxUnits);
    QCOMPARE(result, shown);
    QVERIFY(result.size() <= qMax(0, maxUnits));
}

// Whatever the length and wherever the pairs fall, the result is well-formed UTF-16.
void tst_ShortText::neverSplitsASurrogatePair()
{
    const QStringList characters{QStringLiteral("\U0001F600"), QStringLiteral("x"),
                                 QStringLiteral("\U0001F4E7"), QStringLiteral("\u3042"),
                                 QStringLiteral("\U00020BB7"), QStringLiteral("e\u0301")};
    QString text;
    for (int i = 0; i < 60; ++i)
        text += characters[(i * 7 + i / 3) % characters.size()];
    for (qsizetype n = 1; n <= text.size() + 1; ++n) {
        const QString result = ShortText(text, n);
        QVERIFY(result.size() <= n);
        for (qsizetype i = 0; i < result.size(); ++i) {
            if (result.at(i).isHighSurrogate())
                QVERIFY2(i + 1 < result.size() && result.at(i + 1).isLowSurrogate(),
                         qPrintable(QString::number(n)));
            if (result.at(i).isLowSurrogate())
                QVERIFY2(i > 0 && result.at(i - 1).isHighSurrogate(),
                         qPrintable(QString::number(n)));
        }
    }
}

void tst_ShortText::aLongValueIsReadOnlyNearTheCut()
{
    // A value of megabytes is cut like any other: its first part and the ellipsis.
    const QString huge(20 * 1000 * 1000, u'あ');
    const QString cut = ShortText(huge, 999);
    QCOMPARE(cut.size(), 999);
    QCOMPARE(cut.left(998), QString(998, u'あ'));
    QCOMPARE(cut.back(), QChar(0x2026));
}

QTEST_GUILESS_MAIN(tst_ShortText)
#include "tst_shorttext.moc"
