// The account dialog's sign-in block: how the account signs in, and for OAuth 2.0 the provider,
// the client id, a custom provider's endpoints and scope, and the sign-in itself.
#include "settings/frmServer.h"

#include "mail/OAuthProviders.h"
#include "mail/OAuthSignIn.h"
#include "platform/MessageDialogs.h"
#include "platform/PlainToolTip.h"
#include "platform/ProgramInfo.h"
#include "platform/Twips.h"
#include "settings/OAuthRefreshStore.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPushButton>

#include <utility>

namespace {

using SignIn = SettingsValues::SignIn;
using Twips::Place;

// The choices of each box, in the order they list them.
constexpr SignIn SignInChoices[] = {SignIn::Password, SignIn::OAuth, SignIn::OnlineAccounts};
// The index in this array is the index in cboProvider and in the help texts of ShowClientHelp, and
// cboSignIn_Change takes index 2 to be Custom. A provider added or moved here has to be added or
// moved in all of them, and in the qBound limits of 2.
const QString ProviderChoices[] = {OAuthProviders::Microsoft, OAuthProviders::Google,
                                   OAuthProviders::Custom};

QLabel* RowLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

} // namespace

// Defined here, where OAuthSignIn is a complete type: the header only declares it, and the
// unique_ptr m_flow needs the whole type to delete it.
frmServer::~frmServer() = default;

// Creates and connects the controls without values; LoadSignIn fills them. The server, user and
// port boxes must exist before this runs, since their textChanged signals are connected here too.
void frmServer::BuildSignIn()
{
    // The rows' tops are LayOut's; only the choice is there for a password.
    lblSignIn =
        Place(RowLabel(QStringLiteral("サインイン(&I)"), this), "lblSignIn", 0, 0, 1365, 390);
    cboSignIn = Place(new QComboBox(this), "cboSignIn", 1425, 0, 3990, 315);
    // In the order of SignInChoices, which turns the index back into a way of signing in.
    cboSignIn->addItems({QStringLiteral("パスワード"), QStringLiteral("OAuth 2.0"),
                         QStringLiteral("GNOME オンラインアカウント")});
    lblProvider =
        Place(RowLabel(QStringLiteral("プロバイダー"), this), "lblProvider", 0, 0, 1365, 390);
    cboProvider = Place(new QComboBox(this), "cboProvider", 1425, 0, 3990, 315);
    // In the order of ProviderChoices, the custom provider last.
    cboProvider->addItems(
        {QStringLiteral("Microsoft"), QStringLiteral("Google"), QStringLiteral("その他")});
    lblClientId =
        Place(RowLabel(QStringLiteral("クライアント ID"), this), "lblClientId", 0, 0, 1365, 390);
    txtClientId = Place(new QLineEdit(this), "txtClientId", 1425, 0, 3990, 315);
    lblAuthorize =
        Place(RowLabel(QStringLiteral("認可 URL"), this), "lblAuthorize", 0, 0, 1365, 390);
    txtAuthorize = Place(new QLineEdit(this), "txtAuthorize", 1425, 0, 3990, 315);
    lblTokenUrl =
        Place(RowLabel(QStringLiteral("トークン URL"), this), "lblTokenUrl", 0, 0, 1365, 390);
    txtTokenUrl = Place(new QLineEdit(this), "txtTokenUrl", 1425, 0, 3990, 315);
    lblScope = Place(RowLabel(QStringLiteral("スコープ"), this), "lblScope", 0, 0, 1365, 390);
    txtScope = Place(new QLineEdit(this), "txtScope", 1425, 0, 3990, 315);
    cmdSignIn =
        Place(new QPushButton(QStringLiteral("サインイン"), this), "cmdSignIn", 1425, 0, 1650, 330);
    lblSignedIn = Place(new QLabel(this), "lblSignedIn", 3150, 0, 2265, 330);
    lblSignedIn->setTextFormat(Qt::PlainText); // may carry a provider's error
    lblSignedIn->setWordWrap(true);
    // As tall as its text, once it has one.
    lblClientHelp = Place(new QLabel(this), "lblClientHelp", 150, 0, 5265, 0);
    lblClientHelp->setTextFormat(Qt::PlainText);
    lblClientHelp->setWordWrap(true);
    lblClientHelp->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblClientHelp->hide();
    lblSignIn->setBuddy(cboSignIn);

    for (QLineEdit* box : {txtClientId, txtAuthorize, txtTokenUrl, txtScope})
        box->installEventFilter(this);
    // A sign-in holds for one mailbox and provider: an edit of either shows whether it still
    // does.
    for (QLineEdit* box :
         {txtServer, txtUser, txtPort, txtClientId, txtAuthorize, txtTokenUrl, txtScope})
        connect(box, &QLineEdit::textChanged, this, &frmServer::ShowSignedIn);
    // One handler serves both boxes: another provider changes the rows as well, because the
    // endpoint and scope rows are there for the custom one only.
    connect(cboSignIn, &QComboBox::currentIndexChanged, this, &frmServer::cboSignIn_Change);
    connect(cboProvider, &QComboBox::currentIndexChanged, this, &frmServer::cboSignIn_Change);
    connect(txtClientId, &QLineEdit::textChanged, this, &frmServer::ShowClientHelp);
    connect(cmdSignIn, &QPushButton::clicked, this, &frmServer::cmdSignIn_Click);
}

