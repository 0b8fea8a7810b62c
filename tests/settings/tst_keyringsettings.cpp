/*
 * Runs the settings dialog, its model and a mail check pass against a live keyring service and
 * mail server, and checks where passwords end up: in the keyring, scrambled in the settings file,
 * or both for a while. A test typically stores accounts through a dialog save, changes something,
 * saves or checks again, then compares the raw file with the keyring's contents. The settings file
 * is cleared before each test, but the keyring keeps its secrets and its locked state, so what one
 * test leaves is there for the next. Qt Test runs the slots in the order of their declaration, and
 * the last ones rely on that.
 */
#include "mail/CheckCycle.h"
#include "platform/Keyring.h"
#include "platform/MessageDialogs.h"
#include "platform/SettingsStore.h"
#include "platform/TextSocket.h"
#include "settings/SettingsModel.h"
#include "settings/frmServer.h"
#include "settings/frmSetting.h"
#include "support/AccountRows.h"
#include "support/ChildProcess.h"
#include "support/DialogDriving.h"
#include "support/DialogSignIn.h"
#include "support/DovecotFixture.h"
#include "support/KeyringFixture.h"
#include "support/MailFakes.h"
#include "support/MessageFactory.h"
#include "support/OneSession.h"
#include "support/TempConfig.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <memory>
#include <optional>

#include <unistd.h>

namespace {

// Two values in braces make an account whose password stays in the keyring; a third value of false
// makes StoreAccounts put it back into the file.
struct Account
{
    QString user, password;
    bool inKeyring = true; // else scrambled in the file, as an older version left it
};

// This is also part of the name a password has in the keyring, so accounts stored with another
// host would not be found through Key.
const QString Host = QStringLiteral("127.0.0.1");

} // namespace

// The accounts' passwords in a real GNOME Keyring on a private session bus, as the settings
// dialog stores them and a check pass reads them, with a private Dovecot to log in to.
class tst_KeyringSettings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void saveMovesScrambledPasswordsToTheKeyring();
    void checkReadsPasswordsFromTheKeyring();
    void editingFollowsTheAccount_data();
    void editingFollowsTheAccount();
    void signInReachesTheKeyringWithItsAccount_data();
    void signInReachesTheKeyringWithItsAccount();
    void goneAccountLeavesTheKeyringAfterTheFile();
    void unsavedFileKeepsTheSecretsItNames();
    void withoutBusTheFileIsUsedAsBefore();
    void choosingTheFileMovesPasswordsBack();
    void leftoverSecretGoesAtALaterSave();
    void listCommandReadsTheKeyring();
    // The three tests from here on must stay in this order at the end: this one leaves the keyring
    // locked with the passwords of alice and bob in it, the next one needs those, and the last one
    // stops the service for good.
    void lockedKeyringAsksOncePerPass();
    void lockedKeyringPromptsOncePerSave_data();
    void lockedKeyringPromptsOncePerSave();
    void withoutServiceTheFileIsUsedAsBefore();

private:
    // The name under which an account's password is kept in the keyring.
    QString Key(const QString& user) const;
    void StoreAccounts(const QList<Account>& accounts);
    // Opens the settings file afresh at each call and destroys the object of the call before, so a
    // reference from an earlier call must not be used after a new one.
    QSettings& Raw();
    // One check pass over the stored accounts, as the next run of the program makes it.
    QString Pass(SettingsModel& settings, int* rows = nullptr);
    // Shared by the tests that take away the bus or the service. It needs a cleared settings file,
    // since it expects its one account to get number 1.
    void ExpectFileAsBefore();

    std::unique_ptr<TempConfig> m_config;
    KeyringFixture m_keyring;
    DovecotFixture m_dovecot;
    // Declared last, so it is destroyed first: QSettings writes its pending changes on
    // destruction, while the other members still exist.
    std::unique_ptr<QSettings> m_raw;
};

// A failed check here makes Qt Test skip the tests. The bus comes before the keyring, which is
// reached over it, and the server must be running before a test asks for its port in Key.
void tst_KeyringSettings::initTestCase()
{
    m_config = std::make_unique<TempConfig>();
    MessageDialogs::Instance().SetScripted(true);
    QVERIFY2(m_keyring.StartBus(), qPrintable(m_keyring.Error()));
    QVERIFY2(m_keyring.StartKeyring(), qPrintable(m_keyring.Error()));
    QList<QByteArray> two;
    for (const GeneratedMessage& m : MessageFactory(15).MakeMany(2))
        two.append(m.raw);
    // The mailboxes differ so that a result shows whose was read: alice has two messages, bob none
    // and carol one. The tests count on these numbers.
    m_dovecot.AddUser("alice", "alice-pw", two);
    m_dovecot.AddUser("bob", "bob-pw");
    m_dovecot.AddUser("carol", "carol-pw", two.mid(0, 1));
    QVERIFY2(m_dovecot.Start(), qPrintable(m_dovecot.Error()));
}

