/*
 * Tests the settings from the INI file to the dialog's controls and back. A case usually writes
 * raw keys with Store, builds a SettingsModel and a frmSetting on it, drives the controls or calls
 * the model, then reads the file again through Raw or Section. A second model on the same file
 * plays the part of the next run. The cases share one settings file, which init deletes before
 * each test function and each data row, so keys must be stored before the model that is to read
 * them is built.
 */
#include "platform/MessageDialogs.h"
#include "platform/ProgramInfo.h"
#include "platform/SettingsStore.h"
#include "settings/PasswordScrambler.h"
#include "settings/SettingsModel.h"
#include "settings/frmServer.h"
#include "settings/frmSetting.h"
#include "support/AccountRows.h"
#include "support/DialogDriving.h"
#include "support/TempConfig.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSlider>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

namespace {

// Every value the settings hold, passwords and where they are kept included, one per line: two
// sets compare equal when their texts do, and a failure shows what differs.
QString Dump(const SettingsValues& values)
{
    // One line per account in list order, so swapped accounts compare as different too.
    QStringList lines;
    for (const SettingsValues::Account& a : values.Accounts)
        lines << QStringLiteral("account %1 %2 %3 checked=%4 port=%5 security=%6 pin=%7 "
                                "keyring=%8 unread=%9")
                     .arg(a.Server, a.User, a.Password)
                     .arg(a.Checked)
                     .arg(a.Port)
                     .arg(a.Security)
                     .arg(a.CertPin)
                     .arg(a.PasswordInKeyring)
                     .arg(a.PasswordUnread);
    // ItemVisible is indexed by column number, 1 to 5. Element 0 belongs to no column and is left
    // out, so two sets that differ only there compare equal.
    QStringList items;
    for (int i = 1; i <= 5; ++i)
        items << QString::number(values.ItemVisible[i]);
    lines << QStringLiteral("interval=%1 pause=%2 items=%3 action=%4 beep=%5 notify=%6")
                 .arg(values.Interval)
                 .arg(values.CheckPause)
                 .arg(items.join(u','))
                 .arg(values.Action)
                 .arg(values.Beep)
                 .arg(values.DesktopNotify);
    return lines.join(u'\n');
}

// The settings section of the file, key by key, without the dialog's place.
QMap<QString, QString> Section(const QString& path)
{
    // A fresh QSettings on the path, so the result shows what is in the file and not what a model
    // holds. Every value is turned into text, which makes a number just stored and the same number
    // read from the INI file compare equal.
    QSettings ini(path, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("frmSetting"));
    QMap<QString, QString> keys;
    for (const QString& key : ini.childKeys())
        if (!QStringList{"Left", "Top", "Width", "Height"}.contains(key))
            keys.insert(key, ini.value(key).toString());
    // Being a sorted map of the whole section, it also catches a key too many or too few when
    // compared, not just a wrong value.
    return keys;
}

} // namespace

// The settings model, as the rest of the program sees it: loading, committing what the dialog's
// OK gives it (and only that), the accessors and the password scrambling.
class tst_SettingsModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    // Qt Test calls this before every test function and, for the data-driven ones, before every
    // row, so no row sees the file of the row before it.
    void init();
    void emptyStoreLoadsDefaults();
    void saveAndLoadRoundTrip();
    void shrinkingListLeavesNoKeysBehind();
    void accountTwelveUsesItsNumber();
    void accountsWithoutAHostAreLeftOut();
    void checkPauseSetterWritesOneKey();
    void actionWithNoOptionSelected();
    void senderColumnCannotBeHidden();
    void outOfRangeAccessorsAreSafe();
    void badStoredValues_data();
    void badStoredValues();
    void storedPort_data();
    void storedPort();
    void storedSecurity_data();
    void storedSecurity();
    void scramblerRoundTrips_data();
    void scramblerRoundTrips();
    void scrambledTextIsNotThePassword();
    void scramblerFixedVectors_data();
    void scramblerFixedVectors();
    void dialogEditsReachTheModelOnlyOnOk_data();
    void dialogEditsReachTheModelOnlyOnOk();
    void changedFiresOnCommitOnly();
    void commitStoresWhatTheSaveStored();

private:
    QSettings& Raw();
    void Store(const QString& key, const QVariant& value);
    QString FilePath() const;

    // Members are destroyed in reverse order, so m_raw closes its file before the TempConfig goes.
    // Keep m_raw declared after m_config.
    std::unique_ptr<TempConfig> m_config;
    std::unique_ptr<QSettings> m_raw;
};

// Runs once, before the first init, which already asks for the file path. The TempConfig is held
// in a member so that it lasts through all the tests and not just this function.
void tst_SettingsModel::initTestCase()
{
    m_config = std::make_unique<TempConfig>();
    MessageDialogs::Instance().SetScripted(true);
}

// Asks a SettingsStore carrying the program's name for the path, instead of spelling it out here,
// so that the raw reads and writes of the tests meet the file the model uses.
QString tst_SettingsModel::FilePath() const
{
    SettingsStore probe;
    probe.SetAppName(ProgramInfo::ProgramName());
    return probe.FilePath();
}

