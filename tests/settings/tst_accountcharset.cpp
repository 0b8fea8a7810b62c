/*
 * Plants accounts in the settings file with QSettings, loads them through SettingsModel and
 * frmSetting, makes one change, saves, and reads the raw keys back. The keys carry an account's
 * position and not its identity, so removing an account has to renumber those after it. The tests
 * share one file: initTestCase() creates the TempConfig first, and init() then deletes what the
 * test before has stored.
 */
#include "platform/MessageDialogs.h"
#include "platform/ProgramInfo.h"
#include "settings/PasswordScrambler.h"
#include "settings/SettingsFile.h"
#include "settings/SettingsModel.h"
#include "settings/frmServer.h"
#include "settings/frmSetting.h"
#include "support/DialogDriving.h"
#include "support/TempConfig.h"

#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

namespace {

using Charset = SettingsValues::Charset;

// Set when initTestCase() installs the filter below, which hands on to it whatever it does not
// drop.
QtMessageHandler PreviousHandler = nullptr;

// The offscreen platform cannot raise a window and says so each time the tool window shows.
void WithoutRaiseWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // The whole text has to match, so a message that differs in any way still gets through.
    if (text == QLatin1String("This plugin does not support raise()"))
        return;
    PreviousHandler(type, context, text);
}

} // namespace

// The login charset remembered per account (LoginCharset<i>): read from the file as earlier
// files have it, kept with its account through the settings dialog, and not lost when a check
// learns it while the dialog is open.
class tst_AccountCharset : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void storedValue_data();
    void storedValue();
    void keyFollowsTheAccountWhenOneBeforeItGoes();
    void learntWhileTheDialogIsOpen();
    void editingTheAccount_data();
    void editingTheAccount();

private:
    QString Path() const;
    // Three accounts host1 to host3, the second remembered as code page 932.
    void StoreThreeAccounts();
    QString Value(const QString& key) const;
    bool Has(const QString& key) const;

    std::unique_ptr<TempConfig> m_config;
};

void tst_AccountCharset::initTestCase()
{
    m_config = std::make_unique<TempConfig>();
    MessageDialogs::Instance().SetScripted(true);
    PreviousHandler = qInstallMessageHandler(WithoutRaiseWarnings);
}

void tst_AccountCharset::init() { QFile::remove(Path()); }

QString tst_AccountCharset::Path() const
{
    SettingsFile probe;
    probe.SetAppName(ProgramInfo::ProgramName());
    return probe.FilePath();
}

// Only the second account gets a charset key. The first and third show how an account without one
// reads, and that saving does not give them one. The QSettings object writes its changes out when
// it is destroyed, so the file is complete on return.
void tst_AccountCharset::StoreThreeAccounts()
{
    QSettings ini(Path(), QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("frmSetting"));
    ini.setValue(QStringLiteral("UseKeyring"), 0);
    ini.setValue(QStringLiteral("ServerCount"), 3);
    for (int i = 1; i <= 3; ++i) {
        ini.setValue(QStringLiteral("Server%1").arg(i), QStringLiteral("host%1").arg(i));
        ini.setValue(QStringLiteral("User%1").arg(i), QStringLiteral("user%1").arg(i));
        ini.setValue(QStringLiteral("Password%1").arg(i),
                     PasswordScrambler::ScramblePassword(QStringLiteral("pw")));
    }
    ini.setValue(QStringLiteral("LoginCharset2"), QStringLiteral("cp932"));
}

QString tst_AccountCharset::Value(const QString& key) const
{
    QSettings ini(Path(), QSettings::IniFormat);
    return ini.value(QStringLiteral("frmSetting/") + key).toString();
}

// Needed beside Value(), which gives an empty string both for a missing key and for an empty one.
bool tst_AccountCharset::Has(const QString& key) const
{
    QSettings ini(Path(), QSettings::IniFormat);
    return ini.contains(QStringLiteral("frmSetting/") + key);
}

void tst_AccountCharset::storedValue_data()
{
    QTest::addColumn<QString>("stored"); // "-": no key
    QTest::addColumn<int>("read");
    QTest::addColumn<QString>("written"); // "-": no key
    // UTF-8 is the default and is expressed by having no key, so the row expects none to appear on
    // saving.
    QTest::newRow("no key, as every earlier file") << "-" << int(Charset::Utf8) << "-";
    QTest::newRow("cp932") << "cp932" << int(Charset::Cp932) << "cp932";
    // Blanks and capitals are forgiven on reading, and saving writes the plain form: " CP932 "
    // becomes "cp932".
    QTest::newRow("edited by hand") << " CP932 " << int(Charset::Cp932) << "cp932";
    QTest::newRow("utf-8 written out") << "utf-8" << int(Charset::Utf8) << "-";
    // An unknown name reads as UTF-8, and the next save therefore removes the key instead of
    // keeping the name.
    QTest::newRow("a name the program does not know") << "shift_jis" << int(Charset::Utf8) << "-";
}

