// The values held by the dialog's controls: loading them from the settings model, and committing
// them to it.
#include "platform/MessageDialogs.h"
#include "platform/PlainToolTip.h"
#include "platform/ProgramInfo.h"
#include "settings/AccountPasswords.h"
#include "settings/OAuthRefreshStore.h"
#include "settings/PasswordScrambler.h"
#include "settings/SettingsModel.h"
#include "settings/SettingsValues.h"
#include "settings/frmSetting.h"

#include <QCheckBox>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTreeWidget>

namespace {

// The settings hold a check box as a number: 1 for checked, 0 for clear. LoadSettings reads it
// back with a test against 0.
qint16 CheckValue(const QCheckBox* box) { return box->isChecked() ? 1 : 0; }

} // namespace

// Rows are counted from 1 here and from 0 in the tree, so Row(1) is topLevelItem(0). An index of 0
// or below, or one past the count, gives null; the loops in this file stay within the range and
// use the result untested.
QTreeWidgetItem* frmSetting::Row(int i) const
{
    return i >= 1 && i <= lsvServer->topLevelItemCount() ? lsvServer->topLevelItem(i - 1) : nullptr;
}

QString frmSetting::AccountKey(int i) const
{
    const QTreeWidgetItem* row = Row(i);
    return row ? AccountPasswords::KeyringKey(AccountOf(row)) : QString();
}

// Rows are found by key, not by a remembered index, so the list may have been changed since the
// password was asked for. Two waiting rows with the same key are both filled.
void frmSetting::FillPassword(const QString& key, const QString& password)
{
    // Only data that is never shown changes, which the list's handlers need not hear of.
    const QSignalBlocker quiet(lsvServer);
    for (int i = 1; i <= lsvServer->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = Row(i);
        // The flag is tested first: a row that no longer waits keeps the password it has, and its
        // key need not be built.
        if (row->data(0, PasswordUnreadRole).toBool() && AccountKey(i) == key) {
            row->setData(0, PasswordRole, password);
            // AccountOf derives PasswordInKeyring from this flag as well, so clearing it changes
            // both answers.
            row->setData(0, PasswordUnreadRole, false);
        }
    }
}

void frmSetting::FillLoginCharset(const SettingsValues::Account& account,
                                  SettingsValues::Charset charset)
{
    // setData would otherwise make the list emit itemChanged for a value no column shows.
    const QSignalBlocker quiet(lsvServer);
    for (int i = 1; i <= lsvServer->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = Row(i);
        if (AccountOf(row).SameMailbox(account))
            row->setData(0, LoginCharsetRole, int(charset));
    }
}

QString frmSetting::ScramblePassword(const QString& password)
{
    return PasswordScrambler::ScramblePassword(password);
}

QString frmSetting::UnscramblePassword(const QString& scrambled)
{
    return PasswordScrambler::UnscramblePassword(scrambled);
}

// Reverses SetAccount: a field that is added to one needs its line in the other, or an account
// loses it between load and OK. A waiting sign-in is not part of the account; SaveSettings reads
// SignInRole itself.
SettingsValues::Account frmSetting::AccountOf(const QTreeWidgetItem* row)
{
    SettingsValues::Account account;
    // Column 0 shows the address, which can include the port, so the bare host comes from its
    // role.
    account.Server = row->data(0, HostRole).toString();
    account.User = row->text(1);
    account.Password = row->data(0, PasswordRole).toString();
    account.Checked = row->checkState(0) != Qt::Unchecked;
    account.Port = quint16(row->data(0, PortRole).toUInt());
    account.Security = qint16(row->data(0, SecurityRole).toInt());
    account.CertPin = row->data(0, CertPinRole).toString();
    account.Protocol = qint16(row->data(0, ProtocolRole).toInt());
    account.Folder = row->data(0, FolderRole).toString();
    account.OpenCommand = row->data(0, OpenCommandRole).toString();
    account.PasswordUnread = row->data(0, PasswordUnreadRole).toBool();
    account.PasswordInKeyring = account.PasswordUnread;
    account.LoginCharset = SettingsValues::Charset(row->data(0, LoginCharsetRole).toInt());
    account.Auth = SettingsValues::SignIn(row->data(0, AuthRole).toInt());
    account.OAuthProvider = row->data(0, OAuthProviderRole).toString();
    account.OAuthClientId = row->data(0, OAuthClientIdRole).toString();
    account.OAuthAuthorize = row->data(0, OAuthAuthorizeRole).toString();
    account.OAuthToken = row->data(0, OAuthTokenRole).toString();
    account.OAuthScope = row->data(0, OAuthScopeRole).toString();
    return account;
}

// Leaves SignInRole alone, so a sign-in waiting in the row outlives a change of its account's
// fields.
void frmSetting::SetAccount(QTreeWidgetItem* row, const SettingsValues::Account& account)
{
    // A counter and not a flag, because the calls nest: LoadSettings raises it to 1, AppendAccount
    // to 2 and this to 3, and only the outermost decrement brings it back to 0.
    ++m_listUpdates;
    row->setText(0, account.Address());
    // The host comes from the settings file, and a long one is cut short in its column.
    row->setToolTip(0, PlainToolTip(account.Address()));
    row->setText(1, account.User);
    row->setData(0, HostRole, account.Server);
    row->setData(0, PasswordRole, account.Password); // kept with the row, never shown
    row->setData(0, PortRole, uint(account.Port));
    row->setData(0, SecurityRole, int(account.Security));
    row->setData(0, CertPinRole, account.CertPin);
    row->setData(0, ProtocolRole, int(account.Protocol));
    row->setData(0, FolderRole, account.Folder);
    row->setData(0, OpenCommandRole, account.OpenCommand);
    row->setData(0, PasswordUnreadRole, account.PasswordUnread);
    row->setData(0, LoginCharsetRole, int(account.LoginCharset));
    row->setData(0, AuthRole, int(account.Auth));
    row->setData(0, OAuthProviderRole, account.OAuthProvider);
    row->setData(0, OAuthClientIdRole, account.OAuthClientId);
    row->setData(0, OAuthAuthorizeRole, account.OAuthAuthorize);
    row->setData(0, OAuthTokenRole, account.OAuthToken);
    row->setData(0, OAuthScopeRole, account.OAuthScope);
    row->setCheckState(0, account.Checked ? Qt::Checked : Qt::Unchecked);
    --m_listUpdates;
}