// The QSettings of the previous test is dropped before the file is removed: a QSettings writes
// pending changes when it is destroyed, and one left open would still hold the old keys.
void tst_SettingsModel::init()
{
    m_raw.reset();
    QFile::remove(FilePath());
}

// Opens the file anew on each call, so a check sees what a save has just written. The call
// replaces the previous object, which makes a reference returned earlier invalid: keep one only as
// long as Raw is not called again.
QSettings& tst_SettingsModel::Raw()
{
    m_raw = std::make_unique<QSettings>(FilePath(), QSettings::IniFormat);
    m_raw->beginGroup(QStringLiteral("frmSetting"));
    return *m_raw;
}

// The QSettings is local, so its destructor has written the key to the file by the time this
// returns, and a model built on the next line reads it.
void tst_SettingsModel::Store(const QString& key, const QVariant& value)
{
    QSettings raw(FilePath(), QSettings::IniFormat);
    raw.setValue(QStringLiteral("frmSetting/") + key, value);
}

// With no file at all, both sides must agree on the defaults: the model's answers, and the
// controls the dialog fills from them while it is still hidden.
void tst_SettingsModel::emptyStoreLoadsDefaults()
{
    SettingsModel model;
    frmSetting settings(model);
    QCOMPARE(model.ServerCount(), qint16(0));
    // A new file checks every five minutes; only a stored 0 means no timed checks.
    QCOMPARE(model.Interval(), qint16(5));
    QCOMPARE(model.CheckPause(), false);
    // Columns are numbered from 1 to 5, unlike the option buttons, whose array starts at 0.
    for (int i = 1; i <= 5; ++i)
        QVERIFY(model.ItemVisible(i));
    QCOMPARE(model.Action(), qint16(0));
    QVERIFY(settings.optAction[0]->isChecked());
    QCOMPARE(model.BeepNotify(), false);
    QCOMPARE(settings.lblInterval->text(), QStringLiteral("5分"));
    QVERIFY(settings.isHidden());
}

void tst_SettingsModel::saveAndLoadRoundTrip()
{
    {
        // The inner block ends the first model and dialog before anything is checked, so the
        // values below can only come from the file.
        SettingsModel model;
        frmSetting settings(model);
        settings.sldInterval->setValue(45);
        settings.chkPause->setChecked(true);
        settings.chkItem[2]->setChecked(false);
        settings.optAction[1]->setChecked(true);
        settings.chkBeep->setChecked(true);
        // The host decides the other values, so that the two accounts differ: the one starting
        // with p is checked and has port 995, the numeric one is unchecked and has port 110.
        // Mixed-up accounts would show.
        for (const QString& host : {QStringLiteral("pop.example.jp"), QStringLiteral("127.0.0.1")})
            AddAccountRow(settings, host, QStringLiteral("ユーザー"),
                          QStringLiteral("パス ワード①"), host.startsWith(u'p'),
                          host.startsWith(u'p') ? 995 : 110);
        settings.SaveSettings();
    }
    QCOMPARE(Raw().value(QStringLiteral("ServerCount")).toInt(), 2);
    // An account's tick is stored as -1 or 0, while the pause flag below is stored as 1 or 0. Both
    // forms belong to the file format and must stay as they are for existing files.
    QCOMPARE(Raw().value(QStringLiteral("CheckUser1")).toInt(), -1);
    QCOMPARE(Raw().value(QStringLiteral("CheckUser2")).toInt(), 0);
    QCOMPARE(Raw().value(QStringLiteral("CheckPause")).toInt(), 1);
    QCOMPARE(Raw().value(QStringLiteral("Port1")).toInt(), 995);
    QCOMPARE(Raw().value(QStringLiteral("Port2")).toInt(), 110);
    QVERIFY(Raw().value(QStringLiteral("Password1")).toString() != QStringLiteral("パス ワード①"));

    SettingsModel nextModel;
    frmSetting next(nextModel); // as in the next run
    QCOMPARE(nextModel.ServerCount(), qint16(2));
    QCOMPARE(nextModel.Server(1), QStringLiteral("pop.example.jp"));
    QCOMPARE(nextModel.User(2), QStringLiteral("ユーザー"));
    QCOMPARE(nextModel.Password(1), QStringLiteral("パス ワード①"));
    QVERIFY(nextModel.Checked(1));
    QVERIFY(!nextModel.Checked(2));
    QCOMPARE(nextModel.Port(1), quint16(995));
    QCOMPARE(nextModel.Port(2), quint16(110));
    QCOMPARE(nextModel.Interval(), qint16(45));
    QCOMPARE(next.lblInterval->text(), QStringLiteral("45分"));
    QVERIFY(nextModel.CheckPause());
    QVERIFY(!nextModel.ItemVisible(2));
    QCOMPARE(nextModel.Action(), qint16(1));
    QVERIFY(nextModel.BeepNotify());
}