// Runs before each test function and also before each data row.
void tst_KeyringSettings::init()
{
    // Goes first because an open QSettings could still write pending values when destroyed, which
    // would put old entries back into the cleared file.
    m_raw.reset();
    QSettings ini(SettingsStore().FilePath(), QSettings::IniFormat);
    ini.clear();
    ini.sync();
    // Drops message boxes recorded by the test before, so that a test can count its own.
    MessageDialogs::Instance().TakeShown();
}

QString tst_KeyringSettings::Key(const QString& user) const
{
    return user + u'@' + Host + u':' + QString::number(m_dovecot.Port());
}

// The group is opened here, so callers use bare names such as "User1". Values set through the
// result reach the disk at sync() or when m_raw is destroyed; that is why callers reset m_raw
// before they build a model that has to see them.
QSettings& tst_KeyringSettings::Raw()
{
    m_raw = std::make_unique<QSettings>(SettingsStore().FilePath(), QSettings::IniFormat);
    m_raw->beginGroup(QStringLiteral("frmSetting"));
    return *m_raw;
}

// Account i of the list gets number i + 1 in the file. The save covers the accounts with inKeyring
// false too, and afterwards just their entries in the file are changed, so a copy of such a
// password may remain in the keyring. Needs a keyring that is running and unlocked.
void tst_KeyringSettings::StoreAccounts(const QList<Account>& accounts)
{
    // Passwords for the keyring go there through a save; the others are written to the file
    // afterwards, as an older version left them.
    {
        // The block ends the dialog and the model before the file is edited by hand below.
        SettingsModel model;
        frmSetting settings(model);
        for (const Account& account : accounts)
            AddAccountRow(settings, Host, account.user, account.password, true, m_dovecot.Port());
        settings.SaveSettings();
    }
    QSettings& raw = Raw();
    for (int i = 1; i <= accounts.size(); ++i) {
        if (accounts[i - 1].inKeyring)
            continue;
        // Both entries have to change: "PasswordIn3" says that the third password is in the
        // keyring, and without it "Password3" holds the scrambled text itself.
        raw.remove(QStringLiteral("PasswordIn%1").arg(i));
        raw.setValue(QStringLiteral("Password%1").arg(i),
                     frmSetting::ScramblePassword(accounts[i - 1].password));
    }
    raw.sync();
    m_raw.reset();
}

// Returns the log of the pass. If the pass doesn't end, it returns a text that no log check of the
// callers matches and leaves rows as it was, so callers start with 0.
QString tst_KeyringSettings::Pass(SettingsModel& settings, int* rows)
{
    // The window and the timers are declared before the cycle, which is given pointers to them, so
    // they outlive it.
    FakeMailWindow window;
    QTimer timCheck, timBeep;
    CheckCycle cycle(&window, &settings, &timCheck, &timBeep);
    cycle.SetReplyTimeOut(10000);
    cycle.MinuteCount = settings.Interval(); // the pass starts at once, as a check now does
    if (!RunCheckToEnd(cycle))
        return QStringLiteral("the pass did not end");
    if (rows)
        *rows = window.MailRowCount();
    return window.log;
}

