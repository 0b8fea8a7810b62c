#include "mail/OAuthProviders.h"
#include "platform/MessageDialogs.h"
#include "platform/OnlineAccounts.h"
#include "platform/Twips.h"
#include "settings/frmServer.h"
#include "support/DialogDriving.h"
#include "support/OnlineAccountsService.h"
#include "support/PrivateBus.h"
#include "support/TempConfig.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

namespace {

using SignIn = SettingsValues::SignIn;

// The sign-in block's rows after the choice itself, each shown only while the chosen way uses it.
const QStringList SignInRows = {"lblProvider",  "cboProvider",  "lblClientId", "txtClientId",
                                "lblAuthorize", "txtAuthorize", "lblTokenUrl", "txtTokenUrl",
                                "lblScope",     "txtScope",     "cmdSignIn",   "lblSignedIn",
                                "lblClientHelp"};

QList<QWidget*> Shown(const frmServer* dialog)
{
    QList<QWidget*> shown;
    for (QWidget* control : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (control->isVisible())
            shown.append(control);
    }
    return shown;
}

// The access key a control's text marks, if any: the character after a single &.
QChar AccessKey(const QString& text)
{
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != u'&')
            continue;
        if (text[i + 1] != u'&')
            return text[i + 1].toUpper();
        ++i; // && is an ampersand
    }
    return {};
}

QString Name(const QWidget* control) { return control->objectName(); }

} // namespace

// The account dialog places its rows from what is shown: the way of signing in, the provider,
// the client-id help, the advice under the address and the offer of an online account decide
// which rows there are, and the dialog is as tall as they are.
class tst_frmServerLayout : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void rowsFollowWhatIsShown_data();
    void rowsFollowWhatIsShown();
    void passwordIsTheShortest();

private:
    // The dialog as it stands once `setUp` has run in it, handed to `look`.
    void Open(const std::function<void(frmServer*)>& setUp,
              const std::function<void(frmServer*)>& look);

    std::unique_ptr<TempConfig> m_config;
    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<OnlineAccountsService> m_service;
    std::unique_ptr<OnlineAccounts> m_client;
    int m_connections = 0;
};

void tst_frmServerLayout::initTestCase()
{
    m_config = std::make_unique<TempConfig>();
    m_bus = std::make_unique<PrivateBus>();
    if (!m_bus->IsRunning())
        QSKIP(qPrintable(m_bus->Error()));
}

void tst_frmServerLayout::init()
{
    MessageDialogs::Instance().SetScripted(true);
    MessageDialogs::Instance().TakeShown();
    m_service = std::make_unique<OnlineAccountsService>(m_bus->Address());
    QVERIFY(m_service->IsRegistered());
    m_client = std::make_unique<OnlineAccounts>(
        m_bus->Connect(QStringLiteral("layout-%1").arg(++m_connections)));
    m_client->SetListTimeout(500);
}

void tst_frmServerLayout::cleanup()
{
    m_client.reset();
    m_service.reset();
}

void tst_frmServerLayout::Open(const std::function<void(frmServer*)>& setUp,
                               const std::function<void(frmServer*)>& look)
{
    frmServer dialog;
    dialog.SetOnlineAccounts(m_client.get());
    dialog.SetServer(QStringLiteral("mail.example.jp"));
    dialog.SetPort(995);
    dialog.SetSecurity(1);
    const auto accepted = ShowExDriven<frmServer>(dialog, [&](frmServer* d) {
        setUp(d);
        if (!QTest::currentTestFailed())
            look(d);
        d->cmdCancel->click();
    });
    QVERIFY2(accepted, "the dialog never came up");
}