// Starts with three accounts in the file and deletes the last one, so the save must write a count
// of 2 and also remove every key numbered 3, not just stop counting it.
void tst_SettingsModel::shrinkingListLeavesNoKeysBehind()
{
    Store(QStringLiteral("ServerCount"), 3);
    for (int i = 1; i <= 3; ++i) {
        Store(QStringLiteral("Server%1").arg(i), QStringLiteral("host%1").arg(i));
        Store(QStringLiteral("User%1").arg(i), QStringLiteral("user%1").arg(i));
        Store(QStringLiteral("Password%1").arg(i), QString());
        Store(QStringLiteral("CheckUser%1").arg(i), -1);
        Store(QStringLiteral("Port%1").arg(i), 990 + i);
    }
    SettingsModel model;
    frmSetting settings(model);
    QCOMPARE(model.ServerCount(), qint16(3));
    // Rows count from 0, so item 2 is account 3. Deleting a QTreeWidgetItem also takes it out of
    // its tree.
    delete settings.lsvServer->topLevelItem(2);
    settings.SaveSettings();
    QSettings& raw = Raw();
    QCOMPARE(raw.value(QStringLiteral("ServerCount")).toInt(), 2);
    QCOMPARE(raw.value(QStringLiteral("Server2")).toString(), QStringLiteral("host2"));
    // The ports were stored as 990 + i, so account 2 must still have 992, which shows that the
    // remaining accounts kept their own values.
    QCOMPARE(raw.value(QStringLiteral("Port2")).toInt(), 992);
    for (const char* key : {"Server3", "User3", "Password3", "CheckUser3", "Port3"})
        QVERIFY2(!raw.contains(QLatin1String(key)), key);
}

// Account numbers go into the key names as plain decimals. With two digits the key is Server12,
// neither cut to one digit nor padded to Server012, on loading as well as on saving.
void tst_SettingsModel::accountTwelveUsesItsNumber()
{
    Store(QStringLiteral("ServerCount"), 12);
    for (int i = 1; i <= 11; ++i)
        Store(QStringLiteral("Server%1").arg(i), QStringLiteral("host%1").arg(i));
    Store(QStringLiteral("Server12"), QStringLiteral("twelve"));
    Store(QStringLiteral("CheckUser12"), 0);
    SettingsModel model;
    frmSetting settings(model);
    QCOMPARE(model.Server(12), QStringLiteral("twelve"));
    QVERIFY(!model.Checked(12));
    settings.SaveSettings();
    QCOMPARE(Raw().value(QStringLiteral("Server12")).toString(), QStringLiteral("twelve"));
    // The account was stored without a user or password, yet the save writes both keys, with empty
    // texts. The port also gets its key, with the default of 110.
    QVERIFY(Raw().contains(QStringLiteral("User12")));
    QVERIFY(Raw().contains(QStringLiteral("Password12")));
    QCOMPARE(Raw().value(QStringLiteral("Port12")).toInt(), 110);
    QCOMPARE(Raw().value(QStringLiteral("CheckUser12")).toInt(), 0);
    QVERIFY(!Raw().contains(QStringLiteral("Server012")));
}

void tst_SettingsModel::accountsWithoutAHostAreLeftOut()
{
    // A count larger than the accounts in the file: the numbers without a host are no accounts
    // (they made one failed check and one box each at start), those with one keep their order.
    Store(QStringLiteral("ServerCount"), 40);
    Store(QStringLiteral("Server1"), QStringLiteral("only"));
    Store(QStringLiteral("User2"), QStringLiteral("no host"));
    Store(QStringLiteral("Server3"), QStringLiteral(" "));
    Store(QStringLiteral("Server4"), QStringLiteral("fourth"));
    SettingsModel model;
    frmSetting settings(model);
    QCOMPARE(model.ServerCount(), qint16(2));
    QCOMPARE(model.Server(1), QStringLiteral("only"));
    // What the file leaves out of an account takes its default.
    QCOMPARE(model.Server(2), QStringLiteral("fourth"));
    // User2 in the file says "no host", but it belongs to a number that was dropped. The empty
    // user shows that account 2 is read from the keys numbered 4 and not from those matching its
    // new place.
    QCOMPARE(model.User(2), QString());
    QCOMPARE(model.Password(2), QString());
    QVERIFY(model.Checked(2));
    QCOMPARE(model.Port(2), quint16(110));
    // Saved, they are numbered from 1 and nothing of the old numbers stays.
    settings.SaveSettings();
    QCOMPARE(Raw().value(QStringLiteral("ServerCount")).toInt(), 2);
    QCOMPARE(Raw().value(QStringLiteral("Server2")).toString(), QStringLiteral("fourth"));
    for (const char* gone : {"Server3", "Server4", "User4", "CheckUser3"})
        QVERIFY2(!Raw().contains(QLatin1String(gone)), gone);

    // A count near the largest a file may hold makes no accounts from nothing.
    Store(QStringLiteral("ServerCount"), 2147483647);
    // The save above left two accounts, and these are still found. Narrowing 2147483647 to 16 bits
    // would give -1, so the count has to be handled at full width, without an attempt to set up
    // that many accounts.
    const SettingsModel huge;
    QCOMPARE(huge.ServerCount(), qint16(2));
}