// Only these six values are taken over; the rest of m_signIn keeps its defaults, so it is no
// complete account. ShownAccount builds one from the boxes where one is needed.
void frmServer::SetSignIn(const SettingsValues::Account& account)
{
    m_signIn.Auth = account.Auth;
    m_signIn.OAuthProvider = account.OAuthProvider;
    m_signIn.OAuthClientId = account.OAuthClientId;
    m_signIn.OAuthAuthorize = account.OAuthAuthorize;
    m_signIn.OAuthToken = account.OAuthToken;
    m_signIn.OAuthScope = account.OAuthScope;
}

// Writes the same six fields and leaves the caller's other ones alone. What the boxes show gets
// here only through SignInAccepted, which copies it into m_signIn.
void frmServer::TakeSignIn(SettingsValues::Account& account) const
{
    account.Auth = m_signIn.Auth;
    account.OAuthProvider = m_signIn.OAuthProvider;
    account.OAuthClientId = m_signIn.OAuthClientId;
    account.OAuthAuthorize = m_signIn.OAuthAuthorize;
    account.OAuthToken = m_signIn.OAuthToken;
    account.OAuthScope = m_signIn.OAuthScope;
}

// Fills the block from m_signIn and notes the account as it was opened. The server, user, port and
// protocol controls must hold their values by then, because the identity taken below is read from
// them.
void frmServer::LoadSignIn()
{
    {
        // With the signals let through, cboSignIn_Change would run while the text boxes still hold
        // their old values; it is called once at the end instead.
        const QSignalBlocker quiet(cboSignIn);
        const QSignalBlocker quietToo(cboProvider);
        cboSignIn->setCurrentIndex(
            int(std::find(std::begin(SignInChoices), std::end(SignInChoices), m_signIn.Auth) -
                std::begin(SignInChoices)));
        // The stored name is trimmed and lower-cased before it is looked up, whereas ShowSignIn
        // compares the name it is given as it stands.
        const QString provider = m_signIn.OAuthProvider.trimmed().toLower();
        const auto* found =
            std::find(std::begin(ProviderChoices), std::end(ProviderChoices), provider);
        // An account that names no provider yet starts at the first.
        cboProvider->setCurrentIndex(
            found == std::end(ProviderChoices) ? 0 : int(found - std::begin(ProviderChoices)));
    }
    txtClientId->setText(m_signIn.OAuthClientId);
    txtAuthorize->setText(m_signIn.OAuthAuthorize);
    txtTokenUrl->setText(m_signIn.OAuthToken);
    txtScope->setText(m_signIn.OAuthScope);
    // Taken from the boxes and not from m_signIn, so that later comparisons set like against like:
    // both sides are trimmed and have the same fallback for the port.
    m_openedIdentity = SignInIdentity();
    // No value means that the store has not answered yet, and this is what makes ShowSignedIn ask
    // it.
    m_openedSignedIn.reset();
    m_signedIn.reset();
    // A token handed in counts as made for the account as opened. The exchange empties
    // m_pendingSignIn, so the caller gets a token back only if SignInAccepted puts one there
    // again.
    if (!m_pendingSignIn.isEmpty())
        m_signedIn = SignedIn{m_openedIdentity, std::exchange(m_pendingSignIn, {})};
    cboSignIn_Change(); // with whether the account is signed in
}

