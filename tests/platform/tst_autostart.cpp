/*
 * Checks that switching autostart on writes a desktop entry whose Exec line is quoted for the
 * given program, that switching it off removes the entry, and that the entry's own keys decide
 * whether it counts as enabled. The tests share one temporary configuration folder, and init()
 * removes the entry before every data row, so no row sees what the one before it wrote.
 */
#include "platform/Autostart.h"
#include "support/TempConfig.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <memory>

// The autostart entry in a temporary configuration folder.
class tst_Autostart : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void roundTrip_data();
    void roundTrip();
    void switchedOffEntriesCount_data();
    void switchedOffEntriesCount();
    void unwritableFolderFails();

private:
    std::unique_ptr<TempConfig> m_config;
};

void tst_Autostart::initTestCase() { m_config = std::make_unique<TempConfig>(); }

void tst_Autostart::init() { QFile::remove(Autostart::EntryPath()); }

void tst_Autostart::roundTrip_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("exec");

    QTest::newRow("plain path") << "/usr/bin/mirobu"
                                << "/usr/bin/mirobu";
    QTest::newRow("space") << "/opt/My Apps/mirobu"
                           << "\"/opt/My Apps/mirobu\"";
    // Quote, dollar and backquote take a backslash inside the quoted argument, and that backslash
    // is doubled again because the value is a desktop-entry string: $x stands in the file as \\$x.
    QTest::newRow("quote, dollar, backquote") << "/home/a\"b/$x`y`/mirobu"
                                              << "\"/home/a\\\\\"b/\\\\$x\\\\`y\\\\`/mirobu\"";
    // Both layers double a backslash, so the single one in a\b ends up as four in the file.
    QTest::newRow("backslash") << "/srv/a\\b/mirobu"
                               << "\"/srv/a\\\\\\\\b/mirobu\"";
    // A lone percent sign would start a field code in Exec, so it is written twice; it needs no
    // quotes.
    QTest::newRow("percent") << "/srv/100%/mirobu"
                             << "/srv/100%%/mirobu";
}

void tst_Autostart::roundTrip()
{
    QFETCH(QString, program);
    QFETCH(QString, exec);

    QVERIFY(
        Autostart::EntryPath().startsWith(m_config->ConfigDir() + QStringLiteral("/autostart/")));
    QVERIFY(!Autostart::IsEnabled());
    QVERIFY(Autostart::SetEnabled(true, program));
    QVERIFY(Autostart::IsEnabled());

    QFile entry(Autostart::EntryPath());
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(entry.readAll()).split(u'\n');
    QVERIFY(lines.contains(QStringLiteral("Exec=") + exec));
    QCOMPARE(lines.first(), QStringLiteral("[Desktop Entry]"));

    const QString validate =
        QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (!validate.isEmpty()) {
        QProcess check;
        check.start(validate, {Autostart::EntryPath()});
        QVERIFY(check.waitForFinished(10000));
        const QString said =
            QString::fromUtf8(check.readAllStandardOutput() + check.readAllStandardError());
        // Output with exit code 0 fails too, so the validator's hints and warnings count as
        // errors.
        QVERIFY2(check.exitCode() == 0 && said.isEmpty(), qPrintable(said));
    }

    QVERIFY(Autostart::SetEnabled(false, program));
    QVERIFY(!QFile::exists(Autostart::EntryPath()));
    QVERIFY(!Autostart::IsEnabled());
    QVERIFY(Autostart::SetEnabled(false, program)); // nothing to remove is no failure
}

void tst_Autostart::switchedOffEntriesCount_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enabled");

    QTest::newRow("plain") << "[Desktop Entry]\nType=Application\nExec=mirobu\n" << true;
    QTest::newRow("hidden") << "[Desktop Entry]\nExec=mirobu\nHidden=true\n" << false;
    QTest::newRow("switched off") << "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n" << false;
    // Hidden=true belongs to the action group here; searching the whole text for the key would
    // wrongly switch the entry off.
    QTest::newRow("hidden in another group")
        << "[Desktop Entry]\nExec=mirobu\n[Desktop Action x]\nHidden=true\n"
        << true;
}

void tst_Autostart::switchedOffEntriesCount()
{
    QFETCH(QString, text);
    QFETCH(bool, enabled);

    // Nothing has called SetEnabled() in this row, so the folder may not exist yet and opening the
    // file would fail.
    QVERIFY(QDir().mkpath(QFileInfo(Autostart::EntryPath()).absolutePath()));
    QFile entry(Autostart::EntryPath());
    QVERIFY(entry.open(QIODevice::WriteOnly));
    entry.write(text.toUtf8());
    // Closing flushes the text to disk before IsEnabled() reads the file.
    entry.close();
    QCOMPARE(Autostart::IsEnabled(), enabled);
}

void tst_Autostart::unwritableFolderFails()
{
    // A file where the folder should be.
    const QString folder = QFileInfo(Autostart::EntryPath()).absolutePath();
    QDir(folder).removeRecursively();
    QFile blocker(folder);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QVERIFY(!Autostart::SetEnabled(true, QStringLiteral("/usr/bin/mirobu")));
    QVERIFY(!Autostart::IsEnabled());
    // init() removes just the entry file, so the blocker is cleared here, or the folder could not
    // be made again.
    QFile::remove(folder);
}

QTEST_GUILESS_MAIN(tst_Autostart)
#include "tst_autostart.moc"