// Writes the file by hand with scrambled passwords and no "PasswordIn" entries, then opens and
// saves it once without any change by the user. The second account has a user name and a password
// outside ASCII, to show that both survive the scrambling and the keyring.
void tst_KeyringSettings::saveMovesScrambledPasswordsToTheKeyring()
{
    QSettings& raw = Raw();
    raw.setValue(QStringLiteral("ServerCount"), 2);
    const QStringList users = {QStringLiteral("alice"), QStringLiteral("ユーザー")};
    const QStringList passwords = {QStringLiteral("alice-pw"), QStringLiteral("パス ワード①")};
    for (int i = 1; i <= 2; ++i) {
        raw.setValue(QStringLiteral("Server%1").arg(i), Host);
        raw.setValue(QStringLiteral("User%1").arg(i), users[i - 1]);
        raw.setValue(QStringLiteral("Password%1").arg(i),
                     frmSetting::ScramblePassword(passwords[i - 1]));
        raw.setValue(QStringLiteral("Port%1").arg(i), m_dovecot.Port());
    }
    // The model below reads the file, so the values must be on disk first.
    raw.sync();
    {
        SettingsModel model;
        frmSetting settings(model);
        // A password scrambled in the file is known as soon as the settings are loaded, without a
        // fetch.
        QCOMPARE(model.Password(2), passwords[1]);
        settings.SaveSettings();
    }
    for (int i = 1; i <= 2; ++i) {
        QCOMPARE(m_keyring.Lookup(QStringLiteral("mirobu"), Key(users[i - 1])), passwords[i - 1]);
        QCOMPARE(Raw().value(QStringLiteral("PasswordIn%1").arg(i)).toString(), "keyring");
        // The scrambled copy must be gone from the file, not just joined by the keyring entry.
        QVERIFY(!Raw().contains(QStringLiteral("Password%1").arg(i)));
        QCOMPARE(Raw().value(QStringLiteral("User%1").arg(i)).toString(), users[i - 1]);
    }

    SettingsModel nextModel;
    frmSetting next(nextModel); // the next run knows the passwords only once it has asked for them
    QCOMPARE(nextModel.Password(2), QString());
    // A fetch that succeeds reports an empty reason. Starting from another text makes the wait
    // below end at the callback; an empty start would pass before any answer.
    QString refusal = QStringLiteral("unanswered");
    nextModel.FetchPassword(nextModel.AccountAt(2), &nextModel,
                            [&refusal](const QString&, const QString& why) { refusal = why; });
    // Runs the event loop while it waits, so that the answer can be delivered.
    QTRY_COMPARE(refusal, QString());
    QCOMPARE(nextModel.Password(2), passwords[1]);
}

void tst_KeyringSettings::checkReadsPasswordsFromTheKeyring()
{
    StoreAccounts({{QStringLiteral("alice"), QStringLiteral("alice-pw")},
                   {QStringLiteral("bob"), QStringLiteral("bob-pw")}});
    // Taken after the accounts are stored, so that a prompt during the save would not count
    // against the pass.
    const int prompts = m_keyring.PromptCount();
    SettingsModel model;
    frmSetting settings(model);
    int rows = 0;
    const QString log = Pass(model, &rows);
    QCOMPARE(rows, 2);
    // Two messages for alice and none for bob: both lines appear only if both logins worked with
    // the passwords from the keyring.
    QVERIFY2(log.contains(QStringLiteral("メールが2通あります")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("メールは有りません")), qPrintable(log));
    // The log must neither report trouble with the keyring nor show a password.
    QVERIFY(!log.contains(QStringLiteral("キーリング")));
    QVERIFY(!log.contains(QStringLiteral("alice-pw")));
    QCOMPARE(m_keyring.PromptCount(), prompts);
}

void tst_KeyringSettings::editingFollowsTheAccount_data()
{
    QTest::addColumn<QString>("change"); // what the user does to account 1, alice
    QTest::newRow("new password") << "password";
    QTest::newRow("new user name") << "user";
    QTest::newRow("account deleted") << "delete";
}

// Changes account 1 in one of three ways, presses OK and checks that its secret moves, changes or
// goes with it while bob's stays. StoreAccounts writes alice's password again for each row, so a
// row does not depend on what the one before did to it.
void tst_KeyringSettings::editingFollowsTheAccount()
{
    QFETCH(QString, change);
    StoreAccounts({{QStringLiteral("alice"), QStringLiteral("alice-pw")},
                   {QStringLiteral("bob"), QStringLiteral("bob-pw")}});
    SettingsModel model;
    frmSetting dialog(model);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    dialog.lsvServer->setCurrentItem(dialog.lsvServer->topLevelItem(0));
    if (change == QStringLiteral("delete")) {
        QTest::mouseClick(dialog.cmdDelete, Qt::LeftButton);
    } else {
        QString openedWith;
        // The driver must exist before the click on cmdEdit: the click returns only after the
        // modal account dialog has closed, and the driver works the dialog meanwhile.
        WhenModal<frmServer> driver([&](frmServer* account) {
            // The password comes out of the keyring for the edit.
            openedWith = account->txtPassword->text();
            // One box gets the prefix: the user name becomes "new-alice", or the password
            // "new-alice-pw". The other keeps its text.
            QLineEdit* box =
                change == QStringLiteral("user") ? account->txtUser : account->txtPassword;
            box->setText(QStringLiteral("new-") + box->text());
            QTest::mouseClick(account->cmdOK, Qt::LeftButton);
        });
        QTest::mouseClick(dialog.cmdEdit, Qt::LeftButton);
        QVERIFY(driver.Ran());
        QCOMPARE(openedWith, QStringLiteral("alice-pw"));
    }
    QTest::mouseClick(dialog.cmdOK, Qt::LeftButton);
    QVERIFY(dialog.isHidden());

    const QString mirobu = QStringLiteral("mirobu");
    QCOMPARE(m_keyring.Lookup(mirobu, Key(QStringLiteral("bob"))), QStringLiteral("bob-pw"));
    if (change == QStringLiteral("password")) {
        QCOMPARE(m_keyring.Lookup(mirobu, Key(QStringLiteral("alice"))), "new-alice-pw");
    } else if (change == QStringLiteral("user")) {
        // The user name is part of the key, so a new name means a new secret with the same
        // password, and the old one must go.
        QVERIFY(m_keyring.Lookup(mirobu, Key(QStringLiteral("alice"))).isNull());
        QCOMPARE(m_keyring.Lookup(mirobu, Key(QStringLiteral("new-alice"))), "alice-pw");
    } else {
        QVERIFY(m_keyring.Lookup(mirobu, Key(QStringLiteral("alice"))).isNull());
        // Bob moves up from number 2 to number 1, and no entry of the old second account may stay
        // behind.
        QCOMPARE(Raw().value(QStringLiteral("ServerCount")).toInt(), 1);
        QVERIFY(!Raw().contains(QStringLiteral("PasswordIn2")));
    }
    // Whatever was changed, no scrambled password may have come back into the file.
    for (int i = 1; i <= Raw().value(QStringLiteral("ServerCount")).toInt(); ++i)
        QVERIFY(!Raw().contains(QStringLiteral("Password%1").arg(i)));
}