// A provider that is not among the choices, an empty one included, leaves the provider box as it
// is.
void frmServer::ShowSignIn(SettingsValues::SignIn auth, const QString& provider)
{
    cboSignIn->setCurrentIndex(
        int(std::find(std::begin(SignInChoices), std::end(SignInChoices), auth) -
            std::begin(SignInChoices)));
    const auto* found = std::find(std::begin(ProviderChoices), std::end(ProviderChoices), provider);
    if (found != std::end(ProviderChoices))
        cboProvider->setCurrentIndex(int(found - std::begin(ProviderChoices)));
    // The boxes signal only when their index changes; this call brings the rows up to date when
    // both already stood at the right choice.
    cboSignIn_Change();
}

SettingsValues::SignIn frmServer::ShownSignIn() const
{
    const int index = cboSignIn->currentIndex();
    // An index outside the list, such as the -1 of a box with nothing selected, reads as a
    // password.
    return index >= 0 && index < int(std::size(SignInChoices)) ? SignInChoices[index]
                                                               : SignIn::Password;
}

void frmServer::cboSignIn_Change()
{
    const SignIn shown = ShownSignIn();
    const bool oauth = shown == SignIn::OAuth;
    // Index 2 is OAuthProviders::Custom in ProviderChoices.
    const bool custom = oauth && cboProvider->currentIndex() == 2;
    Label3->setEnabled(shown == SignIn::Password);
    txtPassword->setEnabled(shown == SignIn::Password);
    // Only the rows the chosen way uses are shown; the others are also off, for whoever asks.
    const auto show = [](std::initializer_list<QWidget*> controls, bool shown) {
        for (QWidget* control : controls) {
            control->setVisible(shown);
            control->setEnabled(shown);
        }
    };
    show({lblProvider, cboProvider, lblClientId, txtClientId, cmdSignIn, lblSignedIn}, oauth);
    show({lblAuthorize, txtAuthorize, lblTokenUrl, txtTokenUrl, lblScope, txtScope}, custom);
    // Has to follow the two calls above: ShowClientHelp ends in LayOut on both of its paths, and
    // that is what closes the gaps of the rows just hidden or makes room for those shown.
    ShowClientHelp();
    ShowSignedIn();
}

// The help appears when OAuth 2.0 is chosen, the client id box is blank and the provider has no
// default client id. It runs on each edit of that box, so the first character typed takes the help
// away and clearing the box brings it back.
void frmServer::ShowClientHelp()
{
    const int provider = cboProvider->currentIndex();
    const bool needed = ShownSignIn() == SignIn::OAuth && txtClientId->text().trimmed().isEmpty() &&
                        (provider < 0 || provider >= int(std::size(ProviderChoices)) ||
                         OAuthProviders::DefaultClientId(ProviderChoices[provider]).isEmpty());
    if (!needed) {
        lblClientHelp->clear();
        lblClientHelp->hide();
        LayOut();
        return;
    }
    // The provider's own names of the places where a program is registered.
    static const QString help[] = {
        QStringLiteral(
            "クライアント ID が必要です。Microsoft Entra 管理センターの「アプリの登録」で"
            "アプリを登録し、プラットフォームに「モバイル アプリケーションとデスクトップ "
            "アプリケーション」(パブリック クライアント) を、リダイレクト URI に "
            "http://127.0.0.1 を加え、POP.AccessAsUser.All または IMAP.AccessAsUser.All と "
            "offline_access を許可してから、「アプリケーション (クライアント) ID」を入力して"
            "ください。"),
        QStringLiteral(
            "クライアント ID が必要です。Google Cloud コンソールの「API とサービス」→"
            "「認証情報」で、種類「デスクトップ アプリ」の OAuth クライアント ID を作成し、"
            "その ID を入力してください (リダイレクトはループバックに戻ります)。"
            "Gmail は、Google アカウントで作ったアプリ パスワードを使えば「パスワード」でも"
            "サインインできます。"),
        QStringLiteral("クライアント ID が必要です。サーバーの管理者に、ループバック "
                       "(http://127.0.0.1) へのリダイレクトを許したパブリック クライアント "
                       "(デスクトップ アプリ) を登録してもらい、その ID を入力してください。"),
    };
    // The bounds keep an index of -1 inside the array: it gets the first text.
    lblClientHelp->setText(help[qBound(0, provider, 2)]);
    lblClientHelp->show();
    LayOut();
}