void tst_frmServerLayout::rowsFollowWhatIsShown_data()
{
    QTest::addColumn<int>("choice"); // the index in "サインイン": password, OAuth 2.0, online
    QTest::addColumn<int>("provider"); // Microsoft, Google, その他
    QTest::addColumn<QString>("clientId");
    QTest::addColumn<QString>("address"); // looked up by 自動設定 when given, for its advice
    QTest::addColumn<bool>("offer");      // an online account of the address is there

    const QString none;
    const QString docomo = QStringLiteral("hanako@docomo.ne.jp");
    QTest::newRow("password") << 0 << 0 << none << none << false;
    QTest::newRow("password, advice") << 0 << 0 << none << docomo << false;
    QTest::newRow("password, offer") << 0 << 0 << none << none << true;
    QTest::newRow("password, advice and offer") << 0 << 0 << none << docomo << true;
    QTest::newRow("Microsoft without a client id") << 1 << 0 << none << none << false;
    QTest::newRow("Microsoft with a client id") << 1 << 0 << "my-client" << none << false;
    QTest::newRow("Google without a client id, advice") << 1 << 1 << none << docomo << false;
    QTest::newRow("custom without a client id") << 1 << 2 << none << none << false;
    QTest::newRow("custom with a client id, offer") << 1 << 2 << "my-client" << none << true;
    QTest::newRow("custom, advice and offer") << 1 << 2 << none << docomo << true;
    QTest::newRow("online account") << 2 << 0 << none << none << false;
    QTest::newRow("online account, offer") << 2 << 0 << none << none << true;
}

void tst_frmServerLayout::rowsFollowWhatIsShown()
{
    QFETCH(int, choice);
    QFETCH(int, provider);
    QFETCH(QString, clientId);
    QFETCH(QString, address);
    QFETCH(bool, offer);
    const QString typed = address.isEmpty() ? QStringLiteral("taro@example.jp") : address;
    if (offer)
        m_service->Add(OnlineAccountsService::Google(typed));

    const auto setUp = [&](frmServer* d) {
        if (!address.isEmpty()) {
            d->txtAddress->setText(address);
            QTest::mouseClick(d->cmdAutoconfig, Qt::LeftButton);
            QTRY_VERIFY(!d->txtServer->text().isEmpty() && d->cmdAutoconfig->isEnabled());
        }
        // Chosen as a user would, after what the lookup chose.
        d->cboSignIn->setCurrentIndex(choice);
        d->cboProvider->setCurrentIndex(provider);
        d->txtClientId->setText(clientId);
        d->txtUser->setText(typed);
        if (offer)
            QTRY_VERIFY(d->cmdOnlineAccount->isVisible());
    };
    const QString providerName = QStringList{"microsoft", "google", "custom"}.at(provider);
    const bool help = choice == 1 && clientId.isEmpty() &&
                      OAuthProviders::DefaultClientId(providerName).isEmpty();
    QStringList expected; // of the sign-in block's rows
    if (choice == 1) {
        expected = {"lblProvider", "cboProvider", "lblClientId",
                    "txtClientId", "cmdSignIn",   "lblSignedIn"};
        if (provider == 2)
            expected += {"lblAuthorize", "txtAuthorize", "lblTokenUrl",
                         "txtTokenUrl",  "lblScope",     "txtScope"};
        if (help)
            expected += "lblClientHelp";
    }
    expected.sort();

    Open(setUp, [&](frmServer* d) {
        const QList<QWidget*> shown = Shown(d);
        QStringList shownRows;
        for (const QWidget* control : shown) {
            if (SignInRows.contains(Name(control)))
                shownRows.append(Name(control));
        }
        shownRows.sort();
        QCOMPARE(shownRows, expected);
        QCOMPARE(d->txtPassword->isEnabled(), choice == 0);
        QCOMPARE(d->cmdOnlineAccount->isVisible(), offer);
        QCOMPARE(d->lblAdvice->isVisible(), !d->lblAdvice->text().isEmpty());

        // Every control lies inside the dialog, and none covers another.
        const QRect inside = d->rect();
        for (const QWidget* control : shown)
            QVERIFY2(inside.contains(control->geometry()), qPrintable(Name(control)));
        for (qsizetype i = 0; i < shown.size(); ++i) {
            for (qsizetype j = i + 1; j < shown.size(); ++j)
                QVERIFY2(!shown[i]->geometry().intersects(shown[j]->geometry()),
                         qPrintable(Name(shown[i]) + u' ' + Name(shown[j])));
        }
        // A wrapped text has room for all its lines.
        for (const QLabel* text : {d->lblAdvice, d->lblClientHelp}) {
            if (text->isVisible())
                QVERIFY2(text->height() >= text->heightForWidth(text->width()),
                         qPrintable(Name(text)));
        }

        // Hidden rows leave no band behind: from the top, between two rows and to the bottom,
        // the room is never more than a row's gap.
        QList<QRect> places;
        for (const QWidget* control : shown)
            places.append(control->geometry());
        std::sort(places.begin(), places.end(),
                  [](const QRect& a, const QRect& b) { return a.top() < b.top(); });
        const int gap = Twips::ToPixelsY(300, d);
        int reached = 0;
        for (const QRect& place : places) {
            QVERIFY2(place.top() - reached <= gap,
                     qPrintable(QStringLiteral("an empty band above y=%1").arg(place.top())));
            reached = std::max(reached, place.bottom() + 1);
        }
        QVERIFY(d->height() - reached <= gap);

        // Each access key marks one control.
        QStringList keys;
        for (const QWidget* control : shown) {
            QString text;
            if (const auto* label = qobject_cast<const QLabel*>(control))
                text = label->buddy() ? label->text() : QString();
            else if (const auto* button = qobject_cast<const QAbstractButton*>(control))
                text = button->text();
            if (const QChar key = AccessKey(text); !key.isNull())
                keys.append(key);
        }
        QCOMPARE(QSet<QString>(keys.cbegin(), keys.cend()).size(), keys.size());

        // Tab goes through the shown controls row by row, left to right, from the address on.
        QWidget* control = d->txtAddress;
        QPoint last(-1, -1);
        int visited = 0;
        do {
            if (control->isVisible() && control->isEnabled() &&
                (control->focusPolicy() & Qt::TabFocus) && control->window() == d) {
                const QPoint at = control->geometry().center();
                const bool sameRow = std::abs(at.y() - last.y()) < Twips::ToPixelsY(150, d);
                QVERIFY2(sameRow ? at.x() > last.x() : at.y() > last.y(),
                         qPrintable(Name(control)));
                last = at;
                ++visited;
            }
            control = control->nextInFocusChain();
        } while (control != d->txtAddress && visited < 100);
        QVERIFY(visited > 10);
    });
}