// Checks the order of a save: the file without alice is on disk before her secret is removed. In
// the other order, a program killed in between would leave a file that names a secret which no
// longer exists.
void tst_KeyringSettings::goneAccountLeavesTheKeyringAfterTheFile()
{
    StoreAccounts({{QStringLiteral("alice"), QStringLiteral("alice-pw")},
                   {QStringLiteral("bob"), QStringLiteral("bob-pw")}});
    SettingsModel model;
    frmSetting dialog(model);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    dialog.lsvServer->setCurrentItem(dialog.lsvServer->topLevelItem(0));
    QTest::mouseClick(dialog.cmdDelete, Qt::LeftButton);

    // The stopped keyring holds the save's first request, the removal of alice's password: what
    // the file on disk says meanwhile is what a program killed then would leave.
    QVERIFY2(m_keyring.Pause(), qPrintable(m_keyring.Error()));
    std::optional<QByteArray> onDisk;
    QTimer look;
    look.setInterval(20);
    // Fires inside SaveSettings, which runs events while it waits for the keyring. The first tick
    // during the commit copies the file and then lets the keyring go on; without that Resume the
    // save would go on waiting. Later ticks return at once because onDisk is set.
    connect(&look, &QTimer::timeout, this, [&] {
        if (onDisk || !model.Committing())
            return;
        QFile file(SettingsStore().FilePath());
        onDisk = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
        m_keyring.Resume();
    });
    look.start();
    dialog.SaveSettings();
    look.stop();
    // Covers the case where no tick came during a commit; the keyring must not stay stopped for
    // the tests that follow.
    m_keyring.Resume();
    QVERIFY(onDisk.has_value()); // the save waited for the keyring
    QVERIFY2(onDisk->contains("User1=bob") && !onDisk->contains("alice"), onDisk->constData());
    QVERIFY(m_keyring.Lookup(QStringLiteral("mirobu"), Key(QStringLiteral("alice"))).isNull());
    QCOMPARE(m_keyring.Lookup(QStringLiteral("mirobu"), Key(QStringLiteral("bob"))), "bob-pw");
}

// Deletes alice in the dialog while the file can't be saved. Her secret must then stay, because
// the file on disk still refers to it.
void tst_KeyringSettings::unsavedFileKeepsTheSecretsItNames()
{
    StoreAccounts({{QStringLiteral("alice"), QStringLiteral("alice-pw")},
                   {QStringLiteral("bob"), QStringLiteral("bob-pw")}});
    // The settings file becomes a link to another user's file, which is read but never written.
    const QString path = SettingsStore().FilePath();
    const QString target = path + QStringLiteral(".other");
    QVERIFY(QFile::rename(path, target));
    const QByteArray native = QFile::encodeName(target);
    // Changing the owner needs root. Without it the file is renamed back before the skip, so that
    // the next test finds it in its place.
    if (::chown(native.constData(), 65534, 65534) != 0) {
        QFile::rename(target, path);
        QSKIP("only root can give the file to another user");
    }
    QVERIFY(QFile::link(target, path));
    {
        SettingsModel model;
        frmSetting dialog(model);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        dialog.lsvServer->setCurrentItem(dialog.lsvServer->topLevelItem(0));
        QTest::mouseClick(dialog.cmdDelete, Qt::LeftButton);
        dialog.SaveSettings();
    }
    // Removes the link, not the file behind it. The file then gets its owner and its name back
    // before the checks read it.
    QFile::remove(path);
    QVERIFY(::chown(native.constData(), ::geteuid(), ::getegid()) == 0);
    QVERIFY(QFile::rename(target, path));
    // The file still names alice's password in the keyring, so the keyring keeps it.
    QCOMPARE(Raw().value(QStringLiteral("User1")).toString(), QStringLiteral("alice"));
    QCOMPARE(m_keyring.Lookup(QStringLiteral("mirobu"), Key(QStringLiteral("alice"))),
             QStringLiteral("alice-pw"));
}

