// The settings held by the dialog's controls: accessors, and loading and saving them.
#include "settings/AccountPasswords.h"
#include "settings/PasswordScrambler.h"
#include "settings/SettingsValues.h"
#include "settings/frmSetting.h"

#include "platform/SettingsStore.h"

#include <QCheckBox>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSignalBlocker>
#include <QSlider>
#include <QTreeWidget>

namespace {

qint16 CheckValue(const QCheckBox* box) { return box->isChecked() ? 1 : 0; }

} // namespace

qint16 frmSetting::Interval() const { return qint16(sldInterval->value()); }

qint16 frmSetting::ServerCount() const { return qint16(lsvServer->topLevelItemCount()); }

QTreeWidgetItem* frmSetting::Row(int i) const
{
    return i >= 1 && i <= lsvServer->topLevelItemCount() ? lsvServer->topLevelItem(i - 1) : nullptr;
}

QString frmSetting::Server(int i) const
{
    const QTreeWidgetItem* row = Row(i);
    return row ? row->data(0, HostRole).toString() : QString();
}

QString frmSetting::User(int i) const
{
    const QTreeWidgetItem* row = Row(i);
    return row ? row->text(1) : QString();
}

QString frmSetting::Password(int i) const
{
    const QTreeWidgetItem* row = Row(i);
    return row ? row->data(0, PasswordRole).toString() : QString();
}

quint16 frmSetting::Port(int i) const
{
    const QTreeWidgetItem* row = Row(i);
    return row ? quint16(row->data(0, PortRole).toUInt()) : SettingsValues::DefaultPort;
}

qint16 frmSetting::Security(int i) const
{
    const QTreeWidgetItem* row = Row(i);
    return row ? qint16(row->data(0, SecurityRole).toInt()) : 0;
}

QString frmSetting::CertPin(int i) const
{
    const QTreeWidgetItem* row = Row(i);
    return row ? row->data(0, CertPinRole).toString() : QString();
}

bool frmSetting::Checked(int i) const
{
    const QTreeWidgetItem* row = Row(i);
    return row && row->checkState(0) != Qt::Unchecked;
}

QString frmSetting::AccountKey(int i) const
{
    const QTreeWidgetItem* row = Row(i);
    return row ? AccountPasswords::KeyringKey(AccountOf(row)) : QString();
}

SettingsValues::Account frmSetting::AccountAt(int i) const
{
    const QTreeWidgetItem* row = Row(i);
    return row ? AccountOf(row) : SettingsValues::Account();
}

void frmSetting::FetchPassword(const SettingsValues::Account& account, QObject* context,
                               PasswordReady ready) const
{
    if (!account.PasswordUnread) {
        ready(account.Password, QString());
        return;
    }
    const QString key = AccountPasswords::KeyringKey(account);
    m_passwords->FetchLater(key, context,
                            [this, key, ready = std::move(ready)](const QString& password,
                                                                  const QString& refusal) {
                                if (refusal.isEmpty())
                                    FillPassword(key, password);
                                ready(password, refusal);
                            });
}

void frmSetting::FillPassword(const QString& key, const QString& password) const
{
    // The list may have changed while the keyring was asked: every row of this account that
    // still waits for its password gets it. Only data that is never shown changes, which the
    // list's handlers need not hear of.
    const QSignalBlocker quiet(lsvServer);
    for (int i = 1; i <= lsvServer->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = Row(i);
        if (row->data(0, PasswordUnreadRole).toBool() && AccountKey(i) == key) {
            row->setData(0, PasswordRole, password);
            row->setData(0, PasswordUnreadRole, false);
        }
    }
}

void frmSetting::BeginCheckPass() const { m_passwords->BeginPass(); }

bool frmSetting::ItemVisible(int i) const { return i >= 1 && i <= 5 && chkItem[i]->isChecked(); }

bool frmSetting::CheckPause() const { return chkPause->isChecked(); }

void frmSetting::SetCheckPause(bool pause)
{
    chkPause->setChecked(pause);
    Store().SetValue(QStringLiteral("CheckPause"), qint32(CheckValue(chkPause)));
}

bool frmSetting::BeepNotify() const { return chkBeep->isChecked(); }

qint16 frmSetting::Action() const
{
    if (optAction[0]->isChecked())
        return 0;
    return optAction[1]->isChecked() ? 1 : 0;
}

QString frmSetting::ScramblePassword(const QString& password)
{
    return PasswordScrambler::ScramblePassword(password);
}

QString frmSetting::UnscramblePassword(const QString& scrambled)
{
    return PasswordScrambler::UnscramblePassword(scrambled);
}

