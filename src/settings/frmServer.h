#pragma once

#include "mail/AccountLookup.h"
#include "platform/ConnectionSecurity.h"
#include "platform/OnlineAccounts.h"
#include "settings/SettingsValues.h"

#include <QDialog>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class OAuthRefreshStore;
class OAuthSignIn;
class QNetworkAccessManager;

// The account dialog: host name, user name, password, protocol and IMAP folder, port, security
// mode and certificate pin of one account. A fresh instance serves each use: the caller writes the
// properties, calls ShowEx and, when it returns true, reads them back, the texts trimmed.
class frmServer : public QDialog
{
    Q_OBJECT

public:
    explicit frmServer(QWidget* parent = nullptr);
    ~frmServer() override;

    QString Server() const { return m_server; }
    void SetServer(const QString& server) { m_server = server; }
    QString User() const { return m_user; }
    void SetUser(const QString& user) { m_user = user; }
    QString Password() const { return m_password; }
    void SetPassword(const QString& password) { m_password = password; }
    quint16 Port() const { return m_port; }
    void SetPort(quint16 port) { m_port = port; }
    // The mode as the account's values carry it, the stored Security<i>: 0 none, 1 SSL/TLS,
    // 2 STARTTLS; a value that names no mode reads as SSL/TLS.
    qint16 Security() const { return qint16(m_security); }
    void SetSecurity(qint16 stored) { m_security = ConnectionSecurity::FromStored(stored); }
    QString CertPin() const { return m_certPin; }
    void SetCertPin(const QString& pin) { m_certPin = pin; }
    // The stored Protocol<i>: 0 POP3, 1 IMAP; and the IMAP folder, INBOX when none is given.
    qint16 Protocol() const { return m_protocol; }
    void SetProtocol(qint16 stored) { m_protocol = ToProtocol(stored); }
    QString Folder() const { return m_folder; }
    void SetFolder(const QString& folder) { m_folder = ToFolder(folder); }
    // Where the dialog looks for an online account of the address typed; the session bus's
    // service when none is given (tests give one on a bus of their own).
    void SetOnlineAccounts(OnlineAccounts* service) { m_onlineAccounts = service; }
    // How the account signs in: Auth<i> and the OAuth 2.0 values, taken from and put into an
    // account's values (frmServerSignIn.cpp).
    void SetSignIn(const SettingsValues::Account& account);
    void TakeSignIn(SettingsValues::Account& account) const;
    // Where the dialog reads whether the account is signed in.
    void SetRefreshStore(OAuthRefreshStore* store) { m_refreshStore = store; }
    // A sign-in of the account as the caller holds it, made in an earlier use of the dialog and
    // not stored yet: the refresh token, which the dialog keeps until OK or Cancel.
    void SetPendingSignIn(const QString& refreshToken) { m_pendingSignIn = refreshToken; }
    // Once OK has closed the dialog: the refresh token of the sign-in made for the account as
    // taken (in this use or the one handed in), for the caller to store when it commits the
    // account; empty when there is none. A sign-in the account no longer matches (another host,
    // user, port or provider) goes, and so does every one on Cancel.
    QString PendingSignIn() const { return m_pendingSignIn; }
    // How long "証明書を確認" waits for the server; tests shorten it.
    void SetProbeTimeout(int ms) { m_probeTimeoutMs = ms; }
    // The stored Auth<i>, and with OAuth 2.0 the provider (OAuthProvider<i>).
    SettingsValues::SignIn Auth() const { return m_signIn.Auth; }
    void SetAuth(SettingsValues::SignIn auth) { m_signIn.Auth = auth; }
    QString OAuthProvider() const { return m_signIn.OAuthProvider; }
    void SetOAuthProvider(const QString& provider) { m_signIn.OAuthProvider = provider; }
    // Where "自動設定" looks; tests point it at their stand-ins.
    AccountLookup::Seams& LookupOptions() { return m_lookupSeams; }

    // Shows the dialog modally, centred over the owner; true only when OK closed it with
    // accepted entries.
    bool ShowEx(QWidget* owner);

    // Where ShowEx puts the dialog, in twips: the owner's place plus half the difference of the
    // outer sizes, rounded half to even and then halved toward zero.
    static qint32 CentredPosition(double ownerPosition, double ownerSize, double dialogSize);

