#pragma once

#include "settings/SettingsAccess.h"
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
class AccountPasswords;
class SettingsStore;

// The settings dialog, and the live settings model: its controls hold the current values, and the
// rest of the program reads them through SettingsAccess. It is created hidden at start-up and
// lives until the program ends; OK stores every value, Cancel and the close box bring every value
// back from the store.
class frmSetting : public QDialog, public SettingsAccess
{
    Q_OBJECT

public:
    explicit frmSetting(QWidget* parent = nullptr);
    ~frmSetting() override;

    // SettingsAccess
    qint16 Interval() const override;
    qint16 ServerCount() const override;
    QString Server(int i) const override;
    QString User(int i) const override;
    QString Password(int i) const override;
    quint16 Port(int i) const override;
    bool Checked(int i) const override;
    qint16 Security(int i) const override;
    QString CertPin(int i) const override;
    SettingsValues::Account AccountAt(int i) const override;
    void FetchPassword(const SettingsValues::Account& account, QObject* context,
                       PasswordReady ready) const override;
    void BeginCheckPass() const override;
    bool ItemVisible(int i) const override;
    bool CheckPause() const override;
    void SetCheckPause(bool pause) override;
    bool BeepNotify() const override;
    qint16 Action() const override;
    // The dialog's height grows by this many twips for the row of the desktop options.
    static constexpr int DesktopOptionsHeight = 300;
    // And by this many for the line that says where passwords are kept.
    static constexpr int PasswordPlaceHeight = 285;

    // New mail is told on the desktop as well.
    bool DesktopNotify() const;

    void LoadSettings();
    void SaveSettings();
    static QString ScramblePassword(const QString& password);
    static QString UnscramblePassword(const QString& scrambled);

    // Appends an account to the list as a load does.
    QTreeWidgetItem* AppendAccount(const SettingsValues::Account& account);

    // Shows the dialog modally and returns when it is hidden or closed.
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
    void SaveDesktopOptions(SettingsValues& values);
    void RefreshAutostart();
    void Form_Load();
    SettingsStore& Store();
    void RefreshIntervalLabel();
    void chkItem_Click();
    void lsvServer_ItemCheck();
    void FocusAccountList();
    // A row shows the host (with the port when it is not the usual one) and the user name; the
    // host, password and port themselves are kept with the row, and whether the password is
    // still unread in the keyring.
    enum Role {
        PasswordRole = Qt::UserRole,
        HostRole,
        PortRole,
        PasswordUnreadRole,
        SecurityRole,
        CertPinRole
    };
    static SettingsValues::Account AccountOf(const QTreeWidgetItem* row);
    void SetAccount(QTreeWidgetItem* row, const SettingsValues::Account& account);
    QTreeWidgetItem* Row(int i) const;
    QTreeWidgetItem* SelectedRow() const;
    void SetAction(int option);
    QString AccountKey(int i) const;
    void FillPassword(const QString& key, const QString& password) const;
    void RefreshPasswordPlace();

    std::unique_ptr<SettingsStore> m_store;
    std::unique_ptr<AccountPasswords> m_passwords;
    bool m_saving = false;
    int m_listUpdates = 0; // while above 0, changes to the account list are the program's own
};