void tst_SettingsModel::checkPauseSetterWritesOneKey()
{
    SettingsModel model;
    frmSetting settings(model);
    // The slider now differs from the model, so a setter that saved the whole dialog would also
    // store an Interval key. The last check rules that out: after two calls CheckPause is the only
    // key in the section.
    settings.sldInterval->setValue(30); // not saved: the setter writes its own key only
    model.SetCheckPause(true);
    QVERIFY(model.CheckPause());
    QCOMPARE(Raw().value(QStringLiteral("CheckPause")).toInt(), 1);
    model.SetCheckPause(false);
    QCOMPARE(Raw().value(QStringLiteral("CheckPause")).toInt(), 0);
    QCOMPARE(Raw().childKeys(), QStringList{QStringLiteral("CheckPause")});
}

// An action of 7 matches neither option. The model answers 0 for it, but the dialog selects
// nothing, and saving with nothing selected must not replace the 7 with that 0.
void tst_SettingsModel::actionWithNoOptionSelected()
{
    Store(QStringLiteral("Action"), 1);
    Store(QStringLiteral("Action"), 7); // a value neither option names
    SettingsModel model;
    frmSetting settings(model);
    QVERIFY(!settings.optAction[0]->isChecked());
    QVERIFY(!settings.optAction[1]->isChecked());
    QCOMPARE(model.Action(), qint16(0));
    settings.SaveSettings();
    QCOMPARE(Raw().value(QStringLiteral("Action")).toInt(), 7); // left as it was
    // Radio buttons in one group normally cannot all be cleared again once one is selected, so the
    // state with none selected must not have cost them their exclusivity: selecting one still
    // clears the other.
    settings.optAction[1]->setChecked(true);
    QVERIFY(!settings.optAction[0]->isChecked());
    settings.optAction[0]->setChecked(true);
    QVERIFY(!settings.optAction[1]->isChecked()); // the options are still one group
}

// Both columns are stored as hidden. Column 3 is shown all the same, while column 1 stays hidden,
// so the exception holds for column 3 and does not switch off hiding as such.
void tst_SettingsModel::senderColumnCannotBeHidden()
{
    Store(QStringLiteral("ItemVisible3"), 0);
    Store(QStringLiteral("ItemVisible1"), 0);
    SettingsModel model;
    frmSetting settings(model);
    QVERIFY(model.ItemVisible(3));
    QVERIFY(!model.ItemVisible(1));
}

// With no accounts, every account number is out of range, be it 0, negative or above the count.
// The accessors answer with defaults: empty texts, port 110 and unchecked. Columns 0 and 6 lie
// just outside 1 to 5 and count as hidden.
void tst_SettingsModel::outOfRangeAccessorsAreSafe()
{
    SettingsModel model;
    frmSetting settings(model);
    QCOMPARE(model.Server(0), QString());
    QCOMPARE(model.Password(5), QString());
    QCOMPARE(model.Port(0), quint16(110));
    QVERIFY(!model.Checked(-1));
    QVERIFY(!model.ItemVisible(0));
    QVERIFY(!model.ItemVisible(6));
}

// Each row stores one bad key and names the interval and account count expected from it. A number
// out of range is moved to the nearer limit, 999 to 60 and -5 to 0. A word reads as 0, not as the
// default of 5, because the key does exist.
void tst_SettingsModel::badStoredValues_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("accounts");
    QTest::newRow("interval as a word") << "Interval" << QVariant("soon") << 0 << 0;
    QTest::newRow("interval above 60") << "Interval" << QVariant(999) << 60 << 0;
    QTest::newRow("interval below 0") << "Interval" << QVariant(-5) << 0 << 0;
    QTest::newRow("interval 0, as stored") << "Interval" << QVariant(0) << 0 << 0;
    // Without a stored interval the file is new: it gets the default.
    QTest::newRow("negative account count") << "ServerCount" << QVariant(-3) << 5 << 0;
    QTest::newRow("account count as a word") << "ServerCount" << QVariant("many") << 5 << 0;
    // Numbers without a host are no accounts, however many the count names.
    QTest::newRow("account count past 16 bits") << "ServerCount" << QVariant(100000) << 5 << 0;
}

// The label is compared as well, so the dialog must show the corrected interval and not the stored
// one, for instance 60 for a stored 999.
void tst_SettingsModel::badStoredValues()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(int, interval);
    QFETCH(int, accounts);
    Store(key, value);
    QElapsedTimer clock;
    clock.start();
    SettingsModel model;
    frmSetting settings(model);
    QCOMPARE(int(model.Interval()), interval);
    QCOMPARE(settings.lblInterval->text(), QString::number(interval) + QStringLiteral("分"));
    QCOMPARE(int(model.ServerCount()), accounts);
    if (accounts > 0)
        QVERIFY(model.Checked(accounts));
    // The load time is only reported. No limit is checked, so a slow machine does not fail the
    // test.
    qInfo("loaded in %lld ms", clock.elapsed());
}