    QLabel* Label2;
    QLineEdit* txtUser;
    QLabel* Label1;
    QLineEdit* txtServer;
    QLabel* Label3;
    QLineEdit* txtPassword;
    QLabel* Label4;
    QLineEdit* txtPort;
    QLabel* lblSecurity;
    QComboBox* cboSecurity;
    QLabel* lblProtocol;
    QComboBox* cboProtocol;
    QLabel* lblFolder;
    QLineEdit* txtFolder;
    QPushButton* cmdCertificate;
    QLabel* lblPin;
    QLabel* lblPlainWarning;
    QPushButton* cmdOK;
    QPushButton* cmdCancel;
    // Signing in.
    QLabel* lblSignIn;
    QComboBox* cboSignIn;
    QLabel* lblProvider;
    QComboBox* cboProvider;
    QLabel* lblClientId;
    QLineEdit* txtClientId;
    QLabel* lblAuthorize;
    QLineEdit* txtAuthorize;
    QLabel* lblTokenUrl;
    QLineEdit* txtTokenUrl;
    QLabel* lblScope;
    QLineEdit* txtScope;
    QPushButton* cmdSignIn;
    QLabel* lblSignedIn;
    QLabel* lblClientHelp;
    // The settings from an e-mail address, above the rest (frmServerAutoconfig.cpp).
    QLabel* lblAddress;
    QLineEdit* txtAddress;
    QPushButton* cmdAutoconfig;
    QLabel* lblAdvice;
    // Shown below the buttons while an online account of the address typed is there.
    QPushButton* cmdOnlineAccount = nullptr;

    void cmdAutoconfig_Click();
    void cmdOK_Click();
    void cmdSignIn_Click();
    void cmdCancel_Click();
    void cmdCertificate_Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void reject() override;

private:
    void Form_Load();
    bool Refuse(QLineEdit* box, const QString& message);
    // Puts the shown rows one below the other, the hidden ones taking no room, and sizes the
    // dialog to them; called whenever a row comes or goes.
    void LayOut();
    // The port in its box, or 0 after telling the user that it is not one.
    quint16 EnteredPort();
    ConnectionSecurity::Mode ShownSecurity() const;
    void cboSecurity_Change();
    qint16 ShownProtocol() const;
    void cboProtocol_Change();
    void ShowPin();
    // The block of the sign-in controls, below the others.
    void BuildSignIn();
    void LoadSignIn();
    SettingsValues::SignIn ShownSignIn() const;
    void cboSignIn_Change();
    void ShowClientHelp();
    void ShowSignedIn();
    void ShowSignInStatus(const QString& text);
    // What a sign-in holds for: the mailbox and the provider's values, as the boxes show them.
    QString SignInIdentity() const;
    // The account as the boxes show it now, for a sign-in.
    SettingsValues::Account ShownAccount() const;
    // Whether the sign-in entries can be taken; tells the user when not.
    bool SignInAccepted();
    // Shows a way of signing in that 自動設定 found.
    void ShowSignIn(SettingsValues::SignIn auth, const QString& provider);
    void PlaceAutoconfig();
    // Puts text into the advice beneath the address; an empty one takes no room.
    void ShowAdvice(const QString& text);
    void AutoconfigFinished();
    void FillFound(const FoundAccount& found);
    void FillServer(const FoundServer& server);
    void FoundProtocolChange();
    // The offer of an online account (frmServerOnlineAccounts.cpp).
    void SetUpOnlineAccounts();
    void LookUpOnlineAccounts();
    QString TypedAddress() const;
    void OfferOnlineAccount();
    void ShowOffer();
    void WatchAutoconfig();
    void cmdOnlineAccount_Click();
    // Shows the way of signing in the offer chose or left.
    void ChooseSignIn(SettingsValues::SignIn auth);

    QString m_server;
    QString m_user;
    QString m_password;
    quint16 m_port = SettingsValues::DefaultPort;
    ConnectionSecurity::Mode m_security = ConnectionSecurity::Mode::SslTls;
    QString m_certPin;
    qint16 m_protocol = SettingsValues::Pop3;
    QString m_folder = SettingsValues::DefaultFolder;
    // What the dialog shows until OK takes it.
    ConnectionSecurity::Mode m_shownSecurity = ConnectionSecurity::Mode::SslTls;
    qint16 m_shownProtocol = SettingsValues::Pop3;
    QString m_shownPin;
    // The check holds the dialog while it waits, so it gives up sooner than a mail check does.
    int m_probeTimeoutMs = 20000;
    bool m_cancelled = true;
    SettingsValues::Account m_signIn; // Auth and the OAuth 2.0 values
    OAuthRefreshStore* m_refreshStore = nullptr;
    // The sign-in made in the dialog, or handed in, and what it holds for; stored only when the
    // caller commits the account.
    struct SignedIn
    {
        QString identity;
        QString refreshToken;
    };
    std::optional<SignedIn> m_signedIn;
    QString m_pendingSignIn;
    // What the account was as the dialog opened, and whether the store holds a sign-in for it
    // (nothing until it has answered).
    QString m_openedIdentity;
    std::optional<bool> m_openedSignedIn;
    bool m_askingStore = false;
    QNetworkAccessManager* m_network = nullptr;
    std::unique_ptr<OAuthSignIn> m_flow;
    AccountLookup::Seams m_lookupSeams;
    std::unique_ptr<AccountLookup> m_lookup;
    QList<FoundServer> m_foundServers; // of the last lookup, while its host is shown
    OnlineAccounts* m_onlineAccounts = nullptr;
    QList<OnlineAccounts::Account> m_onlineAccountList; // as the service last listed them
    std::optional<OnlineAccounts::Account> m_offered;
};
