// The settings held by the dialog's controls: accessors, and loading and saving them.
#include "settings/PasswordScrambler.h"
#include "settings/SettingsValues.h"
#include "settings/frmSetting.h"

#include "platform/SettingsStore.h"

#include <QCheckBox>
#include <QRadioButton>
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

bool frmSetting::Checked(int i) const
{
    const QTreeWidgetItem* row = Row(i);
    return row && row->checkState(0) != Qt::Unchecked;
}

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
    const SettingsValues values = ReadSettingsValues(Store());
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
    SettingsValues values;
    for (int i = 1; i <= lsvServer->topLevelItemCount(); ++i)
        values.Accounts.append(AccountOf(Row(i)));
    values.Interval = sldInterval->value();
    values.CheckPause = CheckValue(chkPause);
    for (int i = 1; i <= 5; ++i)
        values.ItemVisible[i] = CheckValue(chkItem[i]);
    // With neither option selected the stored action stays as it was.
    values.Action = optAction[0]->isChecked() ? 0 : optAction[1]->isChecked() ? 1 : -1;
    values.Beep = CheckValue(chkBeep);
    SaveDesktopOptions(values);
    WriteSettingsValues(Store(), values);

    FocusAccountList();
    hide();
}