// Ports 1 to 65535 are accepted and anything else falls back to 110. The range must be checked
// before the value is narrowed to 16 bits: 65536 would become 0, and -995 would pass as 64541.
void tst_SettingsModel::storedPort_data()
{
    QTest::addColumn<QVariant>("stored"); // an invalid value: no key at all
    QTest::addColumn<int>("port");
    // A settings file from before ports were stored has no key: the account keeps port 110.
    QTest::newRow("no key") << QVariant() << 110;
    QTest::newRow("TLS port") << QVariant(995) << 995;
    QTest::newRow("lowest") << QVariant(1) << 1;
    QTest::newRow("highest") << QVariant(65535) << 65535;
    QTest::newRow("spaces around") << QVariant(" 1110 ") << 1110;
    QTest::newRow("zero") << QVariant(0) << 110;
    QTest::newRow("past 16 bits") << QVariant(65536) << 110;
    QTest::newRow("negative") << QVariant(-995) << 110;
    QTest::newRow("a word") << QVariant("pop3s") << 110;
    QTest::newRow("empty") << QVariant("") << 110;
}

void tst_SettingsModel::storedPort()
{
    QFETCH(QVariant, stored);
    QFETCH(int, port);
    Store(QStringLiteral("ServerCount"), 1);
    Store(QStringLiteral("Server1"), QStringLiteral("pop.example.jp"));
    // An invalid QVariant stands for "write no key", which is a different case from the row that
    // stores an empty text.
    if (stored.isValid())
        Store(QStringLiteral("Port1"), stored);
    SettingsModel model;
    frmSetting settings(model);
    QCOMPARE(int(model.Port(1)), port);
    // Saving writes the port the model settled on, so a damaged entry such as "pop3s" is replaced
    // by 110 in the file.
    settings.SaveSettings();
    QCOMPARE(Raw().value(QStringLiteral("Port1")).toInt(), port);
}

void tst_SettingsModel::storedSecurity_data()
{
    QTest::addColumn<QVariant>("security"); // an invalid value: no key at all
    QTest::addColumn<QVariant>("pin");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("pinRead");
    // 64 hexadecimal digits, which is 32 bytes. The row with colons stores the same bytes as
    // 01:23:45 and so on in lower case, and expects them back in upper case without separators.
    const QString digits = QStringLiteral("0123456789ABCDEF").repeated(4);
    // Accounts stored before the setting existed keep speaking plain POP3.
    QTest::newRow("no keys") << QVariant() << QVariant() << 0 << QString();
    QTest::newRow("none") << QVariant(0) << QVariant() << 0 << QString();
    QTest::newRow("SSL/TLS, pinned") << QVariant(1) << QVariant(digits) << 1 << digits;
    QTest::newRow("STARTTLS, pin in lower case with colons")
        << QVariant(2) << QVariant(QByteArray::fromHex(digits.toLatin1()).toHex(':')) << 2
        << digits;
    // A damaged value never turns into plain text, and a damaged pin is kept, so that it
    // matches no certificate rather than none being required.
    QTest::newRow("unknown number") << QVariant(7) << QVariant() << 1 << QString();
    QTest::newRow("a word, a short pin")
        << QVariant("tls") << QVariant("ABCD") << 1 << QStringLiteral("ABCD");
}

// Checks the reading first, then that a save writes the same mode and pin back, and last that
// emptying the list removes both keys.
void tst_SettingsModel::storedSecurity()
{
    QFETCH(QVariant, security);
    QFETCH(QVariant, pin);
    QFETCH(int, mode);
    QFETCH(QString, pinRead);
    Store(QStringLiteral("ServerCount"), 1);
    Store(QStringLiteral("Server1"), QStringLiteral("pop.example.jp"));
    if (security.isValid())
        Store(QStringLiteral("Security1"), security);
    if (pin.isValid())
        Store(QStringLiteral("CertPin1"), pin);
    SettingsModel model;
    frmSetting settings(model);
    QCOMPARE(int(model.Security(1)), mode);
    QCOMPARE(model.CertPin(1), pinRead);
    settings.SaveSettings();
    QCOMPARE(Raw().value(QStringLiteral("Security1")).toInt(), mode);
    // A key that is not there reads as an empty text, so for the rows without a pin this passes
    // whether or not CertPin1 exists.
    QCOMPARE(Raw().value(QStringLiteral("CertPin1")).toString(), pinRead);
    // Deleted with the account's other keys.
    settings.lsvServer->clear();
    settings.SaveSettings();
    QVERIFY(!Raw().contains(QStringLiteral("Security1")));
    QVERIFY(!Raw().contains(QStringLiteral("CertPin1")));
}

// The scrambling depends on the password's length modulo 13 as well as on its characters, so the
// rows vary both. Lengths 2 to 30 take in every remainder at least twice, including the step from
// 12 to 13, where the key drops from 13 to 1.
void tst_SettingsModel::scramblerRoundTrips_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("empty") << QString();
    QTest::newRow("one character") << QStringLiteral("a");
    QTest::newRow("ASCII") << QStringLiteral("s3cr3t!Pass");
    for (int length = 2; length <= 30; ++length)
        QTest::addRow("length %d", length) << QString(length, u'z');
    QTest::newRow("kana and kanji") << QStringLiteral("パスワード漢字");
    QTest::newRow("half-width kana") << QStringLiteral("ｱｲｳｴｵ");
    QTest::newRow("NEC and IBM rows") << QStringLiteral("①ⅰ≒");
    QTest::newRow("control codes and DEL") << QStringLiteral("\x01\x7f ~");
    QTest::newRow("NUL") << QString(QChar(0)) + QStringLiteral("x");
    QTest::newRow("last double-byte code") << QString(QChar(0x9ED1)) + QChar(0x2170);
    QTest::newRow("cannot be held by the code page") << QStringLiteral("pass€😀word");
}