void tst_KeyringSettings::ExpectFileAsBefore()
{
    {
        SettingsModel model;
        frmSetting settings(model);
        AddAccountRow(settings, Host, QStringLiteral("carol"), QStringLiteral("carol-pw"), true,
                      m_dovecot.Port());
        settings.show();
        // The label is polled because the dialog may learn only after it is shown whether there is
        // a keyring.
        QTRY_COMPARE(settings.lblPasswordPlace->text(),
                     QStringLiteral("パスワードの保管先: 設定ファイル(キーリングなし)"));
        settings.SaveSettings();
    }
    // The file was empty, so carol is account 1. Her password must be there scrambled, with no
    // entry that points to the keyring.
    QCOMPARE(Raw().value(QStringLiteral("Password1")).toString(),
             frmSetting::ScramblePassword(QStringLiteral("carol-pw")));
    QVERIFY(!Raw().contains(QStringLiteral("PasswordIn1")));
    SettingsModel nextModel;
    frmSetting next(nextModel);
    // Unlike a password kept in the keyring, this one is known to the next run without a fetch.
    QCOMPARE(nextModel.Password(1), QStringLiteral("carol-pw"));
    int rows = 0;
    const QString log = Pass(nextModel, &rows);
    // Carol's mailbox holds one message, so one row proves that the login with the password from
    // the file worked.
    QCOMPARE(rows, 1);
    QVERIFY2(!log.contains(QStringLiteral("キーリング")), qPrintable(log));
}

// First shows that the keyring is found while the bus address is set, so that the change seen
// afterwards comes from taking the address away.
void tst_KeyringSettings::withoutBusTheFileIsUsedAsBefore()
{
    {
        SettingsModel model;
        frmSetting settings(model);
        settings.show();
        QTRY_COMPARE(settings.lblPasswordPlace->text(),
                     QStringLiteral("パスワードの保管先: デスクトップのキーリング"));
    }
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    // A failed check in there returns just from that function, so the address is still put back
    // below for the tests that follow.
    ExpectFileAsBefore();
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
}

// Goes both ways: with "UseKeyring" at 0 a save brings the password into the file and removes the
// secret, and with the entry gone the next save takes it to the keyring again.
void tst_KeyringSettings::choosingTheFileMovesPasswordsBack()
{
    StoreAccounts({{QStringLiteral("alice"), QStringLiteral("alice-pw")}});
    Raw().setValue(QStringLiteral("UseKeyring"), 0);
    m_raw.reset();
    {
        SettingsModel model;
        frmSetting settings(model);
        settings.show();
        QCOMPARE(settings.lblPasswordPlace->text(),
                 QStringLiteral("パスワードの保管先: 設定ファイル(キーリング不使用)"));
        settings.SaveSettings();
    }
    QCOMPARE(Raw().value(QStringLiteral("Password1")).toString(),
             frmSetting::ScramblePassword(QStringLiteral("alice-pw")));
    QVERIFY(!Raw().contains(QStringLiteral("PasswordIn1")));
    QVERIFY(m_keyring.Lookup(QStringLiteral("mirobu"), Key(QStringLiteral("alice"))).isNull());

    // No entry at all means that the keyring is used.
    Raw().remove(QStringLiteral("UseKeyring"));
    m_raw.reset();
    {
        SettingsModel model;
        frmSetting settings(model);
        settings.SaveSettings();
    }
    QCOMPARE(Raw().value(QStringLiteral("PasswordIn1")).toString(), "keyring");
    QCOMPARE(m_keyring.Lookup(QStringLiteral("mirobu"), Key(QStringLiteral("alice"))), "alice-pw");
}