// Reads the boxes without checking them or telling the user anything, so it can run at each
// keystroke. Fields not set here keep the defaults of a new Account.
SettingsValues::Account frmServer::ShownAccount() const
{
    SettingsValues::Account account;
    account.Server = txtServer->text().trimmed();
    account.User = txtUser->text().trimmed();
    bool number = false;
    const uint port = txtPort->text().toUInt(&number);
    // Text that is no port falls back to the account's own: "70000" is a number but above 65535,
    // and an empty box is no number, so both give m_port. While an unchanged port is being
    // retyped, the identity therefore does not break on the empty box.
    account.Port = number && port >= 1 && port <= 65535 ? quint16(port) : m_port;
    account.Protocol = ShownProtocol();
    account.Auth = ShownSignIn();
    const int provider = qBound(0, cboProvider->currentIndex(), 2);
    account.OAuthProvider = ProviderChoices[provider];
    account.OAuthClientId = txtClientId->text().trimmed();
    // The endpoints and scope count for the custom provider only. Text left in their hidden boxes
    // neither alters the identity of a Microsoft or Google sign-in nor gets into the account.
    if (account.OAuthProvider == OAuthProviders::Custom) {
        account.OAuthAuthorize = txtAuthorize->text().trimmed();
        account.OAuthToken = txtTokenUrl->text().trimmed();
        account.OAuthScope = txtScope->text().trimmed();
    }
    return account;
}

// The checks come first: when a URL is refused, m_signIn, m_signedIn and m_pendingSignIn are all
// still as they were, and the user can correct the entry and try again.
bool frmServer::SignInAccepted()
{
    const SettingsValues::Account shown = ShownAccount();
    if (shown.Auth == SignIn::OAuth && shown.OAuthProvider == OAuthProviders::Custom) {
        for (QLineEdit* box : {txtAuthorize, txtTokenUrl}) {
            if (!OAuthProviders::Acceptable(QUrl(box->text().trimmed(), QUrl::StrictMode)))
                return Refuse(box, QStringLiteral("URL は https:// で始めて入力して下さい"));
        }
    }
    m_signIn.Auth = shown.Auth;
    // The sign-in goes with the account only as it was made; it is no secret of the caller's
    // until then.
    const bool holds =
        shown.Auth == SignIn::OAuth && m_signedIn && m_signedIn->identity == SignInIdentity();
    // A token whose identity differs from the boxes is dropped here. After a sign-in with one
    // client id and an edit to another, for example, the caller gets an empty string.
    m_pendingSignIn = holds ? m_signedIn->refreshToken : QString();
    m_signedIn.reset();
    // The OAuth 2.0 values are kept when another way is chosen, so that going back finds them.
    if (shown.Auth == SignIn::OAuth) {
        m_signIn.OAuthProvider = shown.OAuthProvider;
        m_signIn.OAuthClientId = shown.OAuthClientId;
        // Empty for a provider other than the custom one, as ShownAccount leaves these three out,
        // so accepting such a provider clears custom endpoints held before.
        m_signIn.OAuthAuthorize = shown.OAuthAuthorize;
        m_signIn.OAuthToken = shown.OAuthToken;
        m_signIn.OAuthScope = shown.OAuthScope;
    }
    return true;
}

// The result is only compared, never taken apart. The line breaks keep neighbouring values
// distinct: "ab" and "c" do not read the same as "a" and "bc".
QString frmServer::SignInIdentity() const
{
    const SettingsValues::Account account = ShownAccount();
    return QStringList{OAuthRefreshStore::KeyringKey(account),
                       account.OAuthProvider,
                       account.OAuthClientId,
                       account.OAuthAuthorize,
                       account.OAuthToken,
                       account.OAuthScope}
        .join(u'\n');
}

