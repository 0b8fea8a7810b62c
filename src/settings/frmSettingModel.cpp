// The settings held by the dialog's controls: accessors, and loading and saving them.
#include "settings/PasswordScrambler.h"
#include "settings/frmSetting.h"

#include "platform/SettingsStore.h"

#include <QCheckBox>
#include <QRadioButton>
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
    for (int i = 1; i <= count; ++i) {
        AppendAccount(store.GetValue(Numbered("Server", i), QString()),
                      store.GetValue(Numbered("User", i), QString()),
                      UnscramblePassword(store.GetValue(Numbered("Password", i), QString())),
                      store.GetValue(Numbered("CheckUser", i), true));
    }
    --m_listUpdates;

    chkPause->setChecked(store.GetValue(CheckPauseKey, qint32(0)) != 0);
    for (int i = 1; i <= 5; ++i)
        chkItem[i]->setChecked(store.GetValue(Numbered("ItemVisible", i), qint32(1)) != 0);
    SetAction(store.GetValue(ActionKey, qint32(0)));
    chkBeep->setChecked(store.GetValue(BeepKey, qint32(0)) != 0);
    LoadDesktopOptions();

    FocusAccountList();
    hide();
}

void frmSetting::SaveSettings()
{
    SettingsStore& store = Store();
    const SettingsStore::Batch batch(store);
    // The previous save's accounts go first, so a list that has shrunk leaves no keys behind.
    const qint16 stored = ToCount(store.GetValue(ServerCountKey, qint32(0)));
    for (int i = 1; i <= stored; ++i) {
        store.DeleteValue(Numbered("Server", i));
        store.DeleteValue(Numbered("User", i));
        store.DeleteValue(Numbered("Password", i));
        store.DeleteValue(Numbered("CheckUser", i));
    }
    const qint16 count = ServerCount();
    store.SetValue(ServerCountKey, qint32(count));
    for (int i = 1; i <= count; ++i) {
        store.SetValue(Numbered("Server", i), Server(i));
        store.SetValue(Numbered("User", i), User(i));
        store.SetValue(Numbered("Password", i), ScramblePassword(Password(i)));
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
    SaveDesktopOptions();

    FocusAccountList();
    hide();
}
