/*
 * Drives the account dialog as a user would while a service on a private bus answers its listings.
 * Each test adds accounts to the service, hands the dialog a client connected to the same bus, and
 * acts inside a callback that runs while the dialog is up. What the callback sees is copied into
 * locals and mostly checked after the dialog has closed, together with the dialog's resulting
 * values. The bus lasts for the whole run, whereas service and client are made anew for each row.
 * An offer arrives asynchronously, so a test has to wait for it, or for the end of a listing,
 * before it judges the button.
 */
#include "platform/MessageDialogs.h"
#include "platform/OnlineAccounts.h"
#include "settings/frmServer.h"
#include "support/DialogDriving.h"
#include "support/OnlineAccountsService.h"
#include "support/PrivateBus.h"
#include "support/TempConfig.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <functional>
#include <memory>
#include <optional>

namespace {

using SignIn = SettingsValues::SignIn;

// An empty result means the dialog never came up; otherwise the value tells whether it was
// accepted. Callers check these two apart. A check that fails inside the callback leaves just the
// callback, not the test function around it.
std::optional<bool> Run(frmServer& dialog, std::function<void(frmServer*)> drive)
{
    return ShowExDriven(dialog, std::move(drive));
}

} // namespace

// The account dialog's offer of the desktop's online account of the address typed, with a
// stand-in of the service on a private bus.
class tst_frmServerOnlineAccounts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void offersAndFillsInTheAccount_data();
    void offersAndFillsInTheAccount();
    void offersNothing_data();
    void offersNothing();
    void anotherAddressWithdrawsTheChoice();
    void anAccountSignedInSoOpensSo();
    void autoconfigAfterwardsTakesOver();

private:
    // Waits until the dialog's own listing has been answered: the service answers in order, so
    // a listing asked after it is answered after it.
    void AwaitListing();

    // Members are destroyed from the last to the first, so the client goes before the service and
    // the service before the bus they both use.
    std::unique_ptr<TempConfig> m_config;
    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<OnlineAccountsService> m_service;
    std::unique_ptr<OnlineAccounts> m_client;
    // Counts on across rows so that each row connects under a name of its own: dialog-1, then
    // dialog-2 and so on.
    int m_connections = 0;
};

void tst_frmServerOnlineAccounts::initTestCase()
{
    m_config = std::make_unique<TempConfig>();
    m_bus = std::make_unique<PrivateBus>();
    // Skipping here skips every test of the class, so a machine without a usable bus reports a
    // skip and its reason, not failures.
    if (!m_bus->IsRunning())
        QSKIP(qPrintable(m_bus->Error()));
}

void tst_frmServerOnlineAccounts::init()
{
    MessageDialogs::Instance().SetScripted(true);
    // Takes away boxes left from an earlier row, since some tests end by checking that no box was
    // shown at all.
    MessageDialogs::Instance().TakeShown();
    m_service = std::make_unique<OnlineAccountsService>(m_bus->Address());
    QVERIFY(m_service->IsRegistered());
    m_client = std::make_unique<OnlineAccounts>(
        m_bus->Connect(QStringLiteral("dialog-%1").arg(++m_connections)));
    // AwaitListing needs an answer even from a service that stays silent, so a listing has to time
    // out well within the five seconds QTRY_VERIFY waits by default.
    m_client->SetListTimeout(500);
}

void tst_frmServerOnlineAccounts::cleanup()
{
    // The client goes first, while the service it talks to still exists. The service may already
    // be gone after the "no service" row; resetting an empty pointer does nothing.
    m_client.reset();
    m_service.reset();
}

void tst_frmServerOnlineAccounts::AwaitListing()
{
    // The callback writes to a local of this function, so its context object is a local too and
    // ends with it.
    QObject context;
    bool answered = false;
    m_client->List(&context, [&](const OnlineAccounts::Listing&) { answered = true; });
    QTRY_VERIFY(answered);
}