// Picks the status in a fixed order: a flow under way, another way of signing in, a sign-in held
// by the dialog, then the store's answer for the account as opened. It runs on each edit, so going
// back to the earlier values brings back their "signed in" status.
void frmServer::ShowSignedIn()
{
    if (m_flow)
        return; // the sign-in under way says how it goes
    if (ShownSignIn() != SignIn::OAuth) {
        ShowSignInStatus({});
        return;
    }
    const QString signedIn = QStringLiteral("サインイン済み");
    const QString identity = SignInIdentity();
    if (m_signedIn && m_signedIn->identity == identity) {
        ShowSignInStatus(signedIn);
        return;
    }
    if (identity == m_openedIdentity && !m_openedSignedIn) {
        // The store is asked once, and only for an account that signs in with OAuth 2.0.
        const SettingsValues::Account account = ShownAccount();
        // Without a store, a host or a user there is nothing to look up; noting false settles the
        // question, and the code below can go on.
        if (!m_refreshStore || account.Server.isEmpty() || account.User.isEmpty()) {
            m_openedSignedIn = false;
        } else {
            ShowSignInStatus(QStringLiteral("確認中…"));
            // Editing a value and changing it back leads here again before the answer has come;
            // the flag keeps that from starting a second read.
            if (!std::exchange(m_askingStore, true))
                m_refreshStore->Read(account, lblSignedIn,
                                     [this](const QString& token, const QString&) {
                                         m_askingStore = false;
                                         // An empty token counts as not signed in, whatever the
                                         // reason; the second argument is not looked at.
                                         m_openedSignedIn = !token.isEmpty();
                                         // The boxes may have changed during the wait, so the
                                         // status is worked out afresh instead of being set from
                                         // the answer directly.
                                         ShowSignedIn();
                                     });
            return;
        }
    }
    // The value is there to be read: for the opened identity, the block above has either found it,
    // set it to false or returned.
    if (identity == m_openedIdentity && *m_openedSignedIn) {
        ShowSignInStatus(signedIn);
        return;
    }
    // A sign-in made, or stored, for other values does not go with these: said, rather than
    // lost without a word.
    const bool left = m_signedIn || m_openedSignedIn.value_or(false);
    ShowSignInStatus(left ? QStringLiteral("設定を変えたため、サインインし直してください")
                          : QStringLiteral("サインインしていません"));
}

void frmServer::ShowSignInStatus(const QString& text)
{
    // ShowSignedIn comes here at each keystroke, mostly with the same text; the dialog is laid out
    // again only when the text differs.
    if (text == lblSignedIn->text())
        return;
    lblSignedIn->setText(text);
    LayOut(); // a long one takes a second line
}

// Starts a sign-in with a copy of the account as the boxes show it now. The result arrives later
// in the handler of Finished, and the dialog stays usable meanwhile.
void frmServer::cmdSignIn_Click()
{
    const SettingsValues::Account account = ShownAccount();
    QString error;
    if (account.Server.isEmpty() || account.User.isEmpty()) {
        Refuse(account.Server.isEmpty() ? txtServer : txtUser,
               QStringLiteral("サーバー名とユーザー名を先に入力して下さい"));
        return;
    }
    if (!OAuthProviders::For(account, &error)) {
        MessageDialogs::Instance().ShowMessage(this, error, MessageDialogs::Warning,
                                               ProgramInfo::ProgramName());
        return;
    }
    // Made at the first sign-in and kept for later ones; the dialog owns it as its parent.
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    m_flow = std::make_unique<OAuthSignIn>(account, m_network);
    cmdSignIn->setEnabled(false);
    ShowSignInStatus(QStringLiteral("ブラウザでサインインしてください…"));
    // The identity is worked out now, as the flow starts, and not when it finishes: the token
    // belongs to the values the flow was given, even if the user edits the boxes while the browser
    // is open.
    connect(m_flow.get(), &OAuthSignIn::Finished, this,
            [this, identity = SignInIdentity()](const OAuthSignIn::Result& result) {
                // The flow is done with once this returns.
                std::unique_ptr<OAuthSignIn> flow = std::move(m_flow);
                // The flow is still emitting Finished, so it must not be deleted until control is
                // back in the event loop. Moving it out has left m_flow null, which lets
                // ShowSignedIn set the status again.
                flow.release()->deleteLater();
                // The user may have chosen another way of signing in meanwhile, and for that the
                // button stays off.
                cmdSignIn->setEnabled(ShownSignIn() == SignIn::OAuth);
                // A failure leaves an earlier sign-in in m_signedIn untouched. The failure text
                // stands until the next edit or choice runs ShowSignedIn.
                if (!result.Ok()) {
                    ShowSignInStatus(QStringLiteral("サインインできませんでした"));
                    lblSignedIn->setToolTip(PlainToolTip(result.tokens.error));
                    MessageDialogs::Instance().ShowMessage(
                        this, QStringLiteral("サインインできませんでした: ") + result.tokens.error,
                        MessageDialogs::Warning, ProgramInfo::ProgramName());
                    return;
                }
                // Kept with the dialog's copy of the account, and stored with it when the
                // settings are committed: a sign-in cancelled leaves nothing behind.
                m_signedIn = SignedIn{identity, result.tokens.refreshToken};
                // Takes away the error that an earlier failed attempt left in the tool tip.
                lblSignedIn->setToolTip({});
                // Compares the captured identity with the boxes: if they were edited during the
                // flow, the status asks for a new sign-in instead of reporting success.
                ShowSignedIn();
            });
    // Last, once m_flow is set and the handler connected, so that a flow finishing at once would
    // still be handled.
    m_flow->Start();
}