void tst_SettingsModel::scramblerRoundTrips()
{
    QFETCH(QString, password);
    const QString scrambled = frmSetting::ScramblePassword(password);
    QCOMPARE(frmSetting::UnscramblePassword(scrambled), password);
    // Scrambling keeps the length, except that the row with the euro sign and the emoji, which
    // code page 932 lacks, is not held to this. It still has to come back unchanged.
    if (!password.contains(u'€'))
        QCOMPARE(scrambled.size(), password.size());
    // A lone surrogate would not survive being encoded as UTF-8, and the password could then not
    // be recovered from the file.
    for (QChar c : scrambled)
        QVERIFY2(!c.isSurrogate(), "a scrambled text must be storable as it is");
    // And through the store, as across two runs.
    {
        SettingsModel model;
        frmSetting settings(model);
        AddAccountRow(settings, QStringLiteral("h"), QStringLiteral("u"), password);
        settings.SaveSettings();
    }
    SettingsModel nextModel;
    frmSetting next(nextModel);
    QCOMPARE(nextModel.Password(1), password);
}

// A round trip alone would also succeed if scrambling did nothing, so this checks that the text
// really changes. An empty password stays empty.
void tst_SettingsModel::scrambledTextIsNotThePassword()
{
    const QString password = QStringLiteral("hunter2hunter2");
    const QString scrambled = PasswordScrambler::ScramblePassword(password);
    QVERIFY(scrambled != password);
    QVERIFY(!scrambled.contains(QStringLiteral("hunter")));
    QCOMPARE(PasswordScrambler::ScramblePassword(QString()), QString());
}

// Worked out by hand from the rule (base 13: key = length mod 13 + 1, mask = 13 - key; odd
// positions add the key, even ones subtract it, then XOR the mask), on code-page-932 codes. A
// changed key or rule would still round-trip, but would garble every password already stored.
void tst_SettingsModel::scramblerFixedVectors_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QList<char16_t>>("scrambled");
    // Length 1 gives key 1 + 1 = 2 and mask 13 - 2 = 11. The letter is at position 1, which is
    // odd, so 0x61 + 2 = 0x63, and XOR 0x0B makes 0x68.
    QTest::newRow("one character, key 2") << QStringLiteral("a") << QList<char16_t>{0x68};
    QTest::newRow("six characters, key 7")
        << QStringLiteral("secret") << QList<char16_t>{0x7C, 0x58, 0x6C, 0x6D, 0x6A, 0x6B};
    // Length 12 gives key 13 and mask 0, so the XOR changes nothing and the alternation shows by
    // itself: p is 0x70 + 0x0D = 0x7D, a is 0x61 - 0x0D = 0x54.
    QTest::newRow("twelve characters, key 13 and no mask")
        << QStringLiteral("passwordpass")
        << QList<char16_t>{0x7D, 0x54, 0x80, 0x66, 0x84, 0x62, 0x7F, 0x57, 0x7D, 0x54, 0x80, 0x66};
    // 13 modulo 13 is 0, so the key starts over at 1, with mask 12: a is (0x61 + 1) XOR 0x0C =
    // 0x6E, and b is (0x62 - 1) XOR 0x0C = 0x6D.
    QTest::newRow("thirteen characters, key 1")
        << QStringLiteral("abcdefghijklm")
        << QList<char16_t>{0x6E, 0x6D, 0x68, 0x6F, 0x6A, 0x69, 0x64,
                           0x6B, 0x66, 0x65, 0x60, 0x67, 0x62};
    // パ is 8370 and ス 8358 in the code page.
    QTest::newRow("double-byte codes") << QStringLiteral("パス") << QList<char16_t>{0x8379, 0x835F};
    // NUL counts as a character and does not end the text. The length is 2, so the key is 3 and
    // the mask 10: (0 + 3) XOR 0x0A = 0x09, and x gives (0x78 - 3) XOR 0x0A = 0x7F.
    QTest::newRow("NUL") << QString(QChar(0)) + u'x' << QList<char16_t>{0x09, 0x7F};
}

void tst_SettingsModel::scramblerFixedVectors()
{
    QFETCH(QString, password);
    QFETCH(QList<char16_t>, scrambled);
    // One UTF-16 unit for each scrambled code. A double-byte code fills a single unit and counts
    // once in the length: パス has length 2, so its first unit is (0x8370 + 3) XOR 0x0A = 0x8379.
    QString expected;
    for (char16_t unit : scrambled)
        expected.append(QChar(unit));
    QCOMPARE(PasswordScrambler::ScramblePassword(password), expected);
    QCOMPARE(PasswordScrambler::UnscramblePassword(expected), password);
}

