/*
 * Drives the account dialog and the settings window through their real widgets and compares what
 * the user would see with what the dialog's getters return after OK. Most tests set up an
 * frmServer, pass Run a lambda that types and clicks while the dialog is open, and judge the
 * result once it has closed. The last test goes through frmSetting instead, where the add button
 * opens the dialog. The tests share one temporary configuration and the process-wide
 * MessageDialogs record, which is emptied before each test.
 */
#include "platform/MessageDialogs.h"
#include "settings/SettingsModel.h"
#include "settings/frmServer.h"
#include "settings/frmSetting.h"
#include "support/DialogDriving.h"
#include "support/LookupStandIns.h"
#include "support/TempConfig.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTreeWidget>
#include <QtTest>

#include <memory>
#include <optional>

// The account dialog's "自動設定": an address typed at the top fills in the account's settings
// and shows the provider's advice beneath. Addresses of the table need no network; one that the
// table does not know is looked up at closed ports on loopback.
class tst_frmServerAutoconfig : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    // Qt Test calls this before each test function and each data row, so messages left by one are
    // not counted in the next, where the record must be empty or hold exactly one.
    void init() { MessageDialogs::Instance().TakeShown(); }
    void docomoAddressFillsImapWithItsAdvice();
    void oauthProviderNeedsNoPassword();
    void aUserNameOfTheProvidersIsLeftToType();
    void nothingFoundLeavesTheEntries();
    void notAnAddressIsRefused_data();
    void notAnAddressIsRefused();
    void anAddressForAUserNameIsShown();
    void tabOrder();
    void providersMinimumIsNotedInTheSettings();

private:
    std::unique_ptr<TempConfig> m_config;
};

namespace {

// Yields nullopt if the dialog never ran the lambda, otherwise what ShowEx returned. Callers
// therefore test the optional first and dereference it only where acceptance matters. A QCOMPARE
// or QVERIFY that fails inside the lambda returns from the lambda alone, so the test function
// carries on to its later checks.
std::optional<bool> Run(frmServer& dialog, std::function<void(frmServer*)> drive)
{
    // The driver has to exist before ShowEx, which holds this function until the dialog is closed.
    WhenModal<frmServer> driver(std::move(drive));
    const bool accepted = dialog.ShowEx(nullptr);
    if (!driver.Ran())
        return std::nullopt;
    return accepted;
}

} // namespace

void tst_frmServerAutoconfig::initTestCase()
{
    m_config = std::make_unique<TempConfig>();
    // Set before any dialog opens, so that the tests can collect messages with TakeShown instead
    // of having to answer them.
    MessageDialogs::Instance().SetScripted(true);
}

