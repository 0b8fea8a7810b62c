/*
 * Exercises the two desktop check boxes of the settings dialog, which keep their state in
 * different places. The notification box goes through SettingsModel into the settings file, while
 * the autostart box stands for an entry file at Autostart::EntryPath(). The tests set a box, call
 * the OK or Cancel handler, and look at the file, the model or the entry. Both places are emptied
 * before each test, so each one starts without a stored option and without an entry.
 */
#include "platform/Autostart.h"
#include "platform/MessageDialogs.h"
#include "platform/SettingsStore.h"
#include "settings/SettingsModel.h"
#include "settings/frmSetting.h"
#include "support/AccountRows.h"
#include "support/TempConfig.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

namespace {

// QSettings takes the part before the slash as the group, so Key("Interval") is the key Interval
// in the section frmSetting.
QString Key(const char* name) { return QStringLiteral("frmSetting/") + QLatin1String(name); }

// Opens its own QSettings for each call, so the answer comes from the stored settings and not from
// the dialog or the model. A missing key gives an invalid QVariant.
QVariant Stored(const char* name)
{
    return QSettings(SettingsStore().FilePath(), QSettings::IniFormat).value(Key(name));
}

// A dialog whose OK stores without a question: one account, a nonzero interval.
void MakeStorable(frmSetting& dialog)
{
    // A dialog that already lists an account gets no second one.
    if (dialog.lsvServer->topLevelItemCount() == 0)
        AddAccountRow(dialog, QStringLiteral("pop.example.jp"), QStringLiteral("taro"),
                      QStringLiteral("pw"));
    dialog.sldInterval->setValue(5);
}

// The box's state at the moment the dialog is on screen; the dialog is then cancelled.
bool AutostartShownWhenOpened(frmSetting& dialog)
{
    bool shown = false;
    // The timer has to be set before ShowModal, which blocks: it fires from the event loop running
    // inside that call. The capture by reference holds because `shown` outlives the call, which
    // the click on Cancel ends.
    QTimer::singleShot(0, &dialog, [&] {
        shown = dialog.chkAutostart->isChecked();
        dialog.cmdCancel->click();
    });
    dialog.ShowModal();
    return shown;
}

} // namespace

// The settings dialog's desktop options: the notification box, stored with the other options,
// and the autostart box, which is the autostart entry itself.
class tst_DesktopOptions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void notifyIsReadFromTheStore_data();
    void notifyIsReadFromTheStore();
    void okStoresNotify();
    void autostartRoundTrip();
    void cancelWritesNoEntry();

private:
    std::unique_ptr<TempConfig> m_config;
};

void tst_DesktopOptions::initTestCase()
{
    m_config = std::make_unique<TempConfig>();
    MessageDialogs::Instance().SetScripted(true);
}

void tst_DesktopOptions::init()
{
    QSettings ini(SettingsStore().FilePath(), QSettings::IniFormat);
    ini.clear();
    // Writes the emptied file at once instead of leaving that to a later flush.
    ini.sync();
    QFile::remove(Autostart::EntryPath());
    // The result is dropped on purpose: this clears boxes recorded by earlier tests, so that a
    // later check for none counts only its own.
    MessageDialogs::Instance().TakeShown();
}

void tst_DesktopOptions::notifyIsReadFromTheStore_data()
{
    QTest::addColumn<QString>("stored"); // null: the key is missing
    QTest::addColumn<bool>("ticked");

    QTest::newRow("a file from before the option") << QString() << true;
    QTest::newRow("off") << "0" << false;
    QTest::newRow("on") << "1" << true;
    QTest::newRow("any other number is on") << "-1" << true;
}

void tst_DesktopOptions::notifyIsReadFromTheStore()
{
    QFETCH(QString, stored);
    QFETCH(bool, ticked);

    {
        QSettings ini(SettingsStore().FilePath(), QSettings::IniFormat);
        // Gives the file some content, so the row without the option reads an existing file that
        // merely lacks DesktopNotify.
        ini.setValue(Key("Interval"), QStringLiteral("5"));
        // Only a null string means a missing key, so the test is isNull() and not isEmpty().
        if (!stored.isNull())
            ini.setValue(Key("DesktopNotify"), stored);
    }
    SettingsModel model;
    frmSetting dialog(model);
    QCOMPARE(dialog.chkNotify->isChecked(), ticked);
    QCOMPARE(model.DesktopNotify(), ticked);
}

void tst_DesktopOptions::okStoresNotify()
{
    SettingsModel model;
    frmSetting dialog(model);
    MakeStorable(dialog);
    dialog.chkNotify->setChecked(false);
    QVERIFY(model.DesktopNotify()); // until OK
    dialog.cmdOK_Click();
    QCOMPARE(Stored("DesktopNotify").toString(), QStringLiteral("0"));
    QVERIFY(!model.DesktopNotify());
    dialog.chkNotify->setChecked(true);
    dialog.cmdOK_Click();
    QCOMPARE(Stored("DesktopNotify").toString(), QStringLiteral("1"));
    QVERIFY(model.DesktopNotify());
}

void tst_DesktopOptions::autostartRoundTrip()
{
    SettingsModel model;
    frmSetting dialog(model);
    MakeStorable(dialog);
    QVERIFY(!dialog.chkAutostart->isChecked());

    dialog.chkAutostart->setChecked(true);
    dialog.cmdOK_Click();
    QVERIFY(Autostart::IsEnabled());
    QFile entry(Autostart::EntryPath());
    QVERIFY(entry.open(QIODevice::ReadOnly));
    // The line breaks on both sides make this a match of a whole line: a key that merely ends in
    // Exec, or a longer value, would not pass.
    QVERIFY(entry.readAll().contains(
        "\nExec=" + Autostart::ExecValue(QCoreApplication::applicationFilePath()).toUtf8() + "\n"));
    entry.close();
    QVERIFY(AutostartShownWhenOpened(dialog));

    // Removed outside the program: the dialog shows it when it opens again.
    QVERIFY(QFile::remove(Autostart::EntryPath()));
    QVERIFY(!AutostartShownWhenOpened(dialog));

    QFile::remove(Autostart::EntryPath());
    // The entry names another program path than the test's own, and the box must still be ticked.
    QVERIFY(Autostart::SetEnabled(true, QStringLiteral("/usr/bin/mirobu")));
    SettingsModel freshModel;
    // Construction alone has to read the entry here, as this dialog is not shown modally.
    frmSetting fresh(freshModel);
    QVERIFY(fresh.chkAutostart->isChecked());
    MakeStorable(fresh);
    fresh.chkAutostart->setChecked(false);
    fresh.cmdOK_Click();
    QVERIFY(!QFile::exists(Autostart::EntryPath()));
    // Covers the whole round trip: neither writing nor removing the entry may raise a message box.
    QVERIFY(MessageDialogs::Instance().TakeShown().isEmpty());
}

void tst_DesktopOptions::cancelWritesNoEntry()
{
    SettingsModel model;
    frmSetting dialog(model);
    MakeStorable(dialog);
    dialog.chkAutostart->setChecked(true);
    dialog.cmdCancel_Click();
    QVERIFY(!QFile::exists(Autostart::EntryPath()));
    // Cancel also takes the tick back, so the box agrees with the missing entry again.
    QVERIFY(!dialog.chkAutostart->isChecked());
}

QTEST_MAIN(tst_DesktopOptions)
#include "tst_desktopoptions.moc"
