#include "settings/frmServer.h"

#include "platform/PlainToolTip.h"
#include "platform/Twips.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

// The dialog offers the desktop's online account of the address typed as the user name: one click
// signs the account in through it, with the server, port and security the online account names.
// The service is asked once as the dialog opens; typing compares with that listing only.

namespace {

using SignIn = SettingsValues::SignIn;

// The offer's row, below OK and Cancel: the dialog grows by it while it is shown.
constexpr int OfferGap = 120;
constexpr int OfferHeight = 330;
constexpr int OfferRow = 450;

// Only accounts that give tokens, have mail on IMAP and protect the connection are offered: a
// token must not cross the network in the clear.
bool Offerable(const OnlineAccounts::Account& account)
{
    return account.oauth2 && account.hasMail && !account.mailDisabled && account.imapSupported &&
           (account.imapUseSsl || account.imapUseTls);
}

} // namespace

void frmServer::SetUpOnlineAccounts()
{
    m_sizeWithoutOffer = size();
    cmdOnlineAccount = new QPushButton(this);
    cmdOnlineAccount->setObjectName(QStringLiteral("cmdOnlineAccount"));
    cmdOnlineAccount->setGeometry(
        Twips::ToPixelsX(150, this), cmdOK->geometry().bottom() + Twips::ToPixelsY(OfferGap, this),
        Twips::ToPixelsX(5265, this), Twips::ToPixelsY(OfferHeight, this));
    cmdOnlineAccount->hide();
    connect(cmdOnlineAccount, &QPushButton::clicked, this, &frmServer::cmdOnlineAccount_Click);
    connect(txtUser, &QLineEdit::textChanged, this, &frmServer::OfferOnlineAccount);
    // The offer reads as chosen or not whichever way the sign-in was chosen.
    connect(cboSignIn, &QComboBox::currentIndexChanged, this, &frmServer::ShowOffer);
    connect(txtAddress, &QLineEdit::textChanged, this, &frmServer::OfferOnlineAccount);
    // After the lookup's own handlers, which start it.
    connect(cmdAutoconfig, &QPushButton::clicked, this, &frmServer::WatchAutoconfig);
    connect(txtAddress, &QLineEdit::returnPressed, this, &frmServer::WatchAutoconfig);
}

void frmServer::LookUpOnlineAccounts()
{
    if (!m_onlineAccounts)
        m_onlineAccounts = new OnlineAccounts(this);
    m_onlineAccounts->List(this, [this](const OnlineAccounts::Listing& listing) {
        // No service, or none that answers: nothing is offered and nothing is said.
        m_onlineAccountList = listing.accounts;
        OfferOnlineAccount();
    });
}

QString frmServer::TypedAddress() const
{
    // The user name is what the server and the online account are asked with; the address box
    // counts while there is none yet.
    const QString user = txtUser->text().trimmed();
    return user.isEmpty() ? txtAddress->text().trimmed() : user;
}

void frmServer::OfferOnlineAccount()
{
    std::optional<OnlineAccounts::Account> found =
        OnlineAccounts::Find(m_onlineAccountList, TypedAddress(), txtServer->text().trimmed());
    if (found && !Offerable(*found))
        found.reset();
    if (!found && m_offered && ShownSignIn() == SignIn::OnlineAccounts)
        // another address
        ChooseSignIn(m_signIn.Auth == SignIn::OnlineAccounts ? SignIn::Password : m_signIn.Auth);
    m_offered = found;
    ShowOffer();
}

void frmServer::WatchAutoconfig()
{
    // "自動設定" may choose another sign-in for the same address, and fill in what is already
    // there: the offer is looked at again once its lookup has filled the dialog in (its own
    // handler of Finished, connected first, runs first).
    if (m_lookup)
        connect(m_lookup.get(), &AccountLookup::Finished, this, &frmServer::OfferOnlineAccount,
                Qt::UniqueConnection);
}

void frmServer::ShowOffer()
{
    const bool password = ShownSignIn() == SignIn::Password;
    txtPassword->setEnabled(password);
    Label3->setEnabled(password);

    const bool shown = m_offered.has_value();
    setFixedSize(m_sizeWithoutOffer + QSize(0, shown ? Twips::ToPixelsY(OfferRow, this) : 0));
    cmdOnlineAccount->setVisible(shown);
    if (!shown)
        return;
    const QString address =
        m_offered->emailAddress.isEmpty() ? TypedAddress() : m_offered->emailAddress;
    const bool chosen = ShownSignIn() == SignIn::OnlineAccounts;
    const QString before = QStringLiteral("GNOME オンラインアカウントの ");
    const QString after = QStringLiteral(" を使う");
    cmdOnlineAccount->setToolTip(PlainToolTip(before + address + after));
    QString text;
    if (chosen) {
        // The address is in the user box above.
        text = QStringLiteral("GNOME オンラインアカウントでサインインします");
    } else {
        // A long address gives way in its middle; the words around it stay whole.
        const QFontMetrics metrics = cmdOnlineAccount->fontMetrics();
        const int room = cmdOnlineAccount->width() - 16 - metrics.horizontalAdvance(before + after);
        text = before + metrics.elidedText(address, Qt::ElideMiddle, room) + after;
    }
    // A button reads & as the mark of its access key.
    cmdOnlineAccount->setText(text.replace(QLatin1Char('&'), QStringLiteral("&&")));
    cmdOnlineAccount->setEnabled(!chosen);
}

void frmServer::cmdOnlineAccount_Click()
{
    if (!m_offered)
        return;
    const OnlineAccounts::Account account = *m_offered;
    if (txtServer->text().trimmed().compare(account.imapHost, Qt::CaseInsensitive) != 0)
        m_shownPin.clear(); // a pin belongs to the server it was taken from
    txtServer->setText(account.imapHost);
    cboProtocol->setCurrentIndex(1); // the online accounts name an IMAP server
    cboSecurity->setCurrentIndex(account.imapUseSsl ? 0 : 1);
    txtPort->setText(QString::number(account.imapPort));
    ShowPin();
    ChooseSignIn(SignIn::OnlineAccounts);
    txtUser->setText(account.imapUserName.isEmpty() ? account.emailAddress : account.imapUserName);
    OfferOnlineAccount();
}

void frmServer::ChooseSignIn(SettingsValues::SignIn auth)
{
    ShowSignIn(auth, m_signIn.OAuthProvider);
    // A token signs the account in: there is no password to type.
    if (auth != SignIn::Password)
        txtPassword->clear();
    ShowOffer();
}