void tst_frmServerAutoconfig::docomoAddressFillsImapWithItsAdvice()
{
    frmServer dialog;
    // A new account as the settings dialog opens it.
    dialog.SetSecurity(1);
    // Differs from the 993 expected later, so the port check can only pass if the lookup replaced
    // it. The security value 1 is the same before and after.
    dialog.SetPort(995);
    QString advice, protocol, security;
    Qt::TextFormat format = Qt::AutoText;
    bool folderEnabled = false;
    const auto accepted = Run(dialog, [&](frmServer* d) {
        QCOMPARE(d->lblAddress->text(), QStringLiteral("メールアドレス"));
        d->txtAddress->setText(QStringLiteral("hanako@docomo.ne.jp"));
        QTest::mouseClick(d->cmdAutoconfig, Qt::LeftButton);
        // The result need not be there when the click returns, so this waits on the advice; the
        // other widgets are read only after it has appeared.
        QTRY_VERIFY(d->lblAdvice->text().contains(QStringLiteral("IMAP専用パスワード")));
        advice = d->lblAdvice->text();
        format = d->lblAdvice->textFormat();
        protocol = d->cboProtocol->currentText();
        security = d->cboSecurity->currentText();
        folderEnabled = d->txtFolder->isEnabled();
        QCOMPARE(d->txtServer->text(), QStringLiteral("imap.spmode.ne.jp"));
        QCOMPARE(d->txtPort->text(), QStringLiteral("993"));
        QCOMPARE(d->txtUser->text(), QStringLiteral("hanako@docomo.ne.jp"));
        d->txtPassword->setText(QStringLiteral("imap-only-pw"));
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    });
    QVERIFY2(accepted, "the dialog never came up");
    QVERIFY(*accepted);
    // Plain text keeps the label from interpreting markup in the advice.
    QCOMPARE(format, Qt::PlainText);
    QCOMPARE(protocol, QStringLiteral("IMAP"));
    QCOMPARE(security, QStringLiteral("SSL/TLS"));
    QVERIFY(folderEnabled);
    QVERIFY(advice.startsWith(QStringLiteral("ドコモメール: パスワードでサインイン\n")));
    // From here on the dialog's getters are checked: they must carry the looked-up values after
    // OK, not just the widgets.
    QCOMPARE(dialog.Server(), QStringLiteral("imap.spmode.ne.jp"));
    QCOMPARE(dialog.Port(), quint16(993));
    QCOMPARE(dialog.Security(), qint16(1));
    QCOMPARE(dialog.Protocol(), SettingsValues::Imap);
    QCOMPARE(dialog.User(), QStringLiteral("hanako@docomo.ne.jp"));
    QCOMPARE(dialog.Auth(), SettingsValues::SignIn::Password);
    QVERIFY(MessageDialogs::Instance().TakeShown().isEmpty());
}

void tst_frmServerAutoconfig::oauthProviderNeedsNoPassword()
{
    frmServer dialog;
    dialog.SetServer(QStringLiteral("pop.example.jp"));
    // A pin set together with pop.example.jp, so that the change of host to imap.gmail.com can be
    // seen to clear it.
    dialog.SetCertPin(QString(64, u'A'));
    const auto accepted = Run(dialog, [&](frmServer* d) {
        d->txtAddress->setText(QStringLiteral("taro@gmail.com"));
        QTest::keyClick(d->txtAddress, Qt::Key_Return); // looks up; does not press OK
        QVERIFY(d->isVisible());
        QTRY_COMPARE(d->txtServer->text(), QStringLiteral("imap.gmail.com"));
        QVERIFY(d->lblAdvice->text().contains(QStringLiteral("OAuth 2.0")));
        // The provider's other protocol is its other server.
        d->cboProtocol->setCurrentIndex(0);
        // Compared without waiting: switching the protocol must swap server and port at once,
        // index 0 giving the POP pair and index 1 the IMAP pair, with no second lookup.
        QCOMPARE(d->txtServer->text(), QStringLiteral("pop.gmail.com"));
        QCOMPARE(d->txtPort->text(), QStringLiteral("995"));
        d->cboProtocol->setCurrentIndex(1);
        QCOMPARE(d->txtServer->text(), QStringLiteral("imap.gmail.com"));
        QCOMPARE(d->txtPort->text(), QStringLiteral("993"));
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    });
    QVERIFY2(accepted, "the dialog never came up");
    QVERIFY(*accepted);
    QCOMPARE(dialog.Auth(), SettingsValues::SignIn::OAuth);
    QCOMPARE(dialog.OAuthProvider(), QStringLiteral("google"));
    QCOMPARE(dialog.Password(), QString());
    // The pin was the old host's.
    QCOMPARE(dialog.CertPin(), QString());
}