void tst_frmServerOnlineAccounts::offersAndFillsInTheAccount_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("imapHost");
    QTest::addColumn<bool>("useSsl");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("inAddressBox"); // else as the user name
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("security");  // as stored: 1 SSL/TLS, 2 STARTTLS
    // Empty for the long address, whose shortened text depends on the font; the test then checks
    // its start, its end and its width instead.
    QTest::addColumn<QString>("shown"); // the offer's text as the button holds it

    QTest::newRow("Gmail") << "alice@gmail.com"
                           << "imap.gmail.com" << true << "alice@gmail.com" << false
                           << "imap.gmail.com"
                           << "993" << 1 << "GNOME オンラインアカウントの alice@gmail.com を使う";
    QTest::newRow("typed in the address box")
        << "alice@gmail.com"
        << "imap.gmail.com" << true << "alice@gmail.com" << true << "imap.gmail.com"
        << "993" << 1 << "GNOME オンラインアカウントの alice@gmail.com を使う";
    QTest::newRow("typed in another case")
        << "alice@gmail.com"
        << "imap.gmail.com" << true << "ALICE@gmail.com " << false << "imap.gmail.com"
        << "993" << 1 << "GNOME オンラインアカウントの alice@gmail.com を使う";
    // The service gives host and port in one text: mail.example.jp:1143 has to come apart into the
    // host and port 1143, and without SSL the security becomes 2.
    QTest::newRow("STARTTLS on a port of its own")
        << "taro@example.jp"
        << "mail.example.jp:1143" << false << "taro@example.jp" << false << "mail.example.jp"
        << "1143" << 2 << "GNOME オンラインアカウントの taro@example.jp を使う";
    // A long address gives way in its middle, the words around it stay.
    QTest::newRow("long address")
        << "hanako.yamada.sales.department@very-long-subsidiary-name.example.co.jp"
        << "imap.example.co.jp" << true
        << "hanako.yamada.sales.department@very-long-subsidiary-name.example.co.jp" << false
        << "imap.example.co.jp"
        << "993" << 1 << "";
    // An access key mark in the address stays a character.
    QTest::newRow("ampersand") << "a&b@example.jp"
                               << "imap.example.jp" << true << "a&b@example.jp" << false
                               << "imap.example.jp"
                               << "993" << 1
                               << "GNOME オンラインアカウントの a&&b@example.jp を使う";
}