QTreeWidgetItem* frmSetting::AppendAccount(const SettingsValues::Account& account)
{
    ++m_listUpdates;
    // The row is complete before it joins the list, so the list sees no change of the user's.
    auto* row = new QTreeWidgetItem;
    // Replaces the default flags of an item, which would also let rows be dragged and dropped.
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
    // Qt refuses to uncheck the checked button of an exclusive group. With exclusivity still on,
    // going from option 1 to -1 would leave the second button set.
    optAction[0]->setChecked(option == 0);
    optAction[1]->setChecked(option == 1);
    for (QRadioButton* button : optAction)
        button->setAutoExclusive(true);
}

void frmSetting::LoadSettings()
{
    const SettingsValues& values = m_model.Values();
    sldInterval->setValue(values.Interval); // the slider keeps 0 to 60

    ++m_listUpdates;
    // Deletes the rows together with any sign-ins waiting in them, so a load drops those that were
    // not committed.
    lsvServer->clear();
    for (const SettingsValues::Account& account : values.Accounts)
        AppendAccount(account);
    --m_listUpdates;

    chkPause->setChecked(values.CheckPause != 0);
    // The sender column is always shown.
    for (int i = 1; i <= 5; ++i)
        chkItem[i]->setChecked(i == 3 || values.ItemVisible[i] != 0);
    SetAction(values.Action);
    chkBeep->setChecked(values.Beep != 0);
    LoadDesktopOptions(values);

    FocusAccountList();
    hide();
}

SettingsValues frmSetting::EditedValues() const
{
    SettingsValues values;
    // Accounts are taken in the order of the rows.
    for (int i = 1; i <= lsvServer->topLevelItemCount(); ++i)
        values.Accounts.append(AccountOf(Row(i)));
    values.Interval = sldInterval->value();
    values.CheckPause = CheckValue(chkPause);
    for (int i = 1; i <= 5; ++i)
        values.ItemVisible[i] = CheckValue(chkItem[i]);
    // With neither option selected the stored action stays as it was.
    values.Action = optAction[0]->isChecked() ? 0 : optAction[1]->isChecked() ? 1 : -1;
    values.Beep = CheckValue(chkBeep);
    // Fills in the notification option only. The autostart box is no part of these values;
    // SaveSettings hands it to the model separately.
    SaveDesktopOptions(values);
    // Without this copy the commit would carry the default of a fresh SettingsValues in place of
    // the model's command.
    values.OpenCommand = m_model.Values().OpenCommand; // no control edits it
    return values;
}

void frmSetting::SetPendingSignIn(QTreeWidgetItem* row, const QString& refreshToken)
{
    const QSignalBlocker quiet(lsvServer); // never shown
    // An empty token stores an invalid QVariant, which reads back as an empty string, and
    // SaveSettings passes over such a row.
    row->setData(0, SignInRole, refreshToken.isEmpty() ? QVariant() : QVariant(refreshToken));
}

void frmSetting::StorePendingSignIns(
    const QList<std::pair<SettingsValues::Account, QString>>& signIns)
{
    for (const auto& [account, refreshToken] : signIns) {
        // An empty reason counts as success. Each write reports for itself, so one failure shows
        // its message without holding back the other sign-ins.
        m_refreshStore->Write(account, refreshToken, this, [this](const QString& why) {
            if (!why.isEmpty())
                MessageDialogs::Instance().ShowMessage(
                    this, QStringLiteral("サインインを保存できませんでした: ") + why,
                    MessageDialogs::Warning, ProgramInfo::ProgramName());
        });
    }
}

void frmSetting::SaveSettings()
{
    // Returns before anything is touched: the rows keep their sign-ins and the dialog is not
    // hidden.
    if (m_model.Committing())
        return;
    // The sign-ins made in the account dialog are stored with their accounts, after them: a
    // sign-in kept in the file goes to its account's keys there.
    QList<std::pair<SettingsValues::Account, QString>> signIns;
    for (int i = 1; i <= lsvServer->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = Row(i);
        const QString refreshToken = row->data(0, SignInRole).toString();
        if (!refreshToken.isEmpty())
            signIns.append({AccountOf(row), refreshToken});
        // The token now lives in signIns. Clearing the row keeps a later OK from storing the same
        // sign-in again.
        SetPendingSignIn(row, {});
    }
    // A false result is reported as a failed autostart change, which also sets the box back to the
    // entry's real state. The sign-ins are still stored and the dialog still closes.
    if (!m_model.Commit(EditedValues(), chkAutostart->isChecked()))
        ShowAutostartFailure();
    StorePendingSignIns(signIns);

    FocusAccountList();
    hide();
}