// The order of the accounts matters: bob comes first and his password can be read, then alice's
// fails. That leaves bob's in both places after the first save, which the second save has to clean
// up.
void tst_KeyringSettings::leftoverSecretGoesAtALaterSave()
{
    StoreAccounts({{QStringLiteral("bob"), QStringLiteral("bob-pw")},
                   {QStringLiteral("alice"), QStringLiteral("alice-pw")}});
    const QString mirobu = QStringLiteral("mirobu");
    Keyring keyring;
    QVERIFY(keyring.Remove(Key(QStringLiteral("alice"))).Ok()); // taken out by the user
    Raw().setValue(QStringLiteral("UseKeyring"), 0);
    m_raw.reset();

    // Bob's password goes to the file, alice's is not there: after that failure the save asks
    // the keyring nothing more, and bob's copy stays in it for now.
    SettingsModel model;
    frmSetting settings(model);
    settings.SaveSettings();
    QCOMPARE(Raw().value(QStringLiteral("Password1")).toString(),
             frmSetting::ScramblePassword(QStringLiteral("bob-pw")));
    // A password that could not be read keeps its entry, so that a later save can still find it.
    QCOMPARE(Raw().value(QStringLiteral("PasswordIn2")).toString(), "keyring");
    QCOMPARE(m_keyring.Lookup(mirobu, Key(QStringLiteral("bob"))), QStringLiteral("bob-pw"));

    // The next save that the keyring answers removes it, with alice's once hers is in the file.
    QVERIFY(keyring.Write(Key(QStringLiteral("alice")), QStringLiteral("alice-pw")).Ok());
    // This time alice's password can be read: it goes to the file as "Password2", and both secrets
    // leave the keyring.
    settings.SaveSettings();
    QCOMPARE(Raw().value(QStringLiteral("Password2")).toString(),
             frmSetting::ScramblePassword(QStringLiteral("alice-pw")));
    QVERIFY(m_keyring.Lookup(mirobu, Key(QStringLiteral("bob"))).isNull());
    QVERIFY(m_keyring.Lookup(mirobu, Key(QStringLiteral("alice"))).isNull());
}

void tst_KeyringSettings::listCommandReadsTheKeyring()
{
    StoreAccounts({{QStringLiteral("alice"), QStringLiteral("alice-pw")},
                   {QStringLiteral("bob"), QStringLiteral("bob-pw")}});
    // The program itself, on this test's bus and keyring, with no display.
    QProcess program;
    DieWithParent(program, SIGKILL);
    // Starts from this process's environment, so the address of the private bus is passed on; the
    // variables that select a display are taken out.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(name));
    program.setProcessEnvironment(env);
    program.start(
        QStringLiteral(MIROBU_BINARY),
        {QStringLiteral("--list"), QStringLiteral("--config"), SettingsStore().FilePath()});
    QVERIFY(program.waitForFinished(60000));
    const QString err = QString::fromUtf8(program.readAllStandardError());
    QCOMPARE(program.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(program.readAllStandardOutput()).count(u'\n'), 2);
    // Any word about the keyring among the errors would mean that a password was not read without
    // trouble.
    QVERIFY2(!err.contains(QStringLiteral("キーリング")), qPrintable(err));
    QCOMPARE(Raw().value(QStringLiteral("PasswordIn1")).toString(), "keyring");
}