void tst_frmServerOnlineAccounts::offersAndFillsInTheAccount()
{
    QFETCH(QString, address);
    QFETCH(QString, imapHost);
    QFETCH(bool, useSsl);
    QFETCH(QString, typed);
    QFETCH(bool, inAddressBox);
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(int, security);
    QFETCH(QString, shown);
    OnlineAccountsService::Account account = OnlineAccountsService::Google(address);
    account.imapHost = imapHost;
    account.imapUseSsl = useSsl;
    // Exactly one of the two kinds of encryption is on in each row, as an account with neither
    // gets no offer (see offersNothing).
    account.imapUseTls = !useSsl;
    m_service->Add(account);
    // A second account of another address, so that the offer has to be picked by address and not
    // just be the one account there is.
    m_service->Add(OnlineAccountsService::Google(QStringLiteral("someone@gmail.com")));

    frmServer dialog;
    dialog.SetOnlineAccounts(m_client.get());
    // Values of another server, down to its pinned certificate. Choosing the online account has to
    // replace every one of them, which the checks after the dialog confirm.
    dialog.SetServer(QStringLiteral("pop.example.jp"));
    dialog.SetPort(995);
    dialog.SetSecurity(1);
    dialog.SetCertPin(QString(64, QLatin1Char('A')));
    QString offered, chosen;
    // These start as the opposite of what is expected, so a callback that stops early cannot pass
    // the checks below.
    bool passwordEnabled = true, chosenEnabled = true;
    int grown = 0;
    const auto accepted = Run(dialog, [&](frmServer* d) {
        // The height is taken before the address is typed, as the offer adds a row and the dialog
        // has to grow by it.
        const int before = d->height();
        QVERIFY(!d->cmdOnlineAccount->isVisible());
        (inAddressBox ? d->txtAddress : d->txtUser)->setText(typed);
        // The offer appears once the service has answered, some turns of the event loop after the
        // typing.
        QTRY_VERIFY(d->cmdOnlineAccount->isVisible());
        grown = d->height() - before;
        offered = d->cmdOnlineAccount->text();
        // Choosing turns the button into a statement: its text changes and it is disabled, so the
        // choice cannot be clicked a second time.
        QTest::mouseClick(d->cmdOnlineAccount, Qt::LeftButton);
        chosen = d->cmdOnlineAccount->text();
        chosenEnabled = d->cmdOnlineAccount->isEnabled();
        passwordEnabled = d->txtPassword->isEnabled();
        QCOMPARE(d->lblPin->text(), QStringLiteral("証明書の固定なし")); // another server's pin
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    });
    QVERIFY2(accepted, "the dialog never came up");
    QVERIFY(*accepted); // no password asked for
    if (shown.isEmpty()) {
        // The middle of the address is replaced by an ellipsis, U+2026, while the start of the
        // address and the words after it remain readable.
        QVERIFY2(offered.startsWith(QStringLiteral("GNOME オンラインアカウントの hanako")) &&
                     offered.contains(QChar(0x2026)) &&
                     offered.endsWith(QStringLiteral("jp を使う")),
                 qPrintable(offered));
        QVERIFY(QFontMetrics(dialog.cmdOnlineAccount->font()).horizontalAdvance(offered) <
                dialog.cmdOnlineAccount->width());
        QVERIFY(dialog.cmdOnlineAccount->toolTip().contains(address));
    } else {
        QCOMPARE(offered, shown);
    }
    // The tooltip holds the address as it is, not as markup.
    QVERIFY(dialog.cmdOnlineAccount->toolTip().contains(QString(address).toHtmlEscaped()));
    // The leading tag makes Qt show the tooltip as rich text, which is why the address in it is
    // escaped: a&b becomes a&amp;b here but a&&b on the button.
    QVERIFY(dialog.cmdOnlineAccount->toolTip().startsWith(QStringLiteral("<p")));
    QVERIFY(grown > 0);
    QCOMPARE(chosen, QStringLiteral("GNOME オンラインアカウントでサインインします"));
    QVERIFY(!chosenEnabled);
    QVERIFY(!passwordEnabled);
    QCOMPARE(dialog.Auth(), SignIn::OnlineAccounts);
    QCOMPARE(dialog.Server(), host);
    QCOMPARE(QString::number(dialog.Port()), port);
    QCOMPARE(int(dialog.Security()), security);
    QCOMPARE(dialog.Protocol(), SettingsValues::Imap);
    QCOMPARE(dialog.User(), address); // the online account's IMAP user name
    QCOMPARE(dialog.Password(), QString());
    QCOMPARE(dialog.CertPin(), QString());
    QVERIFY(MessageDialogs::Instance().ShownBoxes().isEmpty());
}

void tst_frmServerOnlineAccounts::offersNothing_data()
{
    // The text picks the branch in offersNothing that spoils the service or the account; a new row
    // needs a branch of its own there.
    QTest::addColumn<QString>("how");
    QTest::newRow("no service") << "no service";
    QTest::newRow("a service that does not answer") << "silent";
    QTest::newRow("another address") << "other";
    QTest::newRow("mail turned off") << "mail off";
    QTest::newRow("a password account") << "password";
    QTest::newRow("IMAP without encryption") << "plain";
    QTest::newRow("answers of another form") << "signature";
    QTest::newRow("texts of megabytes") << "huge";
}

