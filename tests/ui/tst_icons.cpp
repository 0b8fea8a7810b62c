/*
 * Tests that LoadIcon turns a known name into a usable icon and any other name into a null one. Qt
 * Test runs each test once per row of the matching _data function, so a new picture or name is
 * covered by adding a row. The drawing tests go through Picture, which renders an icon to an image
 * whose pixels can be counted or compared.
 */
#include "resources/IconResources.h"

#include <QImage>
#include <QPixmap>
#include <QtTest>

class tst_Icons : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void loadsAtBothSizes_data();
    void loadsAtBothSizes();
    void blinkPhasesDiffer_data();
    void blinkPhasesDiffer();
    void unknownNameGivesNullIcon_data();
    void unknownNameGivesNullIcon();

private:
    static QImage Picture(const QString& name, int size);
};

QImage tst_Icons::Picture(const QString& name, int size)
{
    // The fixed format, with alpha not premultiplied, lets pixels from different icons be compared
    // as plain QRgb values.
    return LoadIcon(name).pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
}

void tst_Icons::loadsAtBothSizes_data()
{
    QTest::addColumn<QString>("name");
    for (const char* name : {"MAIL1", "MAIL2", "MAIL3", "MAIL4", "MAIL5", "Check", "Clear", "Pause",
                             "Set", "List", "Log"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void tst_Icons::loadsAtBothSizes()
{
    QFETCH(QString, name);
    // Kept so its cacheKey can be compared with that of a second load: icons built separately get
    // different keys, so LoadIcon must hand out a shared one.
    const QIcon icon = LoadIcon(name);
    QVERIFY(!icon.isNull());
    // QIcon can scale a larger drawing down, so without this check a missing 16 px drawing could
    // go unnoticed.
    QVERIFY(icon.availableSizes().contains(QSize(16, 16)));
    QVERIFY(icon.availableSizes().contains(QSize(32, 32)));
    // The tray sets its icon twice a second and only hands a changed one to the tray host.
    QCOMPARE(LoadIcon(name).cacheKey(), icon.cacheKey());

    for (int size : {16, 32}) {
        const QImage image = Picture(name, size);
        QCOMPARE(image.size(), QSize(size, size));
        // A picture, not a blank square: some pixels are fully drawn, some are left clear, and
        // the drawn ones are not all of one colour.
        int opaque = 0;
        int clear = 0;
        QSet<QRgb> colours;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const QRgb pixel = image.pixel(x, y);
                // Partly transparent pixels count as neither opaque nor clear, so blended edges
                // can't add to the colours.
                if (qAlpha(pixel) == 255) {
                    ++opaque;
                    colours.insert(pixel);
                } else if (qAlpha(pixel) == 0) {
                    ++clear;
                }
            }
        }
        // At least a quarter must be opaque: 64 of 256 pixels at 16 px, 256 of 1024 at 32 px.
        QVERIFY2(opaque >= size * size / 4, qPrintable(QString::number(opaque)));
        QVERIFY(clear > 0);
        QVERIFY(colours.size() >= 2);
    }
}

void tst_Icons::blinkPhasesDiffer_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<int>("size");
    QTest::newRow("mail waiting, 16 px") << "MAIL1"
                                         << "MAIL2" << 16;
    QTest::newRow("mail waiting, 32 px") << "MAIL1"
                                         << "MAIL2" << 32;
    QTest::newRow("checking, 16 px") << "MAIL4"
                                     << "MAIL5" << 16;
    QTest::newRow("checking, 32 px") << "MAIL4"
                                     << "MAIL5" << 32;
}

void tst_Icons::blinkPhasesDiffer()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(int, size);
    const QImage a = Picture(first, size);
    const QImage b = Picture(second, size);
    // The two phases must be told apart at a glance: a good share of the pixels changes.
    int changed = 0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            if (a.pixel(x, y) != b.pixel(x, y))
                ++changed;
        }
    }
    // Integer division rounds the tenth down: 25 of 256 pixels at 16 px, 102 of 1024 at 32 px.
    QVERIFY2(changed >= size * size / 10, qPrintable(QString::number(changed)));
}

void tst_Icons::unknownNameGivesNullIcon_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("empty") << QString();
    QTest::newRow("no such picture") << QStringLiteral("MAIL6");
    // Names must match exactly, including case, as MAIL1 itself does load.
    QTest::newRow("other case") << QStringLiteral("mail1");
    QTest::newRow("small drawing of a picture") << QStringLiteral("MAIL1-16");
    QTest::newRow("path") << QStringLiteral("../icons/MAIL1");
}

void tst_Icons::unknownNameGivesNullIcon()
{
    QFETCH(QString, name);
    QVERIFY(LoadIcon(name).isNull());
}

// Supplies the application object that QPixmap needs; the moc include follows because the Q_OBJECT
// class is declared in a source file.
QTEST_MAIN(tst_Icons)
#include "tst_icons.moc"