void tst_KeyringSettings::lockedKeyringAsksOncePerPass()
{
    StoreAccounts({{QStringLiteral("alice"), QStringLiteral("alice-pw")},
                   {QStringLiteral("bob"), QStringLiteral("bob-pw")},
                   {QStringLiteral("carol"), QStringLiteral("carol-pw"), false}});
    // Locked only after the accounts are stored, because that save has to write to the keyring.
    // The prompts that follow are refused.
    QVERIFY2(m_keyring.Lock(), qPrintable(m_keyring.Error()));
    const int prompts = m_keyring.PromptCount();

    SettingsModel model;
    frmSetting settings(model);
    int rows = 0;
    // In each pass alice's password causes the prompt and bob's is given up without one, so the
    // count is prompts + 1 after the first pass and prompts + 2 after the second: a refusal holds
    // for one pass, not for the next.
    for (int pass = 1; pass <= 2; ++pass) {
        const QString log = Pass(model, &rows);
        const QString failed = QStringLiteral("キーリングからパスワードを取得できませんでした (");
        QVERIFY2(log.contains(failed + Key(QStringLiteral("alice")) +
                              QStringLiteral(": キーリングにないか、ロックが解除されませんでした)"
                                             "\r\n")),
                 qPrintable(log));
        QVERIFY2(log.contains(failed + Key(QStringLiteral("bob")) +
                              QStringLiteral(": このチェックでは再び問い合わせません)\r\n")),
                 qPrintable(log));
        QCOMPARE(rows, 1); // carol's password is in the file, and her mailbox is checked
        QCOMPARE(m_keyring.PromptCount(), prompts + pass);
    }

    // The refusals of a pass do not keep the dialog from asking: the user may unlock the keyring
    // at its prompt now.
    settings.show();
    QVERIFY(QTest::qWaitForWindowActive(&settings));
    settings.lsvServer->setCurrentItem(settings.lsvServer->topLevelItem(0));
    MessageDialogs::Instance().TakeShown();
    WhenModal<frmServer> editing([](frmServer*) {});
    QTest::mouseClick(settings.cmdEdit, Qt::LeftButton);
    QVERIFY(editing.Ran());
    const QList<MessageDialogs::Shown> told = MessageDialogs::Instance().TakeShown();
    // One box, with the same reason that the log gave for alice.
    QCOMPARE(told.size(), 1);
    QCOMPARE(told[0].text,
             QStringLiteral("キーリングからパスワードを取得できませんでした (") +
                 Key(QStringLiteral("alice")) +
                 QStringLiteral(": キーリングにないか、ロックが解除されませんでした)"));
    // Two from the passes and one from this edit.
    QCOMPARE(m_keyring.PromptCount(), prompts + 3);

    // A save asks the locked keyring once, for the first password it has to place; that one
    // and the new account's stay in the file, the unread ones stay in the keyring.
    AddAccountRow(settings, Host, QStringLiteral("dave"), QStringLiteral("dave-pw"), true,
                  m_dovecot.Port());
    settings.SaveSettings();
    // Carol's and dave's passwords both have to be placed, yet the save adds a single prompt: 3 +
    // 1 = 4.
    QCOMPARE(m_keyring.PromptCount(), prompts + 4);
    QSettings& raw = Raw();
    QCOMPARE(raw.value(QStringLiteral("PasswordIn1")).toString(), "keyring");
    QCOMPARE(raw.value(QStringLiteral("PasswordIn2")).toString(), "keyring");
    QCOMPARE(raw.value(QStringLiteral("Password3")).toString(),
             frmSetting::ScramblePassword(QStringLiteral("carol-pw")));
    QCOMPARE(raw.value(QStringLiteral("Password4")).toString(),
             frmSetting::ScramblePassword(QStringLiteral("dave-pw")));
    QVERIFY(!raw.contains(QStringLiteral("PasswordIn4")));

    // Editing an account whose password the keyring keeps to itself says why the password box
    // is empty.
    SettingsModel reopened; // as the next run
    frmSetting dialog(reopened);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    dialog.lsvServer->setCurrentItem(dialog.lsvServer->topLevelItem(0));
    MessageDialogs::Instance().TakeShown();
    // Tells a dialog that opened with an empty box from one that did not open.
    QString openedWith = QStringLiteral("(not opened)");
    WhenModal<frmServer> driver(
        [&](frmServer* account) { openedWith = account->txtPassword->text(); });
    QTest::mouseClick(dialog.cmdEdit, Qt::LeftButton);
    QVERIFY(driver.Ran());
    QCOMPARE(openedWith, QString());
    const QList<MessageDialogs::Shown> boxes = MessageDialogs::Instance().TakeShown();
    QCOMPARE(boxes.size(), 1);
    QVERIFY(
        boxes[0].text.startsWith(QStringLiteral("キーリングからパスワードを取得できませんでした")));
    QCOMPARE(boxes[0].style, int(MessageDialogs::Warning));
    // The two passes, the first edit, the save and this edit make five prompts.
    QCOMPARE(m_keyring.PromptCount(), prompts + 5);
}

void tst_KeyringSettings::lockedKeyringPromptsOncePerSave_data()
{
    QTest::addColumn<bool>("intoFile"); // "UseKeyring" is 0: the passwords go back to the file
    QTest::newRow("into the keyring") << false;
    QTest::newRow("back to the file") << true;
}