void tst_frmServerOnlineAccounts::offersNothing()
{
    QFETCH(QString, how);
    // Begins as an account that would be offered; each row then changes one thing, so the missing
    // offer can be put down to that.
    OnlineAccountsService::Account account =
        OnlineAccountsService::Google(QStringLiteral("alice@gmail.com"));
    account.oauth2 = how != QLatin1String("password");
    account.mailDisabled = how == QLatin1String("mail off");
    if (how == QLatin1String("plain"))
        account.imapUseSsl = account.imapUseTls = false;
    if (how == QLatin1String("other"))
        account.emailAddress = QStringLiteral("bob@gmail.com");
    m_service->Add(account);
    if (how == QLatin1String("silent"))
        m_service->SetHostile(OnlineAccountsService::Hostile::Silent);
    if (how == QLatin1String("signature"))
        m_service->SetHostile(OnlineAccountsService::Hostile::WrongSignature);
    if (how == QLatin1String("huge"))
        m_service->SetHostile(OnlineAccountsService::Hostile::HugeStrings);
    // With the service destroyed the client has nobody to ask. The dialog must cope with that just
    // as with a useless answer.
    if (how == QLatin1String("no service"))
        m_service.reset();

    frmServer dialog;
    dialog.SetOnlineAccounts(m_client.get());
    // Set before the dialog opens, so the address is known from the start and nothing needs
    // typing.
    dialog.SetUser(QStringLiteral("alice@gmail.com"));
    bool visible = true;
    QString password;
    const auto accepted = Run(dialog, [&](frmServer* d) {
        // A hidden button proves nothing while an answer may still be on its way, so the look
        // comes after the listing has ended.
        AwaitListing();
        visible = d->cmdOnlineAccount->isVisible();
        // With a server filled in, the missing password is what OK has to complain about.
        d->txtServer->setText(QStringLiteral("imap.gmail.com"));
        QTest::mouseClick(d->cmdOK, Qt::LeftButton); // the password is still asked for
        const QList<MessageDialogs::Shown> shown = MessageDialogs::Instance().TakeShown();
        password = shown.isEmpty() ? QString() : shown.first().text;
        // The refused OK left the dialog open, so it has to be closed here for Run to return.
        d->cmdCancel_Click();
    });
    QVERIFY2(accepted, "the dialog never came up");
    QVERIFY(!visible);
    QCOMPARE(dialog.Auth(), SignIn::Password);
    QVERIFY2(password.contains(QStringLiteral("パスワード")), qPrintable(password));
}

void tst_frmServerOnlineAccounts::anotherAddressWithdrawsTheChoice()
{
    m_service->Add(OnlineAccountsService::Google(QStringLiteral("alice@gmail.com")));
    frmServer dialog;
    dialog.SetOnlineAccounts(m_client.get());
    dialog.SetUser(QStringLiteral("alice@gmail.com"));
    bool visibleAfter = true, passwordEnabled = false;
    const auto accepted = Run(dialog, [&](frmServer* d) {
        QTRY_VERIFY(d->cmdOnlineAccount->isVisible());
        QTest::mouseClick(d->cmdOnlineAccount, Qt::LeftButton);
        d->txtUser->setText(QStringLiteral("bob@example.jp"));
        // Read straight after the typing, without waiting: the offer has to be withdrawn at once,
        // not when the service next answers.
        visibleAfter = d->cmdOnlineAccount->isVisible();
        passwordEnabled = d->txtPassword->isEnabled();
        // Signing in is by password again, so OK would ask for one if the box stayed empty.
        d->txtPassword->setText(QStringLiteral("secret"));
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    });
    QVERIFY2(accepted, "the dialog never came up");
    QVERIFY(*accepted);
    QVERIFY(!visibleAfter);
    QVERIFY(passwordEnabled);
    QCOMPARE(dialog.Auth(), SignIn::Password);
    QCOMPARE(dialog.User(), QStringLiteral("bob@example.jp"));
    QCOMPARE(dialog.Password(), QStringLiteral("secret"));
}

