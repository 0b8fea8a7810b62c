/*
 * Tests the settings dialog from the stored file through the user's edits to what OK or Cancel
 * leaves behind. A test writes the file with Store, builds a model and the dialog on it, works
 * with real clicks and keys, and then compares three places: the edits the dialog holds
 * (EditedSettings), the model, and the file (Stored). The edits must stay out of the model and the
 * file until OK. Because the dialog loads while it is constructed, Store has to come first. Add,
 * Edit and the question boxes open modally, so the object that will answer them must exist before
 * the click that opens them.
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
#include "support/DialogSignIn.h"
#include "support/TempConfig.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSlider>
#include <QStyleOptionButton>
#include <QStyleOptionViewItem>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

// One row of the account list as the tests write it. A row is enabled unless the initializer says
// otherwise.
struct Account
{
    QString server, user, password;
    bool checked = true;
};

const QString Section = QStringLiteral("frmSetting");

QString IniPath() { return SettingsStore().FilePath(); }

// Writes values as the settings file holds them, into the dialog's section.
void Store(const QList<Account>& accounts, const QMap<QString, QString>& options)
{
    // A local object, so its destructor has written everything to the file by the time a caller
    // builds the dialog.
    QSettings ini(IniPath(), QSettings::IniFormat);
    ini.beginGroup(Section);
    ini.setValue(QStringLiteral("ServerCount"), QString::number(accounts.size()));
    // Keys in the file count from 1 and the list from 0: Server1 belongs to accounts[0].
    for (int i = 1; i <= accounts.size(); ++i) {
        const Account& account = accounts[i - 1];
        ini.setValue(QStringLiteral("Server%1").arg(i), account.server);
        ini.setValue(QStringLiteral("User%1").arg(i), account.user);
        // The file holds the password scrambled, and the dialog unscrambles it on loading, so a
        // plain text here would come back as something else.
        ini.setValue(QStringLiteral("Password%1").arg(i),
                     frmSetting::ScramblePassword(account.password));
        // An enabled account is stored as -1, unlike options such as CheckPause, which the tests
        // store as 1.
        ini.setValue(QStringLiteral("CheckUser%1").arg(i),
                     QString::number(account.checked ? -1 : 0));
    }
    // Written last, so an option with the same key as one of the account values above replaces it.
    for (auto option = options.begin(); option != options.end(); ++option)
        ini.setValue(option.key(), option.value());
}

// The dialog's stored settings, without the window's place that the store keeps beside them.
QMap<QString, QString> Stored()
{
    QSettings ini(IniPath(), QSettings::IniFormat);
    ini.beginGroup(Section);
    QMap<QString, QString> values;
    // These are left out because tests compare the whole map before and after, and the window's
    // place is no setting the user confirms with OK.
    const QStringList place = {QStringLiteral("Left"), QStringLiteral("Top"),
                               QStringLiteral("Width"), QStringLiteral("Height")};
    for (const QString& key : ini.childKeys())
        if (!place.contains(key))
            values.insert(key, ini.value(key).toString());
    return values;
}

QList<Account> ThreeAccounts()
{
    // The tests rely on the differences: the second account is the disabled one and its password
    // holds a space. Callers shorten the list with mid, so mid(0, 2) gives one enabled and one
    // disabled account.
    return {
        {QStringLiteral("pop.example.jp"), QStringLiteral("taro"), QStringLiteral("secret"), true},
        {QStringLiteral("mail.example.com"), QStringLiteral("hanako"), QStringLiteral("pa ss"),
         false},
        {QStringLiteral("pop3.example.net"), QStringLiteral("jiro"), QStringLiteral("x"), true}};
}

QPoint IndicatorOf(QAbstractButton* button)
{
    // Asks the style where it draws the indicator. A control can be wider than its box and text,
    // and a click in the middle of the widget might then miss what counts as a hit.
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    // Radio buttons and check boxes have separate style elements for their indicator, and asking
    // for the wrong one could give a place that belongs to neither.
    const QStyle::SubElement indicator = qobject_cast<QRadioButton*>(button)
                                             ? QStyle::SE_RadioButtonIndicator
                                             : QStyle::SE_CheckBoxIndicator;
    return button->style()->subElementRect(indicator, &option, button).center();
}

void Click(QAbstractButton* button)
{
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, IndicatorOf(button));
}

QRect Cell(QTreeWidget* list, int row, int column)
{
    // Rows count from 1, as the accounts do, and columns from 0. The vertical place comes from the
    // item and the horizontal one from the header, both in viewport coordinates, which is why the
    // clicks go to the viewport. The row has to exist.
    const QRect line = list->visualItemRect(list->topLevelItem(row - 1));
    return QRect(list->header()->sectionViewportPosition(column), line.y(),
                 list->header()->sectionSize(column), line.height());
}

// Selects a row as the user does, with a click on its user name.
void ClickRow(QTreeWidget* list, int row)
{
    // Column 1 is clicked because the check box sits in column 0, where a click could toggle the
    // account as well as select it.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      Cell(list, row, 1).center());
}

// Toggles a row's check box with a click on it.
void ClickRowCheckBox(QTreeWidget* list, int row)
{
    QStyleOptionViewItem option;
    option.initFrom(list->viewport());
    option.rect = Cell(list, row, 0);
    // The style leaves room for a check box only if the option says that the item has one; the
    // text is given too because it takes part in the layout.
    option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
    option.text = list->topLevelItem(row - 1)->text(0);
    const QRect box =
        list->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, list);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, box.center());
}

int Pixels(int twips, const QWidget* widget)
{
    // An inch has 1440 twips, so at 96 DPI 1500 twips are 100 pixels and 1200 are 80. The
    // horizontal DPI serves for both directions.
    return qRound(twips * widget->logicalDpiX() / 1440.0);
}

// Set in initTestCase when the filter below is installed; every message that the filter does not
// drop is handed on to it.
QtMessageHandler PreviousHandler = nullptr;

// The offscreen platform cannot raise a window and says so each time the tool window shows; nor
// can it pass on the account dialog's fixed size as its sign-in rows come and go.
void WithoutRaiseWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // The whole text is compared, so any other warning, even a similar one, still reaches the
    // test's output.
    if (text == QLatin1String("This plugin does not support raise()") ||
        text == QLatin1String("This plugin does not support propagateSizeHints()"))
        return;
    PreviousHandler(type, context, text);
}

// Both questions use CR LF as they are handed to MessageDialogs. The real box shows plain line
// feeds, which realQuestionBoxAnswers allows for.
const QString NoServerQuestion =
    QStringLiteral("サーバーが設定されていません\r\nメールのチェックは行われません");
const QString ZeroIntervalQuestion =
    QStringLiteral("インターバルが0分に設定されています\r\n"
                   "チェック停止にして、定期的なチェックは行いません");

} // namespace

// Each slot ending in _data supplies the rows for the test of the same name without it. Qt Test
// pairs the two by name, so they have to be renamed together. init runs before every row, which
// lets each one start from an empty settings file.
class tst_frmSetting : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void loadReadsTheDialogsOwnSection();
    void listColumnsShareTheListWidth();
    void intervalLabelFollowsTheSlider_data();
    void intervalLabelFollowsTheSlider();
    void addAppendsAnEnabledAccount_data();
    void addAppendsAnEnabledAccount();
    void editChangesTheSelectedRowInPlace_data();
    void editChangesTheSelectedRowInPlace();
    void listShowsAPortThatIsNotTheUsualOne_data();
    void listShowsAPortThatIsNotTheUsualOne();
    void deleteRemovesTheSelectedRowWithoutAsking();
    void editAndDeleteNeedASelectedRow();
    void clearingTheLastEnabledAccountPauses();
    void senderColumnCannotBeHidden_data();
    void senderColumnCannotBeHidden();
    void optionsAreOneGroup_data();
    void optionsAreOneGroup();
    void okAsksBeforeStoringASettingThatNeverChecks_data();
    void okAsksBeforeStoringASettingThatNeverChecks();
    void realQuestionBoxAnswers_data();
    void realQuestionBoxAnswers();
    void leavingWithoutOkBringsBackTheStoredValues_data();
    void leavingWithoutOkBringsBackTheStoredValues();
    void enterPressesOkUnlessAnotherButtonHasTheFocus_data();
    void enterPressesOkUnlessAnotherButtonHasTheFocus();
    void tabOrder_data();
    void tabOrder();
    void accessKeysMoveToTheirControls_data();
    void accessKeysMoveToTheirControls();
    void textsFitTheirControls();
    void signInTravelsWithItsRow();
    void signInIsStoredWithItsAccount_data();
    void signInIsStoredWithItsAccount();

private:
    // Made before the first test and held until the object goes, so all tests run under the same
    // configuration.
    std::unique_ptr<TempConfig> m_config;
};

void tst_frmSetting::initTestCase()
{
    m_config = std::make_unique<TempConfig>();
    MessageDialogs::Instance().SetScripted(true);
    // Installed once for the run. The handler that was there before is kept, as the filter passes
    // messages on to it.
    PreviousHandler = qInstallMessageHandler(WithoutRaiseWarnings);
}

void tst_frmSetting::init()
{
    // Scripted boxes are answered from a queue and open no window. realQuestionBoxAnswers switches
    // this off for a while, so each row sets it again.
    MessageDialogs::Instance().SetScripted(true);
    QSettings ini(IniPath(), QSettings::IniFormat);
    // Anything an earlier row stored would otherwise be loaded by the next dialog. The sync brings
    // the emptied file to disk before the test goes on.
    ini.clear();
    ini.sync();
}

void tst_frmSetting::loadReadsTheDialogsOwnSection()
{
    // Item 1 has no stored value and must come up visible, item 2 is stored as hidden and stays
    // so, and item 3 is stored as hidden but shown all the same.
    Store(ThreeAccounts().mid(0, 2), {{"Left", "1500"},
                                      {"Top", "1200"},
                                      {"Interval", "45"},
                                      {"CheckPause", "1"},
                                      {"ItemVisible2", "0"},
                                      {"ItemVisible3", "0"},
                                      {"Action", "1"},
                                      {"Beep", "1"}});
    {
        // What the store would read before it is attached to the dialog.
        QSettings ini(IniPath(), QSettings::IniFormat);
        // The slash makes this a group of its own. A count of 5 here against 2 in the dialog's
        // section shows which of the two was read.
        ini.setValue(QStringLiteral("Settings/ServerCount"), QStringLiteral("5"));
    }

    SettingsModel model;
    frmSetting dialog(model);
    QCOMPARE(model.ServerCount(), qint16(2));
    QCOMPARE(model.Server(1), QStringLiteral("pop.example.jp"));
    QCOMPARE(model.User(1), QStringLiteral("taro"));
    QCOMPARE(model.Password(1), QStringLiteral("secret"));
    QVERIFY(model.Checked(1));
    QCOMPARE(model.Server(2), QStringLiteral("mail.example.com"));
    QCOMPARE(model.Password(2), QStringLiteral("pa ss"));
    QVERIFY(!model.Checked(2));
    QCOMPARE(model.Interval(), qint16(45));
    QCOMPARE(dialog.lblInterval->text(), QStringLiteral("45分"));
    QVERIFY(model.CheckPause());
    QVERIFY(model.ItemVisible(1));
    QVERIFY(!model.ItemVisible(2));
    QVERIFY(model.ItemVisible(3)); // the sender column is shown whatever was stored
    QCOMPARE(model.Action(), qint16(1));
    QVERIFY(model.BeepNotify());
    // Loading selects no row, and these two buttons need one.
    QVERIFY(!dialog.cmdEdit->isEnabled());
    QVERIFY(!dialog.cmdDelete->isEnabled());
    // The dialog's place comes back from its section too.
    QCOMPARE(dialog.pos(), QPoint(Pixels(1500, &dialog), Pixels(1200, &dialog)));

    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QTest::mouseClick(dialog.cmdOK, Qt::LeftButton);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(Stored().value(QStringLiteral("ServerCount")), QStringLiteral("2"));
    // The file held 0 for the sender column. OK writes the value in use, so the stored one is
    // corrected along the way.
    QCOMPARE(Stored().value(QStringLiteral("ItemVisible3")), QStringLiteral("1"));
    QSettings ini(IniPath(), QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("Settings"));
    // The group still holds nothing but the key written above, so OK stored everything in the
    // dialog's own section.
    QCOMPARE(ini.childKeys(), QStringList{QStringLiteral("ServerCount")});
}

void tst_frmSetting::listColumnsShareTheListWidth()
{
    SettingsModel model;
    frmSetting dialog(model);
    QTreeWidget* list = dialog.lsvServer;
    // At 96 DPI this is 321 pixels, and each column below comes to 158. The expected values are
    // converted like the dialog's own, so the test does not depend on the DPI.
    QCOMPARE(list->width(), Pixels(4815, list));
    // (4815 \ 2) - 30 twips each.
    QCOMPARE(list->columnWidth(0), Pixels(2377, list));
    QCOMPARE(list->columnWidth(1), Pixels(2377, list));
    QCOMPARE(list->headerItem()->text(0), QStringLiteral("サーバー"));
    QCOMPARE(list->headerItem()->text(1), QStringLiteral("ユーザー"));
}

void tst_frmSetting::intervalLabelFollowsTheSlider_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("interval");
    // Each row starts from a stored 40: arrows move by 1, the page keys by 5, and Home and End go
    // to the limits, 0 and 60.
    QTest::newRow("Right steps up by 1") << int(Qt::Key_Right) << 41;
    QTest::newRow("Left steps down by 1") << int(Qt::Key_Left) << 39;
    QTest::newRow("PageUp steps up by 5") << int(Qt::Key_PageUp) << 45;
    QTest::newRow("PageDown steps down by 5") << int(Qt::Key_PageDown) << 35;
    QTest::newRow("Home goes to 0") << int(Qt::Key_Home) << 0;
    QTest::newRow("End goes to 60") << int(Qt::Key_End) << 60;
}

void tst_frmSetting::intervalLabelFollowsTheSlider()
{
    QFETCH(int, key);
    QFETCH(int, interval);

    // An interval without any accounts is enough here, since OK is never pressed and no question
    // about the missing server can come up.
    Store({}, {{"Interval", "40"}});
    SettingsModel model;
    frmSetting dialog(model);
    QCOMPARE(dialog.lblInterval->text(), QStringLiteral("40分"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    dialog.sldInterval->setFocus(Qt::TabFocusReason);
    QTest::keyClick(dialog.sldInterval, Qt::Key(key));
    // The value and the label are compared separately, as the label is set by the dialog and could
    // lag behind the slider.
    QCOMPARE(EditedSettings(dialog).Interval(), qint16(interval));
    QCOMPARE(dialog.lblInterval->text(), QString::number(interval) + QStringLiteral("分"));

    // Cancel loads the stored interval, and the label follows that as well.
    QTest::mouseClick(dialog.cmdCancel, Qt::LeftButton);
    // Closing with Cancel does not destroy the dialog, so the widgets can still be read after they
    // have been reloaded.
    QCOMPARE(dialog.lblInterval->text(), QStringLiteral("40分"));
    QCOMPARE(model.Interval(), qint16(40)); // the model never had the slider's value
}

void tst_frmSetting::addAppendsAnEnabledAccount_data()
{
    QTest::addColumn<bool>("paused");
    QTest::addColumn<bool>("accept");
    QTest::newRow("accepted, checking on") << false << true;
    QTest::newRow("accepted, checking paused") << true << true;
    QTest::newRow("cancelled") << false << false;
}

void tst_frmSetting::addAppendsAnEnabledAccount()
{
    QFETCH(bool, paused);
    QFETCH(bool, accept);

    // The stored account is disabled, so the added one is the only enabled account. Even that must
    // leave the pause box as it was.
    Store({{QStringLiteral("pop.example.jp"), QStringLiteral("taro"), QStringLiteral("secret"),
            false}},
          {{"CheckPause", paused ? "1" : "0"}});
    SettingsModel model;
    frmSetting dialog(model);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));

    QStringList openedWith;
    // Made before the click on Add, because that click returns only when the account dialog has
    // closed again.
    WhenModal<frmServer> driver([&](frmServer* account) {
        // Taken before anything is typed, since the boxes show what a new account starts with only
        // at this moment.
        openedWith = {account->txtServer->text(), account->txtUser->text(),
                      account->txtPassword->text(), account->txtPort->text()};
        QTest::keyClicks(account->txtUser, QStringLiteral("hanako"));
        QTest::keyClicks(account->txtServer, QStringLiteral("mail.example.com"));
        QTest::keyClicks(account->txtPassword, QStringLiteral("pw"));
        QTest::mouseClick(accept ? account->cmdOK : account->cmdCancel, Qt::LeftButton);
    });
    QTest::mouseClick(dialog.cmdAdd, Qt::LeftButton);
    // Without this check a dialog that never opened would leave the list unchanged, and the
    // cancelled row would pass for the wrong reason.
    QVERIFY(driver.Ran());
    // A new account starts as SSL/TLS on its port.
    QCOMPARE(openedWith, QStringList({QString(), QString(), QString(), QStringLiteral("995")}));

    QCOMPARE(EditedSettings(dialog).ServerCount(), qint16(accept ? 2 : 1));
    QCOMPARE(EditedSettings(dialog).Server(1), QStringLiteral("pop.example.jp"));
    // The new account goes in behind the existing one, which keeps its place and its cleared check
    // box.
    QVERIFY(!EditedSettings(dialog).Checked(1));
    if (accept) {
        QCOMPARE(EditedSettings(dialog).Server(2), QStringLiteral("mail.example.com"));
        QCOMPARE(EditedSettings(dialog).User(2), QStringLiteral("hanako"));
        QCOMPARE(EditedSettings(dialog).Password(2), QStringLiteral("pw"));
        QVERIFY(EditedSettings(dialog).Checked(2));
        QCOMPARE(dialog.lsvServer->topLevelItem(1)->text(1), QStringLiteral("hanako"));
    }
    // Adding an enabled account neither resumes a paused check nor pauses a running one.
    QCOMPARE(EditedSettings(dialog).CheckPause(), paused);
    QCOMPARE(dialog.focusWidget(), dialog.lsvServer);
    QCOMPARE(Stored().value(QStringLiteral("ServerCount")), QStringLiteral("1")); // until OK
    QCOMPARE(model.ServerCount(), qint16(1));
}

void tst_frmSetting::editChangesTheSelectedRowInPlace_data()
{
    QTest::addColumn<bool>("accept");
    QTest::newRow("accepted") << true;
    QTest::newRow("cancelled") << false;
}

void tst_frmSetting::editChangesTheSelectedRowInPlace()
{
    QFETCH(bool, accept);

    Store(ThreeAccounts(), {});
    SettingsModel model;
    frmSetting dialog(model);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // The middle row is edited, so a mix-up with the row before or after it would show. It is also
    // the disabled one, which lets the test see whether editing touches the check box.
    ClickRow(dialog.lsvServer, 2);

    QStringList openedWith;
    WhenModal<frmServer> driver([&](frmServer* account) {
        openedWith = {account->txtServer->text(), account->txtUser->text(),
                      account->txtPassword->text()};
        for (QLineEdit* box : {account->txtServer, account->txtUser, account->txtPassword}) {
            // Focus given with the tab reason selects the whole text of a line edit, so the keys
            // that follow replace the old value and are not added to it.
            box->setFocus(Qt::TabFocusReason);
            // Each box gets its own name, such as new-txtServer, so values that ended up in the
            // wrong field would be noticed.
            QTest::keyClicks(box, QStringLiteral("new-") + box->objectName());
        }
        QTest::mouseClick(accept ? account->cmdOK : account->cmdCancel, Qt::LeftButton);
    });
    QTest::mouseClick(dialog.cmdEdit, Qt::LeftButton);
    QVERIFY(driver.Ran());
    QCOMPARE(openedWith, QStringList({QStringLiteral("mail.example.com"), QStringLiteral("hanako"),
                                      QStringLiteral("pa ss")}));

    // An edit replaces the row: the count stays at 3 and both neighbours keep their servers.
    QCOMPARE(EditedSettings(dialog).ServerCount(), qint16(3));
    QCOMPARE(EditedSettings(dialog).Server(1), QStringLiteral("pop.example.jp"));
    QCOMPARE(EditedSettings(dialog).Server(3), QStringLiteral("pop3.example.net"));
    QCOMPARE(EditedSettings(dialog).Server(2),
             accept ? QStringLiteral("new-txtServer") : "mail.example.com");
    QCOMPARE(EditedSettings(dialog).User(2), accept ? QStringLiteral("new-txtUser") : "hanako");
    QCOMPARE(EditedSettings(dialog).Password(2),
             accept ? QStringLiteral("new-txtPassword") : "pa ss");
    QVERIFY(!EditedSettings(dialog).Checked(2)); // the row keeps its check box
    QVERIFY(EditedSettings(dialog).Checked(1));
    QCOMPARE(dialog.focusWidget(), dialog.lsvServer);
    // Edit is enabled only with a row selected, so the selection has survived the change of the
    // row.
    QVERIFY(dialog.cmdEdit->isEnabled());
    // Until OK the model keeps the account as it was.
    QCOMPARE(model.Server(2), QStringLiteral("mail.example.com"));
    QCOMPARE(model.Password(2), QStringLiteral("pa ss"));
}

void tst_frmSetting::listShowsAPortThatIsNotTheUsualOne_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("stored"); // the stored port
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("typed"); // the port the user then gives in the account dialog
    QTest::addColumn<QString>("shownAfter");

    // In the list 110 is the usual port and goes unmentioned, while 995 is shown, even though new
    // accounts start with it.
    QTest::newRow("usual port, then another") << "pop.example.jp"
                                              << "110"
                                              << "pop.example.jp"
                                              << "995"
                                              << "pop.example.jp:995";
    QTest::newRow("another port, then the usual") << "pop.example.jp"
                                                  << "1110"
                                                  << "pop.example.jp:1110"
                                                  << "110"
                                                  << "pop.example.jp";
    // An IPv6 address has colons of its own, so it is put in brackets as soon as a port follows
    // it. Without a port it stays bare.
    QTest::newRow("IPv6 address") << "::1"
                                  << "995"
                                  << "[::1]:995"
                                  << "110"
                                  << "::1";
}

void tst_frmSetting::listShowsAPortThatIsNotTheUsualOne()
{
    QFETCH(QString, host);
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    QFETCH(QString, typed);
    QFETCH(QString, shownAfter);

    // Only the port is added to the account's values; the way the connection is secured is left to
    // the default.
    Store({{host, QStringLiteral("taro"), QStringLiteral("secret"), true}}, {{"Port1", stored}});
    SettingsModel model;
    frmSetting dialog(model);
    QTreeWidget* list = dialog.lsvServer;
    // Host and port are joined for display only. The checks after this one make sure that the
    // joined text never gets into the stored server name.
    QCOMPARE(list->topLevelItem(0)->text(0), shown);
    QCOMPARE(model.Server(1), host); // the check connects to the host alone
    QCOMPARE(QString::number(model.Port(1)), stored);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    ClickRow(list, 1);

    QString openedWith;
    WhenModal<frmServer> driver([&](frmServer* account) {
        openedWith = account->txtPort->text();
        // Selects the old port, so typing 995 over 110 gives 995 and not 110995.
        account->txtPort->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(account->txtPort, typed);
        QTest::mouseClick(account->cmdOK, Qt::LeftButton);
    });
    QTest::mouseClick(dialog.cmdEdit, Qt::LeftButton);
    QVERIFY(driver.Ran());
    QCOMPARE(openedWith, stored);
    QCOMPARE(list->topLevelItem(0)->text(0), shownAfter);
    QCOMPARE(EditedSettings(dialog).Server(1), host);
    QCOMPARE(QString::number(EditedSettings(dialog).Port(1)), typed);
    QCOMPARE(QString::number(model.Port(1)), stored); // until OK
    QTest::mouseClick(dialog.cmdOK, Qt::LeftButton);
    // OK carries the port from the dialog to the model and on to the file. Up to the line before
    // the click both still had the old one.
    QCOMPARE(QString::number(model.Port(1)), typed);
    QCOMPARE(Stored().value(QStringLiteral("Port1")), typed);
    QCOMPARE(Stored().value(QStringLiteral("Server1")), host);
}

void tst_frmSetting::deleteRemovesTheSelectedRowWithoutAsking()
{
    Store(ThreeAccounts(), {});
    SettingsModel model;
    frmSetting dialog(model);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // Deleting the middle row makes the third account move up to number 2.
    ClickRow(dialog.lsvServer, 2);
    QTest::mouseClick(dialog.cmdDelete, Qt::LeftButton);

    QVERIFY(MessageDialogs::Instance().ShownBoxes().isEmpty());
    QCOMPARE(EditedSettings(dialog).ServerCount(), qint16(2));
    QCOMPARE(EditedSettings(dialog).Server(1), QStringLiteral("pop.example.jp"));
    QCOMPARE(EditedSettings(dialog).Server(2), QStringLiteral("pop3.example.net"));
    // The password has to move together with the server; an account that got its neighbour's
    // password would fail to sign in.
    QCOMPARE(EditedSettings(dialog).Password(2), QStringLiteral("x"));
    QCOMPARE(dialog.focusWidget(), dialog.lsvServer);
    QCOMPARE(Stored().value(QStringLiteral("ServerCount")), QStringLiteral("3")); // until OK
    QCOMPARE(model.ServerCount(), qint16(3));
}

void tst_frmSetting::editAndDeleteNeedASelectedRow()
{
    Store(ThreeAccounts().mid(0, 2), {});
    SettingsModel model;
    frmSetting dialog(model);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QVERIFY(!dialog.cmdEdit->isEnabled());
    QVERIFY(!dialog.cmdDelete->isEnabled());

    // Started anyway, they do nothing: no account dialog, no row gone.
    WhenModal<frmServer> driver([](frmServer*) {});
    // The slots are called directly, because a disabled button ignores clicks and the test would
    // never reach their own check for a selected row.
    dialog.cmdEdit_Click();
    dialog.cmdDelete_Click();
    // The driver runs only if an account dialog comes up, so here it has to remain unused.
    QVERIFY(!driver.Ran());
    QCOMPARE(model.ServerCount(), qint16(2));
    QCOMPARE(model.Server(1), QStringLiteral("pop.example.jp"));

    // A mouse button released over the list looks at the selection again, here one that was
    // made without the list saying so.
    {
        // Blocking the list's signals keeps the dialog from hearing of the selection. The block
        // ends with these braces, so that the release below is handled as usual.
        const QSignalBlocker quiet(dialog.lsvServer);
        dialog.lsvServer->topLevelItem(1)->setSelected(true);
    }
    QVERIFY(!dialog.cmdEdit->isEnabled());
    // A release without a press selects nothing by itself, so the buttons can come on only because
    // the dialog reads the selection again.
    QTest::mouseRelease(dialog.lsvServer->viewport(), Qt::LeftButton, Qt::NoModifier,
                        QPoint(5, dialog.lsvServer->viewport()->height() - 5));
    QVERIFY(dialog.cmdEdit->isEnabled());
    QVERIFY(dialog.cmdDelete->isEnabled());
    // Cancel reloads the list with nothing selected, and they are disabled again.
    QTest::mouseClick(dialog.cmdCancel, Qt::LeftButton);
    QVERIFY(!dialog.cmdEdit->isEnabled());
    QVERIFY(!dialog.cmdDelete->isEnabled());
}

void tst_frmSetting::clearingTheLastEnabledAccountPauses()
{
    QList<Account> accounts = ThreeAccounts().mid(0, 2);
    // With both accounts disabled and the pause box clear, the test starts in the state that the
    // dialog itself would not leave behind after a user's click.
    accounts[0].checked = false;
    accounts[1].checked = false;
    Store(accounts, {{"CheckPause", "0"}, {"Interval", "10"}});
    SettingsModel model;
    frmSetting dialog(model);
    // A load that finds every account disabled leaves the pause box as stored.
    QVERIFY(!model.CheckPause());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));

    // The clicks give these states for accounts 1 and 2: on and off, on and on, then off and on.
    // One account is still enabled, so there is no pause yet.
    ClickRowCheckBox(dialog.lsvServer, 1);
    QVERIFY(EditedSettings(dialog).Checked(1));
    ClickRowCheckBox(dialog.lsvServer, 2);
    ClickRowCheckBox(dialog.lsvServer, 1);
    QVERIFY(!EditedSettings(dialog).Checked(1));
    QVERIFY(!EditedSettings(dialog).CheckPause()); // account 2 still checks

    // Now both are off. This change, from one enabled account to none, is what sets the pause box.
    ClickRowCheckBox(dialog.lsvServer, 2);
    QVERIFY(!EditedSettings(dialog).Checked(2));
    QVERIFY(EditedSettings(dialog).CheckPause());

    // Enabling an account again does not resume checking.
    ClickRowCheckBox(dialog.lsvServer, 2);
    QVERIFY(EditedSettings(dialog).Checked(2));
    QVERIFY(EditedSettings(dialog).CheckPause());
    // The model checks on until OK.
    QVERIFY(!model.CheckPause());
    QVERIFY(!model.Checked(1));
}

void tst_frmSetting::senderColumnCannotBeHidden_data()
{
    QTest::addColumn<int>("box");
    QTest::addColumn<QList<bool>>("visible");
    // Boxes are numbered from 1 and the list starts at 0, so box 3 is the third entry, and it
    // stays true after the click.
    QTest::newRow("clearing box 3") << 3 << QList<bool>{true, true, true, true, true};
    QTest::newRow("clearing box 1") << 1 << QList<bool>{false, true, true, true, true};
    QTest::newRow("clearing box 5") << 5 << QList<bool>{true, true, true, true, false};
}

void tst_frmSetting::senderColumnCannotBeHidden()
{
    QFETCH(int, box);
    QFETCH(QList<bool>, visible);

    // With an empty settings file all five columns start visible, so each click is an attempt to
    // hide one.
    SettingsModel model;
    frmSetting dialog(model);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    Click(dialog.chkItem[box]);
    // All five are compared, not just the clicked one, to catch a click that changes another
    // column.
    QList<bool> shown;
    for (int i = 1; i <= 5; ++i)
        shown.append(EditedSettings(dialog).ItemVisible(i));
    QCOMPARE(shown, visible);
}

void tst_frmSetting::optionsAreOneGroup_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("option0");
    QTest::addColumn<bool>("option1");
    QTest::newRow("list stored") << "0" << true << false;
    QTest::newRow("check stored") << "1" << false << true;
    // A value that neither option stands for selects neither, and the dialog must not quietly
    // choose one.
    QTest::newRow("neither stored") << "7" << false << false;
}

void tst_frmSetting::optionsAreOneGroup()
{
    QFETCH(QString, stored);
    QFETCH(bool, option0);
    QFETCH(bool, option1);

    Store({}, {{"Action", stored}});
    SettingsModel model;
    frmSetting dialog(model);
    QCOMPARE(dialog.optAction[0]->isChecked(), option0);
    QCOMPARE(dialog.optAction[1]->isChecked(), option1);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));

    // A click on an option that is already selected leaves it selected, so the same steps hold for
    // all three starting states.
    Click(dialog.optAction[1]);
    QVERIFY(!dialog.optAction[0]->isChecked());
    QCOMPARE(EditedSettings(dialog).Action(), qint16(1));
    Click(dialog.optAction[0]);
    QVERIFY(!dialog.optAction[1]->isChecked());
    QCOMPARE(EditedSettings(dialog).Action(), qint16(0));
}

void tst_frmSetting::okAsksBeforeStoringASettingThatNeverChecks_data()
{
    QTest::addColumn<bool>("deleteAccount");
    QTest::addColumn<bool>("zeroInterval");
    QTest::addColumn<bool>("pause");
    // The answers wait in a queue and are used up in order. The questions column lists just the
    // boxes expected, so one that should not appear fails the test.
    QTest::addColumn<QList<int>>("answers");
    QTest::addColumn<QStringList>("questions");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<bool>("pausedAfter");

    const int ok = MessageDialogs::Ok;
    const int cancel = MessageDialogs::Cancel;
    // Once the first answer has paused checking, the interval is not asked about.
    QTest::newRow("no accounts, OK")
        << true << true << false << QList<int>{ok} << QStringList{NoServerQuestion} << true << true;
    // Cancel goes back to the dialog: it stays open, the file is untouched and checking is not
    // paused.
    QTest::newRow("no accounts, Cancel") << true << false << false << QList<int>{cancel}
                                         << QStringList{NoServerQuestion} << false << false;
    QTest::newRow("interval 0, OK") << false << true << false << QList<int>{ok}
                                    << QStringList{ZeroIntervalQuestion} << true << true;
    QTest::newRow("interval 0, Cancel") << false << true << false << QList<int>{cancel}
                                        << QStringList{ZeroIntervalQuestion} << false << false;
    // The pause box already says what the question would lead to, so OK stores an interval of 0
    // without asking.
    QTest::newRow("interval 0 while paused")
        << false << true << true << QList<int>{} << QStringList{} << true << true;
    QTest::newRow("accounts and an interval")
        << false << false << false << QList<int>{} << QStringList{} << true << false;
}

void tst_frmSetting::okAsksBeforeStoringASettingThatNeverChecks()
{
    QFETCH(bool, deleteAccount);
    QFETCH(bool, zeroInterval);
    QFETCH(bool, pause);
    QFETCH(QList<int>, answers);
    QFETCH(QStringList, questions);
    QFETCH(bool, stored);
    QFETCH(bool, pausedAfter);

    Store(ThreeAccounts().mid(0, 1), {{"Interval", "10"}, {"CheckPause", "0"}});
    // Taken before any edit, to compare with the file when a cancelled question has to leave it
    // unchanged.
    const QMap<QString, QString> before = Stored();
    SettingsModel model;
    frmSetting dialog(model);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // The account goes by way of the list and the Delete button, because a file stored without
    // accounts would not test the state that edits lead to.
    if (deleteAccount) {
        ClickRow(dialog.lsvServer, 1);
        QTest::mouseClick(dialog.cmdDelete, Qt::LeftButton);
    }
    if (zeroInterval) {
        dialog.sldInterval->setFocus(Qt::TabFocusReason);
        QTest::keyClick(dialog.sldInterval, Qt::Key_Home);
    }
    if (pause)
        Click(dialog.chkPause);
    // Queued before OK is clicked, since a scripted box takes its answer the moment it is asked.
    for (int answer : answers)
        MessageDialogs::Instance().QueueAnswer(answer);

    QTest::mouseClick(dialog.cmdOK, Qt::LeftButton);

    const QList<MessageDialogs::Shown> shown = MessageDialogs::Instance().TakeShown();
    QStringList asked;
    for (const MessageDialogs::Shown& box : shown) {
        asked.append(box.text);
        QCOMPARE(box.style, int(MessageDialogs::InformationOkCancel));
        // The box belongs to the settings dialog, so it stays in front of it and blocks it.
        QCOMPARE(box.owner.data(), &dialog);
        QCOMPARE(box.title, ProgramInfo::ProgramName());
    }
    QCOMPARE(asked, questions);
    // Looks at the model, so it covers both outcomes: after a stored OK it has the new pause,
    // after a cancelled one still the old.
    QCOMPARE(model.CheckPause(), pausedAfter);
    QCOMPARE(dialog.isVisible(), !stored);
    if (stored) {
        const QMap<QString, QString> after = Stored();
        // For "no accounts, OK" this means a count of 0, an interval of 0 and a pause of 1: the
        // answer changed the pause but left the interval as the user set it.
        QCOMPARE(after.value(QStringLiteral("ServerCount")), QString(deleteAccount ? "0" : "1"));
        QCOMPARE(after.value(QStringLiteral("Interval")), QString(zeroInterval ? "0" : "10"));
        QCOMPARE(after.value(QStringLiteral("CheckPause")), QString(pausedAfter ? "1" : "0"));
    } else {
        QCOMPARE(Stored(), before);
    }
}

void tst_frmSetting::realQuestionBoxAnswers_data()
{
    QTest::addColumn<QString>("answer"); // "ok", "cancel" or "escape"
    QTest::addColumn<bool>("stored");
    QTest::newRow("OK button") << "ok" << true;
    QTest::newRow("Cancel button") << "cancel" << false;
    QTest::newRow("Escape") << "escape" << false;
}

void tst_frmSetting::realQuestionBoxAnswers()
{
    // The platform's own box, answered as a person answers it.
    QFETCH(QString, answer);
    QFETCH(bool, stored);
    Store(ThreeAccounts().mid(0, 1), {{"Interval", "10"}, {"CheckPause", "0"}});
    SettingsModel model;
    frmSetting dialog(model);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    dialog.sldInterval->setFocus(Qt::TabFocusReason);
    QTest::keyClick(dialog.sldInterval, Qt::Key_Home);

    // From here to the end of the click the platform's box is used. No check that could leave the
    // function comes between, so scripting is always switched on again below.
    MessageDialogs::Instance().SetScripted(false);
    QString asked;
    WhenModal<QMessageBox> reply([&](QMessageBox* box) {
        asked = box->text();
        if (answer == QLatin1String("escape")) {
            QTest::keyClick(box, Qt::Key_Escape);
            return;
        }
        // The buttons are found by their labels, so the test also covers that Cancel carries the
        // Japanese text.
        const QString label =
            answer == QLatin1String("ok") ? QStringLiteral("OK") : QStringLiteral("キャンセル");
        for (QAbstractButton* button : box->buttons())
            if (button->text() == label)
                button->click();
    });
    QTest::mouseClick(dialog.cmdOK, Qt::LeftButton);
    MessageDialogs::Instance().SetScripted(true);

    QVERIFY(reply.Ran());
    // The box holds line feeds only, so the CR LF of the constant is converted before comparing.
    QCOMPARE(asked,
             QString(ZeroIntervalQuestion).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    QCOMPARE(dialog.isVisible(), !stored);
    QCOMPARE(model.CheckPause(), stored); // OK pauses the checking it would never do
}

void tst_frmSetting::leavingWithoutOkBringsBackTheStoredValues_data()
{
    QTest::addColumn<QString>("way");
    QTest::newRow("Cancel button") << "cancel";
    QTest::newRow("Escape") << "escape";
    QTest::newRow("close box") << "close";
}

void tst_frmSetting::leavingWithoutOkBringsBackTheStoredValues()
{
    QFETCH(QString, way);

    // Each stored value differs from what the edits below turn it into, so one that Cancel failed
    // to bring back would be noticed.
    Store(ThreeAccounts().mid(0, 2), {{"Interval", "25"},
                                      {"CheckPause", "0"},
                                      {"ItemVisible1", "1"},
                                      {"ItemVisible2", "0"},
                                      {"ItemVisible3", "1"},
                                      {"ItemVisible4", "1"},
                                      {"ItemVisible5", "0"},
                                      {"Action", "1"},
                                      {"Beep", "1"}});
    const QMap<QString, QString> before = Stored();
    SettingsModel model;
    frmSetting dialog(model);

    // Set up before ShowModal, which returns only after the dialog has closed.
    WhenModal<frmSetting> driver([&](frmSetting* d) {
        ClickRow(d->lsvServer, 1);
        QTest::mouseClick(d->cmdDelete, Qt::LeftButton);
        // After the deletion row 1 is the former second account, which was disabled. This click
        // enables it, which is why edited.Checked(1) is expected to be true.
        ClickRowCheckBox(d->lsvServer, 1);
        d->sldInterval->setFocus(Qt::TabFocusReason);
        QTest::keyClick(d->sldInterval, Qt::Key_End);
        Click(d->chkPause);
        // Column 2 was hidden and is shown by this click, while column 4 was visible and is hidden
        // by the next: one change in each direction.
        Click(d->chkItem[2]);
        Click(d->chkItem[4]);
        Click(d->optAction[0]);
        Click(d->chkBeep);
        // The dialog holds the edits while it is open; the model sees none of them.
        const StoredSettings edited = EditedSettings(*d);
        QCOMPARE(edited.ServerCount(), qint16(1));
        QVERIFY(edited.Checked(1));
        QCOMPARE(edited.Interval(), qint16(60));
        QCOMPARE(edited.Action(), qint16(0));
        QCOMPARE(model.ServerCount(), qint16(2));
        QVERIFY(!model.Checked(2));
        QCOMPARE(model.Interval(), qint16(25));
        QCOMPARE(model.Action(), qint16(1));

        if (way == QLatin1String("cancel"))
            QTest::mouseClick(d->cmdCancel, Qt::LeftButton);
        else if (way == QLatin1String("escape"))
            QTest::keyClick(d->focusWidget(), Qt::Key_Escape);
        else
            PressCloseBox(d);
    });
    dialog.ShowModal();
    QVERIFY(driver.Ran());

    // The dialog is only hidden, so the same object can be shown again and must then present the
    // stored values, not the abandoned edits.
    QVERIFY(!dialog.isVisible());
    QCOMPARE(model.ServerCount(), qint16(2));
    QCOMPARE(model.Server(1), QStringLiteral("pop.example.jp"));
    QVERIFY(model.Checked(1));
    QCOMPARE(model.Password(2), QStringLiteral("pa ss"));
    QVERIFY(!model.Checked(2));
    QCOMPARE(model.Interval(), qint16(25));
    // The label is not stored, so it shows that the reload also went through the widgets.
    QCOMPARE(dialog.lblInterval->text(), QStringLiteral("25分"));
    QVERIFY(!model.CheckPause());
    const QList<bool> visible = {true, false, true, true, false};
    for (int i = 1; i <= 5; ++i)
        QCOMPARE(model.ItemVisible(i), visible[i - 1]);
    QCOMPARE(model.Action(), qint16(1));
    QVERIFY(model.BeepNotify());
    QVERIFY(MessageDialogs::Instance().ShownBoxes().isEmpty());
    // All three ways out leave the file as it was, apart from the window's place, which Stored
    // leaves out.
    QCOMPARE(Stored(), before);
}

void tst_frmSetting::enterPressesOkUnlessAnotherButtonHasTheFocus_data()
{
    QTest::addColumn<QString>("focus");
    QTest::addColumn<QString>("pressed");
    QTest::newRow("in the list") << "lsvServer"
                                 << "cmdOK";
    QTest::newRow("on the slider") << "sldInterval"
                                   << "cmdOK";
    QTest::newRow("on the beep box") << "chkBeep"
                                     << "cmdOK";
    QTest::newRow("on an option") << "optAction0"
                                  << "cmdOK";
    // A focused push button takes Enter for itself. Elsewhere the key goes to the default button,
    // which is OK.
    QTest::newRow("on Cancel") << "cmdCancel"
                               << "cmdCancel";
    QTest::newRow("on Delete") << "cmdDelete"
                               << "cmdDelete";
}

void tst_frmSetting::enterPressesOkUnlessAnotherButtonHasTheFocus()
{
    QFETCH(QString, focus);
    QFETCH(QString, pressed);

    Store(ThreeAccounts(), {{"Interval", "10"}});
    SettingsModel model;
    frmSetting dialog(model);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // Delete can take the focus only while a row is selected.
    ClickRow(dialog.lsvServer, 1);
    // All three buttons are watched, so a key press that set off a second button as well would be
    // counted.
    QSignalSpy ok(dialog.cmdOK, &QPushButton::clicked);
    QSignalSpy cancel(dialog.cmdCancel, &QPushButton::clicked);
    QSignalSpy remove(dialog.cmdDelete, &QPushButton::clicked);

    // The widgets are found by object name, and the names in the rows have to match those the
    // dialog gives them.
    dialog.findChild<QWidget*>(focus)->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(ok.count(), pressed == QLatin1String("cmdOK") ? 1 : 0);
    QCOMPARE(cancel.count(), pressed == QLatin1String("cmdCancel") ? 1 : 0);
    QCOMPARE(remove.count(), pressed == QLatin1String("cmdDelete") ? 1 : 0);
}

void tst_frmSetting::tabOrder_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("backwards");
    QTest::addColumn<QStringList>("order");

    // An option pair is one stop, at its selected option.
    const auto order = [](const char* option) {
        return QStringList{"cmdAdd",       "cmdEdit",   "cmdDelete", "sldInterval", "chkPause",
                           "chkItem1",     "chkItem2",  "chkItem3",  "chkItem4",    "chkItem5",
                           "cmdOK",        "cmdCancel", option,      "chkBeep",     "chkNotify",
                           "chkAutostart", "lsvServer"};
    };
    QStringList reversed = order("optAction1");
    std::reverse(reversed.begin(), reversed.end());
    // Reversing puts the list first, but it is where the test starts and not a stop. It moves to
    // the end, so the way back runs from chkAutostart to cmdAdd and then to the list.
    reversed.removeFirst();
    reversed.append(QStringLiteral("lsvServer"));

    QTest::newRow("option 0 selected") << "0" << false << order("optAction0");
    QTest::newRow("option 1 selected") << "1" << false << order("optAction1");
    QTest::newRow("option 1 selected, Shift+Tab") << "1" << true << reversed;
}

void tst_frmSetting::tabOrder()
{
    QFETCH(QString, action);
    QFETCH(bool, backwards);
    QFETCH(QStringList, order);

    Store(ThreeAccounts(), {{"Action", action}});
    SettingsModel model;
    frmSetting dialog(model);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    ClickRow(dialog.lsvServer, 1); // so that Edit and Delete take the focus
    QCOMPARE(QApplication::focusWidget(), dialog.lsvServer);

    QStringList visited;
    // There is one key press for each expected stop. The key goes to whatever has the focus at
    // that moment, just as real input would.
    for (qsizetype i = 0; i < order.size(); ++i) {
        // Qt reports Shift+Tab as a key of its own, Backtab, with the Shift modifier still set.
        QTest::keyClick(QApplication::focusWidget(), backwards ? Qt::Key_Backtab : Qt::Key_Tab,
                        backwards ? Qt::ShiftModifier : Qt::NoModifier);
        visited.append(QApplication::focusWidget()->objectName());
    }
    // Comparing the whole walk at the end shows the order actually taken, where a check at each
    // step would stop at the first difference.
    QCOMPARE(visited, order);
}

void tst_frmSetting::accessKeysMoveToTheirControls_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("target");

    QTest::newRow("Alt+S from OK") << int(Qt::Key_S) << "cmdOK"
                                   << "lsvServer";
    QTest::newRow("Alt+I from OK") << int(Qt::Key_I) << "cmdOK"
                                   << "sldInterval";
    QTest::newRow("Alt+V from OK") << int(Qt::Key_V) << "cmdOK"
                                   << "chkItem1";
    // A frame's key leads to its first control, not back to where the focus last was in it.
    QTest::newRow("Alt+S after Delete") << int(Qt::Key_S) << "cmdDelete"
                                        << "lsvServer";
    QTest::newRow("Alt+I after the pause box") << int(Qt::Key_I) << "chkPause"
                                               << "sldInterval";
    QTest::newRow("Alt+V after column box 4") << int(Qt::Key_V) << "chkItem4"
                                              << "chkItem1";
}

void tst_frmSetting::accessKeysMoveToTheirControls()
{
    QFETCH(int, key);
    QFETCH(QString, before);
    QFETCH(QString, target);

    Store(ThreeAccounts(), {});
    SettingsModel model;
    frmSetting dialog(model);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // Without a selected row Delete is disabled and could not hold the focus in the row that
    // begins there.
    ClickRow(dialog.lsvServer, 1);
    // The focus passes through this control on its way to OK, so that its frame has one to
    // remember. The access key must lead to the first control of the frame nevertheless.
    dialog.findChild<QWidget*>(before)->setFocus(Qt::TabFocusReason);
    dialog.cmdOK->setFocus(Qt::TabFocusReason);

    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget()->objectName(), target);
}

void tst_frmSetting::textsFitTheirControls()
{
    SettingsModel model;
    frmSetting dialog(model);
    dialog.show();
    // Only sizes are read here, so it is enough that the window is laid out and on screen; it need
    // not be active.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QStringList clipped;
    for (QWidget* control : dialog.findChildren<QWidget*>()) {
        if (qobject_cast<QAbstractButton*>(control) || qobject_cast<QLabel*>(control)) {
            // A control narrower than its preferred width would cut off its text. The names are
            // collected, so one run reports all of them.
            if (control->sizeHint().width() > control->width())
                clipped.append(control->objectName());
        }
    }
    QCOMPARE(clipped, QStringList());
}

// How an account signs in is kept with its row, through the account dialog and the dialog's OK,
// and so is the sign-in the file holds for it.
void tst_frmSetting::signInTravelsWithItsRow()
{
    // The password is left empty, as this account signs in with OAuth. The refresh token is
    // scrambled like a password, since that is how the file holds it.
    Store({{QStringLiteral("imap.example.com"), QStringLiteral("hanako"), QString()}},
          {{"Auth1", "1"},
           {"OAuthProvider1", "custom"},
           {"OAuthClientId1", "client-1"},
           {"OAuthAuthorize1", "https://id.example.com/a"},
           {"OAuthToken1", "https://id.example.com/t"},
           {"OAuthScope1", "mail offline"},
           {"OAuthRefresh1", PasswordScrambler::ScramblePassword(QStringLiteral("refresh-1"))},
           {"Interval", "5"}});
    SettingsModel model;
    frmSetting dialog(model);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    ClickRow(dialog.lsvServer, 1);
    int shownWay = -1;
    QString clientId, status;
    WhenModal<frmServer> driver([&](frmServer* account) {
        shownWay = account->cboSignIn->currentIndex();
        clientId = account->txtClientId->text();
        // The dialog first says that it is still checking for a stored sign-in. The status is read
        // only once that text is gone.
        QTRY_VERIFY(!account->lblSignedIn->text().contains(QStringLiteral("確認中")));
        status = account->lblSignedIn->text();
        // Nothing was edited, so this OK must hand back every sign-in value just as it came.
        QTest::mouseClick(account->cmdOK, Qt::LeftButton);
    });
    QTest::mouseClick(dialog.cmdEdit, Qt::LeftButton);
    QVERIFY(driver.Ran());
    QCOMPARE(shownWay, 1); // OAuth 2.0
    QCOMPARE(clientId, QStringLiteral("client-1"));
    QCOMPARE(status, QStringLiteral("サインイン済み"));
    QTest::mouseClick(dialog.cmdOK, Qt::LeftButton);
    const QMap<QString, QString> stored = Stored();
    QCOMPARE(stored.value(QStringLiteral("Auth1")), QStringLiteral("1"));
    QCOMPARE(stored.value(QStringLiteral("OAuthClientId1")), QStringLiteral("client-1"));
    QCOMPARE(stored.value(QStringLiteral("OAuthScope1")), QStringLiteral("mail offline"));
    // Unscrambled before comparing, because what matters is the token that comes out, not the form
    // it has in the file.
    QCOMPARE(PasswordScrambler::UnscramblePassword(stored.value(QStringLiteral("OAuthRefresh1"))),
             QStringLiteral("refresh-1"));
}

void tst_frmSetting::signInIsStoredWithItsAccount_data()
{
    QTest::addColumn<bool>("commit"); // the settings dialog's OK, else its Cancel
    QTest::newRow("OK stores it with the new account") << true;
    QTest::newRow("Cancel leaves nothing behind") << false;
}

// A new account signed in through the browser stand-in: the sign-in waits in the dialog's copy
// and goes to the file (no keyring here) with the account at OK.
void tst_frmSetting::signInIsStoredWithItsAccount()
{
    QFETCH(bool, commit);
    OAuthServer server;
    QVERIFY(server.Start());
    // The sign-in opens its page with the program named here. The variable stays set for the rest
    // of the process.
    qputenv("BROWSER", MIROBU_TEST_BROWSER);
    // With the keyring off the refresh token goes to the settings file, where Stored can see it.
    Store({}, {{"UseKeyring", "0"}, {"Interval", "5"}});
    SettingsModel model;
    frmSetting dialog(model);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QString status;
    WhenModal<frmServer> driver([&](frmServer* account) {
        // The account is signed in and its status returned while the dialog is still open; the OK
        // after it passes the account on to the settings dialog.
        status = SignInNewAccount(account, server);
        QTest::mouseClick(account->cmdOK, Qt::LeftButton);
    });
    QTest::mouseClick(dialog.cmdAdd, Qt::LeftButton);
    QVERIFY(driver.Ran());
    QCOMPARE(status, QStringLiteral("サインイン済み"));
    // The account dialog's OK is not enough to store the token. Otherwise a Cancel in the settings
    // dialog would leave one in the file without an account.
    QVERIFY(!Stored().contains(QStringLiteral("OAuthRefresh1"))); // until OK
    QTest::mouseClick(commit ? dialog.cmdOK : dialog.cmdCancel, Qt::LeftButton);
    if (commit) {
        // The token may reach the file only after the click has returned, so the comparison is
        // repeated until it matches or the time is up.
        QTRY_COMPARE(
            PasswordScrambler::UnscramblePassword(Stored().value(QStringLiteral("OAuthRefresh1"))),
            server.LastRefreshToken());
        QCOMPARE(Stored().value(QStringLiteral("Auth1")), QStringLiteral("1"));
    } else {
        QTest::qWait(50); // a write would answer from the event loop
        QVERIFY(!Stored().contains(QStringLiteral("OAuthRefresh1")));
        // The count of 0 is the one written at the start, so Cancel has left out the account as
        // well as its token.
        QCOMPARE(Stored().value(QStringLiteral("ServerCount")), QStringLiteral("0"));
    }
    QVERIFY(MessageDialogs::Instance().ShownBoxes().isEmpty());
}

// Widgets need a QApplication, which this main function creates. The generated code for the
// Q_OBJECT class comes in with the include that follows.
QTEST_MAIN(tst_frmSetting)
#include "tst_frmsetting.moc"
