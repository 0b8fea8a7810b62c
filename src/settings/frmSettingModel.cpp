// The settings held by the dialog's controls: accessors, and loading and saving them.
#include "settings/AccountPasswords.h"
#include "settings/PasswordScrambler.h"
#include "settings/frmSetting.h"

#include "platform/SettingsStore.h"

#include <QCheckBox>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSignalBlocker>
#include <QSlider>
#include <QTreeWidget>

#include <algorithm>

namespace {

const QString ServerCountKey = QStringLiteral("ServerCount");
const QString IntervalKey = QStringLiteral("Interval");
const QString CheckPauseKey = QStringLiteral("CheckPause");
const QString ActionKey = QStringLiteral("Action");
const QString BeepKey = QStringLiteral("Beep");

QString Numbered(const char* prefix, int i) { return QLatin1String(prefix) + QString::number(i); }

qint16 CheckValue(const QCheckBox* box) { return box->isChecked() ? 1 : 0; }

// A stored count is a 16-bit number; a hand-edited one may be anything.
qint16 ToCount(qint32 stored) { return qint16(std::clamp<qint32>(stored, 0, 32767)); }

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
    return row ? row->text(0) : QString();
}

QString frmSetting::User(int i) const
{
    const QTreeWidgetItem* row = Row(i);
    return row ? row->text(1) : QString();
}

QString frmSetting::Password(int i) const
{
    const QTreeWidgetItem* row = Row(i);
    return row ? row->data(0, Qt::UserRole).toString() : QString();
}

bool frmSetting::Checked(int i) const
{
    const QTreeWidgetItem* row = Row(i);
    return row && row->checkState(0) != Qt::Unchecked;
}

QString frmSetting::AccountKey(int i) const
{
    return AccountPasswords::KeyringKey(User(i), Server(i), 110);
}

QString frmSetting::FetchPassword(int i) const
{
    const QTreeWidgetItem* row = Row(i);
    if (!row || !row->data(0, PasswordUnreadRole).toBool())
        return QString();
    const QString key = AccountKey(i);
    QString password;
    const QString refusal = m_passwords->Fetch(key, &password, true);
    if (!refusal.isEmpty())
        return refusal;
    FillPassword(key, password);
    return QString();
}

void frmSetting::FillPassword(const QString& key, const QString& password) const
{
    // The list may have changed while the keyring was asked: every row of this account that
    // still waits for its password gets it. Only the hidden password changes, which is no change
    // the list's handlers need to hear of.
    const QSignalBlocker quiet(lsvServer);
    for (int i = 1; i <= lsvServer->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = Row(i);
        if (row->data(0, PasswordUnreadRole).toBool() && AccountKey(i) == key) {
            row->setData(0, Qt::UserRole, password);
            row->setData(0, PasswordUnreadRole, QVariant());
        }
    }
}

void frmSetting::BeginCheckPass() const { m_passwords->BeginPass(); }

bool frmSetting::ItemVisible(int i) const { return i >= 1 && i <= 5 && chkItem[i]->isChecked(); }

bool frmSetting::CheckPause() const { return chkPause->isChecked(); }