void tst_frmServerOnlineAccounts::anAccountSignedInSoOpensSo()
{
    m_service->Add(OnlineAccountsService::Google(QStringLiteral("alice@gmail.com")));
    frmServer dialog;
    dialog.SetOnlineAccounts(m_client.get());
    dialog.SetAuth(SignIn::OnlineAccounts);
    dialog.SetUser(QStringLiteral("alice@gmail.com"));
    dialog.SetServer(QStringLiteral("imap.gmail.com"));
    dialog.SetProtocol(SettingsValues::Imap);
    dialog.SetPort(993);
    dialog.SetSecurity(1);
    QString text;
    bool enabled = true, passwordEnabled = true;
    const auto accepted = Run(dialog, [&](frmServer* d) {
        // Read before any wait for the service: the stored way of signing in alone has to close
        // the password box.
        passwordEnabled = d->txtPassword->isEnabled();
        QTRY_VERIFY(d->cmdOnlineAccount->isVisible());
        text = d->cmdOnlineAccount->text();
        enabled = d->cmdOnlineAccount->isEnabled();
        // Accepted without the offer being clicked and without a password, so opening and
        // confirming such an account keeps it as it is.
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    });
    QVERIFY2(accepted, "the dialog never came up");
    QVERIFY(*accepted);
    QVERIFY(!passwordEnabled);
    QCOMPARE(text, QStringLiteral("GNOME オンラインアカウントでサインインします"));
    QVERIFY(!enabled);
    QCOMPARE(dialog.Auth(), SignIn::OnlineAccounts);
}

void tst_frmServerOnlineAccounts::autoconfigAfterwardsTakesOver()
{
    // The online account is chosen first; "自動設定" of the same address then finds a provider
    // that signs in with a password: the password box is open again and the offer is an offer.
    OnlineAccountsService::Account online =
        OnlineAccountsService::Google(QStringLiteral("hanako@docomo.ne.jp"));
    online.imapHost = QStringLiteral("imap.spmode.ne.jp");
    m_service->Add(online);
    frmServer dialog;
    dialog.SetOnlineAccounts(m_client.get());
    bool passwordEnabled = false, offerEnabled = false;
    QString offer;
    const auto accepted = Run(dialog, [&](frmServer* d) {
        d->txtAddress->setText(QStringLiteral("hanako@docomo.ne.jp"));
        QTRY_VERIFY(d->cmdOnlineAccount->isVisible());
        QTest::mouseClick(d->cmdOnlineAccount, Qt::LeftButton);
        // Closed at this point, so finding the box open further down can only come from the
        // lookup.
        QVERIFY(!d->txtPassword->isEnabled());
        QTest::mouseClick(d->cmdAutoconfig, Qt::LeftButton);
        // The advice shows that the lookup has answered. Only then does the state of the password
        // box say anything about it.
        QTRY_VERIFY(d->lblAdvice->text().contains(QStringLiteral("IMAP専用パスワード")));
        QTRY_VERIFY(d->txtPassword->isEnabled());
        passwordEnabled = d->txtPassword->isEnabled();
        offerEnabled = d->cmdOnlineAccount->isEnabled();
        offer = d->cmdOnlineAccount->text();
        d->txtPassword->setText(QStringLiteral("secret"));
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    });
    QVERIFY2(accepted, "the dialog never came up");
    QVERIFY(*accepted);
    QVERIFY(passwordEnabled);
    QVERIFY(offerEnabled);
    // Only the start and the end are compared, so the text passes whether or not the address
    // between them was shortened.
    QVERIFY2(offer.startsWith(QStringLiteral("GNOME オンラインアカウントの hanako")) &&
                 offer.endsWith(QStringLiteral(" を使う")),
             qPrintable(offer));
    QCOMPARE(dialog.Auth(), SignIn::Password);
    QCOMPARE(dialog.Password(), QStringLiteral("secret"));
}

// Supplies a main function with a QApplication, which widgets need. The include after it brings in
// the generated code for the Q_OBJECT class of this source file.
QTEST_MAIN(tst_frmServerOnlineAccounts)
#include "tst_frmserveronlineaccounts.moc"