void tst_SettingsModel::dialogEditsReachTheModelOnlyOnOk_data()
{
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("way"); // "ok", "cancel" or "close"
    // Crosses six edits with three ways of leaving the dialog, 18 rows in all, each named after
    // its pair.
    for (const char* edit : {"add", "edit", "delete", "untick account", "beep box", "interval"})
        for (const char* way : {"ok", "cancel", "close"})
            QTest::addRow("%s, %s", edit, way) << edit << way;
}

void tst_SettingsModel::dialogEditsReachTheModelOnlyOnOk()
{
    QFETCH(QString, edit);
    QFETCH(QString, way);
    // The stored values are chosen so that every edit changes something: the interval goes from 10
    // to 30, and both accounts start out checked because no CheckUser key is written.
    Store(QStringLiteral("Interval"), 10);
    Store(QStringLiteral("ServerCount"), 2);
    for (int i = 1; i <= 2; ++i) {
        Store(QStringLiteral("Server%1").arg(i), QStringLiteral("pop%1.example.jp").arg(i));
        Store(QStringLiteral("User%1").arg(i), QStringLiteral("user%1").arg(i));
        Store(QStringLiteral("Password%1").arg(i),
              PasswordScrambler::ScramblePassword(QStringLiteral("pw%1").arg(i)));
    }
    SettingsModel model;
    frmSetting dialog(model);
    // Both snapshots are taken once the model and dialog exist, so any later difference comes from
    // the edit or from the way the dialog is closed.
    const QString before = Dump(model.Values());
    const QMap<QString, QString> storedBefore = Section(FilePath());
    QSignalSpy changed(&model, &SettingsModel::Changed);

    bool driven = false;
    // ShowModal does not return until the dialog is closed, so the steps to take inside it must be
    // set up beforehand. They then run while it is open.
    WhenModal<frmSetting> user([&](frmSetting* d) {
        d->lsvServer->setCurrentItem(d->lsvServer->topLevelItem(0));
        if (edit == QLatin1String("add") || edit == QLatin1String("edit")) {
            // The add and edit buttons open a second modal dialog within their click, so its
            // driver has to exist before the button is pressed.
            WhenModal<frmServer> account([&](frmServer* a) {
                a->txtServer->setText(QStringLiteral("new.example.jp"));
                a->txtUser->setText(QStringLiteral("new-user"));
                a->txtPassword->setText(QStringLiteral("new-pw"));
                a->cmdOK->click();
            });
            (edit == QLatin1String("add") ? d->cmdAdd : d->cmdEdit)->click();
            QVERIFY(account.Ran());
        } else if (edit == QLatin1String("delete")) {
            d->cmdDelete->click();
        } else if (edit == QLatin1String("untick account")) {
            d->lsvServer->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
        } else if (edit == QLatin1String("beep box")) {
            d->chkBeep->click();
        } else {
            d->sldInterval->setValue(30);
        }
        QVERIFY(Dump(d->EditedValues()) != before); // the dialog holds the edit...
        QCOMPARE(Dump(model.Values()), before);     // ...and the model does not
        QCOMPARE(changed.count(), 0);
        QCOMPARE(Section(FilePath()), storedBefore);
        // A failed check in this lambda leaves only the lambda, not the test function. The flag is
        // set after the last check, so the QVERIFY on it further down stops the test if one of
        // them failed.
        driven = true;
        if (way == QLatin1String("ok"))
            d->cmdOK->click();
        else if (way == QLatin1String("cancel"))
            d->cmdCancel->click();
        else
            PressCloseBox(d);
    });
    dialog.ShowModal();
    QVERIFY(user.Ran());
    QVERIFY(driven);
    QVERIFY(!dialog.isVisible());

    if (way == QLatin1String("ok")) {
        // One OK gives exactly one Changed, however many values or accounts are affected.
        // Listeners are told once, about the whole set.
        QCOMPARE(changed.count(), 1);
        QVERIFY(Dump(model.Values()) != before);
        QCOMPARE(Dump(model.Values()), Dump(dialog.EditedValues()));
        QVERIFY(Section(FilePath()) != storedBefore);
        // What was stored is what the model answers with, as the next run reads it.
        QCOMPARE(Dump(SettingsModel().Values()), Dump(model.Values()));
    } else {
        QCOMPARE(changed.count(), 0);
        QCOMPARE(Dump(model.Values()), before);
        QCOMPARE(Dump(dialog.EditedValues()), before); // the controls show the model again
        QCOMPARE(Section(FilePath()), storedBefore);
    }
}

