// The main window's list: what its columns show.
#include "ui/frmMail.h"

#include "platform/SettingsStore.h"
#include "settings/SettingsKeys.h"
#include "settings/SettingsModel.h"
#include "ui/MailListModel.h"
#include "ui/MailListOrder.h"

#include <QAction>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTreeView>

namespace {

constexpr int ViewLocalDates = 4; // the item of mnuV

} // namespace

void frmMail::BeginAccount(const SettingsValues::Account& account)
{
    // Two accounts on one host would show the same server: their rows name the user too.
    int sameHost = 0;
    for (int i = 1; i <= m_settings->ServerCount(); ++i)
        if (m_settings->Server(i).compare(account.Server, Qt::CaseInsensitive) == 0)
            ++sameHost;
    m_rowServer =
        sameHost > 1 && !account.User.isEmpty() ? account.User + u'@' + account.Server : QString();
}

void frmMail::SetLocalDates(bool local)
{
    mnuV[ViewLocalDates]->setChecked(local);
    lsvMailRows->SetLocalDates(local);
    Store().SetValue(SettingsKeys::LocalDates, local);
}

bool frmMail::LocalDates() const { return lsvMailRows->LocalDates(); }

void frmMail::LoadDateOption()
{
    // A key that holds no Boolean reads as each default handed in; one that holds one does not.
    SettingsStore& store = Store();
    const bool stored = store.GetValue(SettingsKeys::LocalDates, true);
    bool local = stored;
    if (stored != store.GetValue(SettingsKeys::LocalDates, false)) {
        // Not stored yet. A settings file with an account is an existing user's, whose list
        // keeps showing dates as received until they choose otherwise; one without has never
        // listed mail, and gets local time, kept in the file at once so that it stays when the
        // first account comes.
        local = m_settings->ServerCount() == 0;
        if (local)
            store.SetValue(SettingsKeys::LocalDates, true);
    }
    mnuV[ViewLocalDates]->setChecked(local);
    lsvMailRows->SetLocalDates(local);
}

void frmMail::ShowFind()
{
    if (m_unloaded)
        return;
    if (!txtLog->isHidden())
        ToggleLog(); // the field finds rows of the list
    const bool opening = txtFind->isHidden();
    txtFind->show();
    if (opening)
        Resize();
    txtFind->setFocus();
    txtFind->selectAll();
}

void frmMail::CloseFind()
{
    const bool hadFocus = txtFind->hasFocus();
    txtFind->clear(); // every row again
    if (txtFind->isHidden())
        return;
    txtFind->hide();
    Resize();
    if (hadFocus)
        lsvMail->setFocus();
}
