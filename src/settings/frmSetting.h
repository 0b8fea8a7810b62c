#pragma once

#include "settings/SettingsValues.h"

#include <QDialog>

#include <array>
#include <memory>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSlider;
class QTreeWidget;
class QTreeWidgetItem;
class OAuthRefreshStore;
class SettingsModel;
class SettingsStore;

// The settings dialog. It edits a copy of the settings model's values: its controls are loaded
// from the model when it is made, opened or cancelled, and OK commits them to the model, which
// stores them. Nothing done in the open dialog changes what the model answers until then. It is
// created hidden at start-up and lives until the program ends; Cancel and the close box bring
// every value back from the model.
class frmSetting : public QDialog
{
    Q_OBJECT

public:
    explicit frmSetting(SettingsModel& model, QWidget* parent = nullptr);
    ~frmSetting() override;

    SettingsModel& Model() const { return m_model; }

    // The dialog's height grows by this many twips for the row of the desktop options.
    static constexpr int DesktopOptionsHeight = 300;
    // And by this many for the line that says where passwords are kept.
    static constexpr int PasswordPlaceHeight = 285;

    // Loads every control from the model's values and hides the dialog.
    void LoadSettings();
    // Commits the controls' values to the model (which stores them) and hides the dialog.
    void SaveSettings();
    // The values the controls hold: what OK commits.
    SettingsValues EditedValues() const;
    static QString ScramblePassword(const QString& password);
    static QString UnscramblePassword(const QString& scrambled);

    // Appends an account to the list as a load does.
    QTreeWidgetItem* AppendAccount(const SettingsValues::Account& account);

    // Loads the controls from the model, shows the dialog modally and returns when it is hidden
    // or closed.
    void ShowModal();

    // The controls, named as the dialog's layout names them.
    QGroupBox* Frame1;
    QTreeWidget* lsvServer;
    QPushButton* cmdAdd;
    QPushButton* cmdEdit;
    QPushButton* cmdDelete;
    QGroupBox* Frame2;
    QSlider* sldInterval;
    QCheckBox* chkPause;
    QLabel* lblInterval;
    // Shown when an account's provider takes checks less often than the interval set.
    QLabel* lblIntervalNote;
    QGroupBox* fraList;
    std::array<QCheckBox*, 6> chkItem{}; // 1 to 5
    QGroupBox* fraAction;
    std::array<QRadioButton*, 2> optAction{};
    QCheckBox* chkBeep;
    QCheckBox* chkNotify;
    QCheckBox* chkAutostart;
    QLabel* lblPasswordPlace; // where the passwords are kept
    QPushButton* cmdOK;
    QPushButton* cmdCancel;

    void cmdAdd_Click();
    void cmdEdit_Click();
    void cmdDelete_Click();
    void cmdOK_Click();
    void cmdCancel_Click();
    void UpdateListButtons();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void reject() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildControls();
    // The options of the desktop: notifications, and starting with the session.
    void BuildDesktopOptions();
    void LoadDesktopOptions(const SettingsValues& values);
    void SaveDesktopOptions(SettingsValues& values) const;
    void ShowAutostartFailure();
    void RefreshAutostart();
    void Form_Load();
    void RefreshIntervalLabel();
    void RefreshIntervalNote();
    void chkItem_Click();
    void lsvServer_ItemCheck();
    void FocusAccountList();
    // A row shows the host (with the port when it is not the usual one) and the user name; the
    // host, password and port themselves are kept with the row, and whether the password is
    // still unread in the keyring, the charset its login was last accepted in, how it signs in,
    // and the refresh token of a sign-in made in the account dialog, stored at OK.
    enum Role {
        PasswordRole = Qt::UserRole,
        HostRole,
        PortRole,
        PasswordUnreadRole,
        SecurityRole,
        CertPinRole,
        LoginCharsetRole,
        ProtocolRole,
        FolderRole,
        OpenCommandRole,
        AuthRole,
        OAuthProviderRole,
        OAuthClientIdRole,
        OAuthAuthorizeRole,
        OAuthTokenRole,
        OAuthScopeRole,
        SignInRole
    };
    static SettingsValues::Account AccountOf(const QTreeWidgetItem* row);
    void SetAccount(QTreeWidgetItem* row, const SettingsValues::Account& account);
    QTreeWidgetItem* Row(int i) const;
    QTreeWidgetItem* SelectedRow() const;
    void SetAction(int option);
    QString AccountKey(int i) const;
    // Every row of the account of `key` that waits for its password gets it.
    void FillPassword(const QString& key, const QString& password);
    // Every row of the mailbox of `account` takes the charset a check has just learnt.
    void FillLoginCharset(const SettingsValues::Account& account, SettingsValues::Charset charset);
    // The refresh token of a sign-in the account dialog made for the row, not stored yet.
    void SetPendingSignIn(QTreeWidgetItem* row, const QString& refreshToken);
    // Stores the sign-ins the rows hold, once their accounts are in the file.
    void StorePendingSignIns(const QList<std::pair<SettingsValues::Account, QString>>& signIns);
    void RefreshPasswordPlace();

    SettingsModel& m_model;
    // The dialog's place, kept in its section beside the values the model keeps there.
    std::unique_ptr<SettingsStore> m_placeStore;
    // Where the refresh tokens of the account dialog's "サインイン" go, and are read.
    std::unique_ptr<OAuthRefreshStore> m_refreshStore;
    int m_listUpdates = 0; // while above 0, changes to the account list are the program's own
};