// Separates the two signals: the pause setter reports through CheckPauseChanged alone, while
// Commit and also Load report a new set of values through Changed.
void tst_SettingsModel::changedFiresOnCommitOnly()
{
    SettingsModel model;
    QSignalSpy changed(&model, &SettingsModel::Changed);
    QSignalSpy paused(&model, &SettingsModel::CheckPauseChanged);
    qint16 seen = -1;
    // Reads the model from inside the signal, which shows that the values are in place before
    // Changed is emitted. The starting -1 is no possible interval. The lambda refers to locals,
    // and the connection ends with the model, which is local too.
    connect(&model, &SettingsModel::Changed, this, [&] { seen = model.Interval(); });

    model.SetCheckPause(true); // stored at once, but no new set of values
    QCOMPARE(changed.count(), 0);
    QCOMPARE(paused.count(), 1);
    QCOMPARE(paused.at(0).at(0).toBool(), true);

    // The copy is taken after the pause was switched on, so committing it keeps the pause. A copy
    // taken earlier would have switched it off again.
    SettingsValues values = model.Values();
    values.Interval = 15;
    model.Commit(values);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(seen, qint16(15)); // a listener reads the committed values
    QVERIFY(model.CheckPause());

    // Reads the file again, so the interval of 15 below also shows that Commit had stored it.
    model.Load();
    QCOMPARE(changed.count(), 2);
    QCOMPARE(model.Interval(), qint16(15));
}

void tst_SettingsModel::commitStoresWhatTheSaveStored()
{
    // A file as an earlier save left it: three accounts, an action the options do not name.
    Store(QStringLiteral("ServerCount"), 3);
    for (int i = 1; i <= 3; ++i) {
        Store(QStringLiteral("Server%1").arg(i), QStringLiteral("old%1").arg(i));
        // Pins of 64 digits under all three numbers, each of which must go: the new first account
        // has no pin, the second has a different one, and there is no third account any more.
        Store(QStringLiteral("CertPin%1").arg(i), QStringLiteral("AB").repeated(32));
    }
    Store(QStringLiteral("Action"), 7);
    const QString pin = QStringLiteral("0123456789ABCDEF").repeated(4);

    SettingsModel model;
    SettingsValues values;
    // Checked, Port and Security are left at the defaults of the struct, which appear in the
    // expected file as -1, 110 and 0.
    SettingsValues::Account plain;
    plain.Server = QStringLiteral("pop.example.jp");
    plain.User = QStringLiteral("ユーザー");
    plain.Password = QStringLiteral("パス ワード①");
    SettingsValues::Account pinned;
    pinned.Server = QStringLiteral("::1");
    pinned.User = QStringLiteral("taro");
    pinned.Password = QStringLiteral("secret");
    pinned.Checked = false;
    pinned.Port = 995;
    pinned.Security = 1;
    pinned.CertPin = pin;
    values.Accounts = {plain, pinned};
    values.Interval = 45;
    values.CheckPause = 1;
    // The first element is the unused index 0, so columns 1 to 5 are 1, 0, 1, 1, 0, as in the
    // expected keys ItemVisible1 to ItemVisible5.
    values.ItemVisible = {0, 1, 0, 1, 1, 0};
    values.Action = -1; // neither option selected: the stored action stays
    values.Beep = 1;
    values.DesktopNotify = 0;
    model.Commit(values);

    // Exactly the keys and texts the dialog's save has always written (no session bus here, so
    // the passwords go to the file).
    const QMap<QString, QString> expected = {
        {"ServerCount", "2"},  {"Server1", "pop.example.jp"},
        {"User1", "ユーザー"}, {"Password1", PasswordScrambler::ScramblePassword(plain.Password)},
        {"CheckUser1", "-1"},  {"Port1", "110"},
        {"Security1", "0"},    {"Server2", "::1"},
        {"User2", "taro"},     {"Password2", PasswordScrambler::ScramblePassword(pinned.Password)},
        {"CheckUser2", "0"},   {"Port2", "995"},
        {"Security2", "1"},    {"CertPin2", pin},
        {"Interval", "45"},    {"CheckPause", "1"},
        {"ItemVisible1", "1"}, {"ItemVisible2", "0"},
        {"ItemVisible3", "1"}, {"ItemVisible4", "1"},
        {"ItemVisible5", "0"}, {"Action", "7"},
        {"Beep", "1"},         {"DesktopNotify", "0"},
    };
    // The whole section must match, so leftovers fail it as well. CertPin1 must be gone, since an
    // account without a pin has no such key, and so must Server3 and CertPin3.
    QCOMPARE(Section(FilePath()), expected);

    // The next run reads back what was committed, and its dialog shows it; its OK, with nothing
    // changed, stores the same file again.
    SettingsModel next;
    // The committed -1 means "leave the stored action alone" and is not itself stored, so the next
    // model reads the 7 from the file, while all the other values come back as committed.
    SettingsValues reread = values;
    reread.Action = 7; // the action the file kept
    QCOMPARE(Dump(next.Values()), Dump(reread));
    frmSetting dialog(next);
    QCOMPARE(Dump(dialog.EditedValues()), Dump(values)); // neither option shows action 7
    // The dialog again hands over -1, as neither option is selected, so the 7 survives this save
    // as well and repeated saves do not alter the file.
    dialog.SaveSettings();
    QCOMPARE(Section(FilePath()), expected);
}

// Supplies main with the application object that the widgets need. The Q_OBJECT class is defined
// in a .cpp, so its moc output has to be included after it, as the next line does, or the program
// would not link.
QTEST_MAIN(tst_SettingsModel)
#include "tst_settingsmodel.moc"