SettingsValues::Account frmSetting::AccountOf(const QTreeWidgetItem* row)
{
    SettingsValues::Account account;
    account.Server = row->data(0, HostRole).toString();
    account.User = row->text(1);
    account.Password = row->data(0, PasswordRole).toString();
    account.Checked = row->checkState(0) != Qt::Unchecked;
    account.Port = quint16(row->data(0, PortRole).toUInt());
    account.Security = qint16(row->data(0, SecurityRole).toInt());
    account.CertPin = row->data(0, CertPinRole).toString();
    account.PasswordUnread = row->data(0, PasswordUnreadRole).toBool();
    account.PasswordInKeyring = account.PasswordUnread;
    return account;
}

void frmSetting::SetAccount(QTreeWidgetItem* row, const SettingsValues::Account& account)
{
    ++m_listUpdates;
    row->setText(0, account.Address());
    row->setToolTip(0, account.Address()); // a long host is cut short in its column
    row->setText(1, account.User);
    row->setData(0, HostRole, account.Server);
    row->setData(0, PasswordRole, account.Password); // kept with the row, never shown
    row->setData(0, PortRole, uint(account.Port));
    row->setData(0, SecurityRole, int(account.Security));
    row->setData(0, CertPinRole, account.CertPin);
    row->setData(0, PasswordUnreadRole, account.PasswordUnread);
    row->setCheckState(0, account.Checked ? Qt::Checked : Qt::Unchecked);
    --m_listUpdates;
}

QTreeWidgetItem* frmSetting::AppendAccount(const SettingsValues::Account& account)
{
    ++m_listUpdates;
    // The row is complete before it joins the list, so the list sees no change of the user's.
    auto* row = new QTreeWidgetItem;
    row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    SetAccount(row, account);
    lsvServer->addTopLevelItem(row);
    --m_listUpdates;
    return row;
}

void frmSetting::SetAction(int option)
{
    // A stored number that names neither option leaves both clear.
    for (QRadioButton* button : optAction)
        button->setAutoExclusive(false);
    optAction[0]->setChecked(option == 0);
    optAction[1]->setChecked(option == 1);
    for (QRadioButton* button : optAction)
        button->setAutoExclusive(true);
}

void frmSetting::LoadSettings()
{
    SettingsValues values = ReadSettingsValues(Store());
    m_passwords->Loaded(values.Accounts);
    sldInterval->setValue(values.Interval); // the slider keeps 0 to 60

    ++m_listUpdates;
    lsvServer->clear();
    for (const SettingsValues::Account& account : values.Accounts)
        AppendAccount(account);
    --m_listUpdates;

    chkPause->setChecked(values.CheckPause != 0);
    for (int i = 1; i <= 5; ++i)
        chkItem[i]->setChecked(values.ItemVisible[i] != 0);
    SetAction(values.Action);
    chkBeep->setChecked(values.Beep != 0);
    LoadDesktopOptions(values);

    FocusAccountList();
    hide();
}

void frmSetting::SaveSettings()
{
    if (m_saving)
        return;
    m_saving = true;
    const auto saved = qScopeGuard([this] { m_saving = false; });
    const bool keyringWanted = AccountPasswords::KeyringWanted(Store());

    // The keyring is written before the file, and the secrets the file no longer names are
    // removed after it. While the keyring is asked (it may show its unlock prompt) the dialog
    // takes no input.
    setEnabled(false);
    SettingsValues values;
    for (int i = 1; i <= lsvServer->topLevelItemCount(); ++i) {
        if (!keyringWanted && Row(i)->data(0, PasswordUnreadRole).toBool()) {
            // Kept in the file from now on: read it out of the keyring first, if it lets us.
            QString password;
            if (m_passwords->Fetch(AccountKey(i), &password, false).isEmpty())
                FillPassword(AccountKey(i), password);
        }
        values.Accounts.append(AccountOf(Row(i)));
    }
    m_passwords->Place(values.Accounts, keyringWanted);
    setEnabled(true);
    values.Interval = sldInterval->value();
    values.CheckPause = CheckValue(chkPause);
    for (int i = 1; i <= 5; ++i)
        values.ItemVisible[i] = CheckValue(chkItem[i]);
    // With neither option selected the stored action stays as it was.
    values.Action = optAction[0]->isChecked() ? 0 : optAction[1]->isChecked() ? 1 : -1;
    values.Beep = CheckValue(chkBeep);
    SaveDesktopOptions(values);
    WriteSettingsValues(Store(), values);
    m_passwords->Finish(values.Accounts);

    FocusAccountList();
    hide();
}