void tst_KeyringSettings::lockedKeyringPromptsOncePerSave()
{
    // After lockedKeyringAsksOncePerPass the keyring is locked, and holds alice's and bob's
    // passwords.
    QFETCH(bool, intoFile);
    const QStringList users = {QStringLiteral("alice"), QStringLiteral("bob")};
    // The file is written by hand here, since a save through the dialog would itself ask the
    // locked keyring and be refused.
    QSettings& raw = Raw();
    raw.setValue(QStringLiteral("ServerCount"), 2);
    if (intoFile)
        raw.setValue(QStringLiteral("UseKeyring"), 0);
    for (int i = 1; i <= 2; ++i) {
        raw.setValue(QStringLiteral("Server%1").arg(i), Host);
        raw.setValue(QStringLiteral("User%1").arg(i), users[i - 1]);
        raw.setValue(QStringLiteral("Port%1").arg(i), m_dovecot.Port());
        if (intoFile)
            raw.setValue(QStringLiteral("PasswordIn%1").arg(i), QStringLiteral("keyring"));
        else
            raw.setValue(QStringLiteral("Password%1").arg(i),
                         frmSetting::ScramblePassword(QStringLiteral("new-pw")));
    }
    raw.sync();
    m_raw.reset();
    // Locks it again for each row, so that the state does not depend on the row before.
    QVERIFY2(m_keyring.Lock(), qPrintable(m_keyring.Error()));
    const int prompts = m_keyring.PromptCount();
    {
        SettingsModel model;
        frmSetting settings(model);
        settings.SaveSettings();
    }
    // The prompt refused, the keyring is not asked for the second password, and each stays
    // where it was.
    QCOMPARE(m_keyring.PromptCount(), prompts + 1);
    // Into the file, both entries must still say "keyring"; into the keyring, both scrambled
    // passwords must still be in the file. A refusal may not lose a password either way.
    for (int i = 1; i <= 2; ++i) {
        if (intoFile)
            QCOMPARE(Raw().value(QStringLiteral("PasswordIn%1").arg(i)).toString(), "keyring");
        else
            QCOMPARE(Raw().value(QStringLiteral("Password%1").arg(i)).toString(),
                     frmSetting::ScramblePassword(QStringLiteral("new-pw")));
    }
}

// Here the bus is still there but the keyring service is not, unlike in
// withoutBusTheFileIsUsedAsBefore. Nothing starts the service again, so this test has to run last.
void tst_KeyringSettings::withoutServiceTheFileIsUsedAsBefore()
{
    m_keyring.StopKeyring();
    ExpectFileAsBefore();
}

// The settings dialog's OK without the account dialog's is not tried.
void tst_KeyringSettings::signInReachesTheKeyringWithItsAccount_data()
{
    QTest::addColumn<bool>("accountOk");  // the account dialog's OK, else its Cancel
    QTest::addColumn<bool>("settingsOk"); // the settings dialog's
    QTest::newRow("both OK: in the keyring") << true << true;
    QTest::newRow("the settings cancelled: nothing left behind") << true << false;
    QTest::newRow("the account cancelled: nothing left behind") << false << false;
}

// A new account signed in through the browser stand-in in the account dialog: its refresh token
// reaches the keyring only once the settings dialog's OK has stored the account.
void tst_KeyringSettings::signInReachesTheKeyringWithItsAccount()
{
    QFETCH(bool, accountOk);
    QFETCH(bool, settingsOk);
    OAuthServer server;
    QVERIFY(server.Start());
    qputenv("BROWSER", MIROBU_TEST_BROWSER);
    // Built differently from Key: it has a prefix, and the fixed port in place of the Dovecot
    // server's.
    const QString key = QStringLiteral("oauth:") + server.User + QStringLiteral("@127.0.0.1:995");
    // The rows use the same key in the same keyring, so a token left by the first row would fail
    // the checks for an empty lookup in the others.
    QVERIFY(Keyring().Remove(key).Ok()); // what a row before left
    Raw().setValue(QStringLiteral("Interval"), 5);
    m_raw.reset();
    SettingsModel model;
    frmSetting dialog(model);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QString status;
    WhenModal<frmServer> driver([&](frmServer* account) {
        status = SignInNewAccount(account, server);
        QTest::mouseClick(accountOk ? account->cmdOK : account->cmdCancel, Qt::LeftButton);
    });
    QTest::mouseClick(dialog.cmdAdd, Qt::LeftButton);
    QVERIFY(driver.Ran());
    QCOMPARE(status, QStringLiteral("サインイン済み"));
    // The account dialog has closed by now, but even its OK may not have stored the token yet.
    QVERIFY(m_keyring.Lookup(QStringLiteral("mirobu"), key).isNull()); // until OK
    QTest::mouseClick(settingsOk ? dialog.cmdOK : dialog.cmdCancel, Qt::LeftButton);
    // Waits, because the token may reach the keyring only after the click has returned. The other
    // rows expect nothing there.
    if (accountOk && settingsOk)
        QTRY_COMPARE(m_keyring.Lookup(QStringLiteral("mirobu"), key), server.LastRefreshToken());
    else
        QVERIFY(m_keyring.Lookup(QStringLiteral("mirobu"), key).isNull());
    // The refresh token must not end up in the settings file in any of the rows.
    QVERIFY(!Raw().contains(QStringLiteral("OAuthRefresh1")));
    // init() emptied the list, so a box found here would come from this row.
    QVERIFY(MessageDialogs::Instance().ShownBoxes().isEmpty());
}

// Makes the main function, with the application object that the widgets need.
QTEST_MAIN(tst_KeyringSettings)
#include "tst_keyringsettings.moc"