void tst_frmServerAutoconfig::aUserNameOfTheProvidersIsLeftToType()
{
    frmServer dialog;
    // A user name from before the lookup. It must end up empty rather than stay or be replaced by
    // the typed address.
    dialog.SetUser(QStringLiteral("taro@example.jp"));
    QString advice, user, focus;
    const auto accepted = Run(dialog, [&](frmServer* d) {
        d->txtAddress->setText(QStringLiteral("taro@i.softbank.jp"));
        QTest::mouseClick(d->cmdAutoconfig, Qt::LeftButton);
        QTRY_COMPARE(d->txtServer->text(), QStringLiteral("imap.softbank.jp"));
        advice = d->lblAdvice->text();
        user = d->txtUser->text();
        // Focus should have moved to the field the user still has to fill in. OK is not pressed
        // here, so the test checks only that the dialog came up.
        focus = d->focusWidget()->objectName();
    });
    QVERIFY2(accepted, "the dialog never came up");
    QCOMPARE(user, QString());
    QCOMPARE(focus, QStringLiteral("txtUser"));
    QVERIFY(advice.contains(QStringLiteral("My SoftBank")));
}

void tst_frmServerAutoconfig::nothingFoundLeavesTheEntries()
{
    frmServer dialog;
    // Must be set before the click that starts the lookup.
    dialog.LookupOptions() = LookupsThatFindNothing();
    dialog.SetServer(QStringLiteral("pop.example.jp"));
    dialog.SetUser(QStringLiteral("taro"));
    dialog.SetPort(995);
    QString advice, server, user, port;
    const auto accepted = Run(dialog, [&](frmServer* d) {
        d->txtAddress->setText(QStringLiteral("taro@example.test"));
        QTest::mouseClick(d->cmdAutoconfig, Qt::LeftButton);
        // Also makes the next wait meaningful: if the button had stayed enabled, that wait would
        // pass at once and the old entries would be read before the lookup ended.
        QVERIFY(!d->cmdAutoconfig->isEnabled()); // while it looks
        QTRY_VERIFY_WITH_TIMEOUT(d->cmdAutoconfig->isEnabled(), 15000);
        advice = d->lblAdvice->text();
        server = d->txtServer->text();
        user = d->txtUser->text();
        port = d->txtPort->text();
    });
    QVERIFY2(accepted, "the dialog never came up");
    QVERIFY(advice.contains(QStringLiteral("見つかりませんでした")));
    QCOMPARE(server, QStringLiteral("pop.example.jp"));
    QCOMPARE(user, QStringLiteral("taro"));
    QCOMPARE(port, QStringLiteral("995"));
}

void tst_frmServerAutoconfig::notAnAddressIsRefused_data()
{
    // Each row runs the test once. The literals are converted from UTF-8 to the QString type of
    // the columns.
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("no at sign") << "hanako"
                                << "メールアドレスを入力して下さい (例: taro@example.jp)";
    QTest::newRow("an IP address") << "hanako@192.168.1.1"
                                   << "メールアドレスのドメインに IP アドレスは使えません";
}

void tst_frmServerAutoconfig::notAnAddressIsRefused()
{
    QFETCH(QString, address);
    frmServer dialog;
    dialog.LookupOptions() = LookupsThatFindNothing(); // were it looked up
    QList<MessageDialogs::Shown> shown;
    QString focus;
    const auto accepted = Run(dialog, [&](frmServer* d) {
        d->txtAddress->setText(address);
        QTest::mouseClick(d->cmdAutoconfig, Qt::LeftButton);
        // Taken straight after the click, so the refusal has to come at once and not as the
        // outcome of a lookup.
        shown = MessageDialogs::Instance().TakeShown();
        focus = d->focusWidget()->objectName();
    });
    QVERIFY2(accepted, "the dialog never came up");
    // Leaves the test if the count is wrong, which protects the access to the first element below.
    QCOMPARE(shown.size(), 1);
    QTEST(shown[0].text, "refusal");
    QCOMPARE(focus, QStringLiteral("txtAddress"));
}