void frmSetting::SetCheckPause(bool pause)
{
    chkPause->setChecked(pause);
    Store().SetValue(CheckPauseKey, qint32(CheckValue(chkPause)));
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

QTreeWidgetItem* frmSetting::AppendAccount(const QString& server, const QString& user,
                                           const QString& password, bool checked)
{
    ++m_listUpdates;
    auto* row = new QTreeWidgetItem(lsvServer, {server, user});
    row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    row->setData(0, Qt::UserRole, password); // kept with the row, never shown
    row->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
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
    SettingsStore& store = Store();
    sldInterval->setValue(store.GetValue(IntervalKey, qint32(0))); // the slider keeps 0 to 60

    ++m_listUpdates;
    lsvServer->clear();
    const qint16 count = ToCount(store.GetValue(ServerCountKey, qint32(0)));
    m_passwords->BeginLoad();
    for (int i = 1; i <= count; ++i) {
        const QString server = store.GetValue(Numbered("Server", i), QString());
        const QString user = store.GetValue(Numbered("User", i), QString());
        const AccountPasswords::Loaded password =
            m_passwords->Load(store, i, AccountPasswords::KeyringKey(user, server, 110));
        QTreeWidgetItem* row = AppendAccount(server, user, password.password,
                                             store.GetValue(Numbered("CheckUser", i), true));
        if (!password.known)
            row->setData(0, PasswordUnreadRole, true);
    }
    --m_listUpdates;

    chkPause->setChecked(store.GetValue(CheckPauseKey, qint32(0)) != 0);
    for (int i = 1; i <= 5; ++i)
        chkItem[i]->setChecked(store.GetValue(Numbered("ItemVisible", i), qint32(1)) != 0);
    SetAction(store.GetValue(ActionKey, qint32(0)));
    chkBeep->setChecked(store.GetValue(BeepKey, qint32(0)) != 0);

    FocusAccountList();
    hide();
}

void frmSetting::SaveSettings()
{
    if (m_saving)
        return;
    m_saving = true;
    const auto saved = qScopeGuard([this] { m_saving = false; });
    SettingsStore& store = Store();
    const bool keyringWanted = AccountPasswords::KeyringWanted(store);

    // The keyring is written before the file, and secrets that the file no longer names are
    // removed after it, so a save that stops half-way loses no password. While the keyring is
    // asked (it may show its unlock prompt) the dialog takes no input.
    setEnabled(false);
    QList<AccountPasswords::Account> accounts;
    for (int i = 1; i <= ServerCount(); ++i) {
        const QString key = AccountKey(i);
        if (!keyringWanted && Row(i)->data(0, PasswordUnreadRole).toBool()) {
            // Kept in the file from now on: read it out of the keyring first, if it lets us.
            QString password;
            if (m_passwords->Fetch(key, &password, false).isEmpty())
                FillPassword(key, password);
        }
        accounts.append({key, Password(i), !Row(i)->data(0, PasswordUnreadRole).toBool()});
    }
    const QList<AccountPasswords::Place> places =
        m_passwords->PlaceAccounts(accounts, keyringWanted);
    setEnabled(true);

    {
        const SettingsStore::Batch batch(store);
        // The previous save's accounts go first, so a list that has shrunk leaves no keys behind.
        const qint16 stored = ToCount(store.GetValue(ServerCountKey, qint32(0)));
        for (int i = 1; i <= stored; ++i) {
            store.DeleteValue(Numbered("Server", i));
            store.DeleteValue(Numbered("User", i));
            AccountPasswords::DeleteKeys(store, i);
            store.DeleteValue(Numbered("CheckUser", i));
        }
        const qint16 count = qint16(accounts.size());
        store.SetValue(ServerCountKey, qint32(count));
        for (int i = 1; i <= count; ++i) {
            store.SetValue(Numbered("Server", i), Server(i));
            store.SetValue(Numbered("User", i), User(i));
            AccountPasswords::Write(store, i, accounts[i - 1], places[i - 1]);
            store.SetValue(Numbered("CheckUser", i), Checked(i));
        }
        store.SetValue(IntervalKey, qint32(sldInterval->value()));
        store.SetValue(CheckPauseKey, qint32(CheckValue(chkPause)));
        for (int i = 1; i <= 5; ++i)
            store.SetValue(Numbered("ItemVisible", i), qint32(CheckValue(chkItem[i])));
        if (optAction[0]->isChecked())
            store.SetValue(ActionKey, qint32(0));
        else if (optAction[1]->isChecked())
            store.SetValue(ActionKey, qint32(1));
        store.SetValue(BeepKey, qint32(CheckValue(chkBeep)));
    }
    m_passwords->Finish(accounts, places);

    FocusAccountList();
    hide();
}