void tst_frmServerLayout::passwordIsTheShortest()
{
    // Heights in twips, the same at any DPI: a password account, OAuth 2.0 at Microsoft with its
    // help, and a custom provider with its addresses.
    QList<double> heights;
    for (const auto& [choice, provider] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{1, 2}}) {
        Open(
            [&](frmServer* d) {
                d->cboSignIn->setCurrentIndex(choice);
                d->cboProvider->setCurrentIndex(provider);
            },
            [&](frmServer* d) { heights.append(Twips::FromPixelsY(d->height(), d)); });
    }
    QCOMPARE(heights.size(), 3);
    QVERIFY2(
        heights[0] < heights[1] && heights[1] < heights[2],
        qPrintable(QStringLiteral("%1 %2 %3").arg(heights[0]).arg(heights[1]).arg(heights[2])));
    // The address with its hint, six rows of the account, the choice and the buttons.
    QVERIFY2(heights[0] < 6500, qPrintable(QString::number(heights[0])));
    // Going back to a password gives the room back.
    double back = 0;
    Open(
        [](frmServer* d) {
            d->cboSignIn->setCurrentIndex(1);
            d->cboProvider->setCurrentIndex(2);
            d->cboSignIn->setCurrentIndex(0);
        },
        [&](frmServer* d) { back = Twips::FromPixelsY(d->height(), d); });
    QCOMPARE(back, heights[0]);
}

QTEST_MAIN(tst_frmServerLayout)
#include "tst_frmserverlayout.moc"