void tst_AccountCharset::storedValue()
{
    QFETCH(QString, stored);
    QFETCH(int, read);
    QFETCH(QString, written);
    StoreThreeAccounts();
    {
        // The inner scope destroys this object, and so writes the change to the file, before the
        // model is created.
        QSettings ini(Path(), QSettings::IniFormat);
        if (stored == u'-')
            ini.remove(QStringLiteral("frmSetting/LoginCharset2"));
        else
            ini.setValue(QStringLiteral("frmSetting/LoginCharset2"), stored);
    }
    SettingsModel model;
    frmSetting settings(model);
    QCOMPARE(int(model.LoginCharset(2)), read);
    QCOMPARE(model.LoginCharset(1), Charset::Utf8);
    settings.SaveSettings();
    QCOMPARE(Has(QStringLiteral("LoginCharset2")), written != u'-');
    if (written != u'-')
        QCOMPARE(Value(QStringLiteral("LoginCharset2")), written);
    QVERIFY(!Has(QStringLiteral("LoginCharset1")));
    QVERIFY(!Has(QStringLiteral("LoginCharset3")));
}

void tst_AccountCharset::keyFollowsTheAccountWhenOneBeforeItGoes()
{
    StoreThreeAccounts();
    SettingsModel model;
    frmSetting settings(model);
    // Deleting a tree item also takes it out of its tree. The list then holds host2 and host3, so
    // host2 moves from position 2 to 1 and LoginCharset2 has to become LoginCharset1, with no
    // stale key left at 2.
    delete settings.lsvServer->topLevelItem(0);
    settings.SaveSettings();
    QCOMPARE(Value(QStringLiteral("Server1")), QStringLiteral("host2"));
    QCOMPARE(Value(QStringLiteral("LoginCharset1")), QStringLiteral("cp932"));
    QVERIFY(!Has(QStringLiteral("LoginCharset2")));
    QVERIFY(!Has(QStringLiteral("LoginCharset3")));
    QCOMPARE(model.LoginCharset(1), Charset::Cp932);
}

void tst_AccountCharset::learntWhileTheDialogIsOpen()
{
    StoreThreeAccounts();
    SettingsModel model;
    frmSetting settings(model);
    settings.show();
    QVERIFY(QTest::qWaitForWindowActive(&settings));
    // A pass that began before the dialog opened learns host3's charset.
    SettingsValues::Account checked = model.AccountAt(3);
    // The charset reaches the model while the dialog is already open with its own rows. It has to
    // be stored now and also survive the save from the dialog further down.
    model.RememberLoginCharset(checked, Charset::Cp932);
    QCOMPARE(Value(QStringLiteral("LoginCharset3")), QStringLiteral("cp932")); // stored at once
    // The user deletes the first account, and OK stores what the dialog holds.
    delete settings.lsvServer->topLevelItem(0);
    settings.SaveSettings();
    // host2 and host3 have moved up to positions 1 and 2 and both carry cp932, the one from the
    // file and the other just learnt. Position 3 is empty, so its key has to go.
    QCOMPARE(Value(QStringLiteral("Server2")), QStringLiteral("host3"));
    QCOMPARE(Value(QStringLiteral("LoginCharset2")), QStringLiteral("cp932"));
    QCOMPARE(Value(QStringLiteral("LoginCharset1")), QStringLiteral("cp932")); // host2's own
    QVERIFY(!Has(QStringLiteral("LoginCharset3")));
}

void tst_AccountCharset::editingTheAccount_data()
{
    QTest::addColumn<QString>("box"); // the box the user types into
    QTest::addColumn<bool>("kept");
    QTest::newRow("another password: the same mailbox") << "txtPassword" << true;
    QTest::newRow("another user: another mailbox") << "txtUser" << false;
    QTest::newRow("another host: another mailbox") << "txtServer" << false;
}

void tst_AccountCharset::editingTheAccount()
{
    QFETCH(QString, box);
    QFETCH(bool, kept);
    StoreThreeAccounts();
    SettingsModel model;
    frmSetting settings(model);
    settings.show();
    QVERIFY(QTest::qWaitForWindowActive(&settings));
    // List items count from 0 and stored keys from 1, so item 1 is the second account, the one
    // with a charset key.
    settings.lsvServer->setCurrentItem(settings.lsvServer->topLevelItem(1));
    // The driver has to exist before cmdEdit is clicked, because the account dialog is worked and
    // closed during that click. A QVERIFY that fails in here leaves only the lambda.
    WhenModal<frmServer> edit([&](frmServer* d) {
        QLineEdit* typed = d->findChild<QLineEdit*>(box);
        QVERIFY(typed);
        // A line edit that gains the focus by Tab selects its text, so the typed characters
        // replace the old entry.
        typed->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(typed, QStringLiteral("-new"));
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    });
    QTest::mouseClick(settings.cmdEdit, Qt::LeftButton);
    QVERIFY(edit.Ran());
    settings.SaveSettings();
    const SettingsValues::Account saved = model.AccountAt(2);
    // The three fields are joined so that one check fits each row. It shows that the edit reached
    // the model; without it, a kept charset could just mean that nothing was changed.
    QVERIFY((saved.Server + u' ' + saved.User + u' ' + saved.Password).contains(u"-new"));
    QCOMPARE(Has(QStringLiteral("LoginCharset2")), kept);
}

QTEST_MAIN(tst_AccountCharset)
#include "tst_accountcharset.moc"