void tst_frmServerAutoconfig::anAddressForAUserNameIsShown()
{
    // A user name that is itself an address prefills the address field; a bare name such as "taro"
    // leaves it empty.
    for (const auto& [user, address] :
         {std::pair{QStringLiteral("taro@example.jp"), QStringLiteral("taro@example.jp")},
          std::pair{QStringLiteral("taro"), QString()}}) {
        frmServer dialog;
        dialog.SetUser(user);
        QString shown;
        const auto accepted = Run(dialog, [&](frmServer* d) { shown = d->txtAddress->text(); });
        QVERIFY2(accepted, "the dialog never came up");
        QCOMPARE(shown, address);
    }
}

void tst_frmServerAutoconfig::tabOrder()
{
    frmServer dialog;
    QStringList order;
    const auto accepted = Run(dialog, [&](frmServer* d) {
        d->txtAddress->setFocus(Qt::OtherFocusReason);
        for (int i = 0; i < 4; ++i) {
            // The name is recorded before Tab is pressed, so four rounds give the starting field
            // and the next three; where the fourth Tab leads is not checked.
            order.append(d->focusWidget()->objectName());
            QTest::keyClick(d->focusWidget(), Qt::Key_Tab);
        }
    });
    QVERIFY2(accepted, "the dialog never came up");
    QCOMPARE(order, (QStringList{"txtAddress", "cmdAutoconfig", "txtUser", "txtServer"}));
}

void tst_frmServerAutoconfig::providersMinimumIsNotedInTheSettings()
{
    SettingsModel model;
    frmSetting settings(model);
    // Shown first because isVisible is false for any child of a hidden window, which would make
    // the checks for a hidden note pass for nothing.
    settings.show();
    QVERIFY(QTest::qWaitForWindowExposed(&settings));
    settings.sldInterval->setValue(5);
    QVERIFY(!settings.lblIntervalNote->isVisible());

    // Set up before the add button is clicked, since that click opens the dialog and returns after
    // it has closed.
    WhenModal<frmServer> driver([](frmServer* d) {
        d->txtAddress->setText(QStringLiteral("taro@web.de"));
        QTest::mouseClick(d->cmdAutoconfig, Qt::LeftButton);
        QTRY_COMPARE(d->txtServer->text(), QStringLiteral("imap.web.de"));
        QVERIFY(d->lblAdvice->text().contains(QStringLiteral("15 分")));
        // A user name is shown as written, even one that looks like a placeholder.
        d->txtUser->setText(QStringLiteral("taro%1@web.de"));
        d->txtPassword->setText(QStringLiteral("pw"));
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    });
    QTest::mouseClick(settings.cmdAdd, Qt::LeftButton);
    QVERIFY(driver.Ran());
    QCOMPARE(settings.lsvServer->topLevelItemCount(), 1);
    QVERIFY(settings.lblIntervalNote->isVisible());
    // The slider stands at 5, below the provider's 15, so the one account is counted in the note.
    QCOMPARE(settings.lblIntervalNote->text(), QStringLiteral("※ 1件は15分ごと"));
    QVERIFY(settings.lblIntervalNote->toolTip().contains(
        QStringLiteral("imap.web.de (taro%1@web.de) は 15 分ごと")));
    // The label must be wide enough for its text, or the note would be cut off.
    QVERIFY(settings.lblIntervalNote->sizeHint().width() <= settings.lblIntervalNote->width());

    // An interval the provider takes, and none at all, need no note.
    settings.sldInterval->setValue(15);
    // 15 equals the minimum and is accepted, so the limit itself is inclusive.
    QVERIFY(!settings.lblIntervalNote->isVisible());
    settings.sldInterval->setValue(0);
    QVERIFY(!settings.lblIntervalNote->isVisible());
    // One below the limit: the note must come back after having been hidden.
    settings.sldInterval->setValue(14);
    QVERIFY(settings.lblIntervalNote->isVisible());
    settings.hide();
}

// Supplies main with the application object the widgets need. The moc include after it is required
// because a class with Q_OBJECT is defined in a source file.
QTEST_MAIN(tst_frmServerAutoconfig)
#include "tst_frmserverautoconfig.moc"
