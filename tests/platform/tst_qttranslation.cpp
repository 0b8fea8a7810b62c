/*
 * Installs Qt's Japanese texts into the running application, provokes a refused connection on the
 * local machine and requires the socket's error text to contain Japanese.
 */
#include "platform/QtTranslation.h"
#include "support/RefusingPort.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTcpSocket>
#include <QtTest>

// Qt's own texts in Japanese: the socket errors the log shows.
class tst_QtTranslation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void socketErrorsAreJapanese();
};

void tst_QtTranslation::socketErrorsAreJapanese()
{
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!QFile::exists(folder + QStringLiteral("/qtbase_ja.qm")))
        QSKIP("Qt's Japanese translations (qt6-translations-l10n) are not installed");
    // Installed before the connection fails, because Qt looks the text up when it sets the error.
    QVERIFY(InstallQtJapanese(*QCoreApplication::instance()));

    RefusingPort refusing;
    QVERIFY(refusing.Port() != 0);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, refusing.Port());
    QVERIFY(!socket.waitForConnected(5000));
    QCOMPARE(socket.error(), QAbstractSocket::ConnectionRefusedError);
    const QString text = socket.errorString();
    QVERIFY2(text != QLatin1String("Connection refused"), qPrintable(text));
    bool japanese = false;
    // Kana and the common kanji lie above U+3000, while the letters of "Connection refused" end at
    // 0x75, so untranslated text leaves the flag false.
    for (QChar c : text)
        japanese = japanese || c.unicode() >= 0x3000;
    QVERIFY2(japanese, qPrintable(text));
}

QTEST_GUILESS_MAIN(tst_QtTranslation)
#include "tst_qttranslation.moc"
