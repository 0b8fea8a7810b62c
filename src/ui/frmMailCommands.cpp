// The main window's commands: menu items, toolbar buttons, and the states they show.
#include "ui/frmMail.h"

#include "mail/CheckCycle.h"
#include "platform/MessageDialogs.h"
#include "platform/NetworkReady.h"
#include "platform/SettingsStore.h"
#include "platform/Twips.h"
#include "settings/SettingsKeys.h"
#include "settings/SettingsModel.h"
#include "settings/frmSetting.h"
#include "ui/MailListModel.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QHostAddress>
#include <QPlainTextEdit>
#include <QTimer>
#include <QTreeView>

#include <cmath>

namespace {

// The items of each menu by their index; separators keep theirs.
enum MailItem { MailCheck = 0, MailPause = 1, MailSettings = 3, MailQuit = 5 };
enum ViewItem { ViewClear = 0, ViewLog = 2, ViewLocalDates = 4, ViewFind = 6 };
enum HelpItem { HelpAbout = 0 };
enum PopupItem {
    PopupCheck = 0,
    PopupList = 1,
    PopupPause = 3,
    PopupSettings = 4,
    PopupAbout = 6,
    PopupQuit = 8
};

// A server on this machine (a local server, a tunnel) answers whether the network is up or not.
bool OnlyLoopback(const SettingsAccess& settings)
{
    for (int i = 1; i <= settings.ServerCount(); ++i) {
        if (!settings.Checked(i))
            continue;
        const QString host = settings.AccountAt(i).Server.trimmed();
        if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0 &&
            !QHostAddress(host).isLoopback())
            return false;
    }
    return true;
}

bool Enabled(const QList<QAction*>& items, int index)
{
    return index >= 0 && index < items.size() && items[index]->isEnabled();
}

} // namespace

// The commands.

void frmMail::CheckNow()
{
    if (!m_unloaded && !m_unloadPending)
        m_cycle->CheckNow();
    SyncCommandStates();
}

void frmMail::CheckAtStart()
{
    // At login the desktop may bring the network up after the program has started: checking
    // before then would fail for every account.
    const auto check = [this] {
        if (m_unloaded || m_unloadPending || m_cycle->Checking)
            return;
        m_startupPass = true;
        m_cycle->StartupCheck = true;
        m_cycle->CheckNow();
        m_cycle->StartupCheck = false;
        if (!m_cycle->Checking)
            m_startupPass = false; // no pass, or one that has ended already
    };
    if (OnlyLoopback(*m_settings))
        check();
    else
        m_network->WhenReady(check);
    timIcon_Timer();
}

void frmMail::ShowList()
{
    if (m_unloaded)
        return;
    // Whoever asks for the list (the notification, --show, the tray) means the list, not the
    // log left on view when the window was last hidden.
    if (!txtLog->isHidden())
        ToggleLog();
    // Written only when it changes: a flood of show requests must not rewrite the file each time.
    if (!Store().GetValue(SettingsKeys::Shown, false))
        Store().SetShown(true);
    BringToFront();
    ListOnScreen();
    SyncCommandStates();
}

void frmMail::SetPaused(bool paused)
{
    // The pause items are disabled while there is nothing to pause.
    if (mnuM[MailPause]->isEnabled()) {
        mnuM[MailPause]->setChecked(paused);
        m_settings->SetCheckPause(paused);
        if (paused)
            timCheck->stop();
        else
            timCheck->start();
        timIcon_Timer();
    }
    SyncCommandStates();
}

void frmMail::TogglePause() { SetPaused(!mnuM[MailPause]->isChecked()); }

void frmMail::OpenSettings()
{
    timCheck->stop();
    CaptureColumnWidths();
    m_dialog->ShowModal();
    if (m_unloaded || m_unloadPending)
        return; // the program quit while the dialog was open
    ApplyColumnWidths();
    timIcon_Timer();
    if (!m_settings->CheckPause())
        timCheck->start();
    SyncCommandStates();
}

void frmMail::ClearList()
{
    lsvMailRows->MarkAllSeen(); // the user has dealt with them: they do not come back as new
    lsvMailRows->Clear();
    m_cycle->AlertedCount = 0;
    timIcon_Timer();
    SyncCommandStates();
}

void frmMail::ToggleLog()
{
    const bool log = !mnuV[ViewLog]->isChecked();
    if (log)
        CloseFind(); // it narrows the list, which goes
    mnuV[ViewLog]->setChecked(log);
    lsvMail->setVisible(!log);
    txtLog->setVisible(log);
    ListOnScreen();
    SyncCommandStates();
}

void frmMail::ShowAbout()
{
    MessageDialogs::Instance().ShowAbout(this, QCoreApplication::instance(), QIcon());
}

void frmMail::ShowAboutFromTray()
{
    MessageDialogs::Instance().ShowAbout(nullptr, QCoreApplication::instance(), windowIcon());
}

bool frmMail::Quit()
{
    if (m_unloaded || m_unloadPending || m_quitWhenPassEnds)
        return true;
    if (m_cycle->Checking) {
        // A server in the middle of its conversation is left in order: the accounts under way
        // end as they would, no other begins, and the program quits once the pass is over.
        m_quitWhenPassEnds = true;
        m_cycle->FinishRunning();
        timIcon_Timer();
        return true;
    }
    return Unload(UnloadReason::Quit);
}

// The menus and the toolbar: a disabled item does nothing but show the states again.

void frmMail::mnuM_Click(int index)
{
    if (!Enabled(mnuM, index)) {
        if (index != MailQuit)
            SyncCommandStates();
        return;
    }
    switch (index) {
    case MailCheck: CheckNow(); break;
    case MailPause: TogglePause(); break;
    case MailSettings: OpenSettings(); break;
    case MailQuit: Quit(); break;
    default: SyncCommandStates(); break;
    }
}

void frmMail::mnuV_Click(int index)
{
    if (!Enabled(mnuV, index)) {
        SyncCommandStates();
        return;
    }
    switch (index) {
    case ViewClear: ClearList(); break;
    case ViewLog: ToggleLog(); break;
    case ViewLocalDates: SetLocalDates(!mnuV[ViewLocalDates]->isChecked()); break;
    case ViewFind: ShowFind(); break;
    default: SyncCommandStates(); break;
    }
}

void frmMail::mnuH_Click(int index)
{
    if (index == HelpAbout)
        ShowAbout();
}

void frmMail::mnuP_Click(int index)
{
    switch (index) {
    case PopupCheck: CheckNow(); break;
    case PopupList: ShowList(); break;
    case PopupPause: TogglePause(); break;
    case PopupSettings: OpenSettings(); break;
    case PopupAbout: ShowAboutFromTray(); break;
    case PopupQuit: Quit(); return;
    default: break;
    }
    if (!m_unloaded)
        SyncCommandStates();
}

void frmMail::tlbMirobu_ButtonClick(QAction* button)
{
    const QString key = button->data().toString();
    const auto is = [&key](const QAction* keyed) {
        return keyed && key == keyed->data().toString();
    };
    if (is(btnCheck))
        CheckNow();
    else if (is(btnClear))
        ClearList();
    else if (is(btnPause))
        TogglePause();
    else if (is(btnSet))
        OpenSettings();
    else if (is(btnList) || is(btnLog))
        ToggleLog(); // either button switches to the other pane
}

void frmMail::SyncCommandStates()
{
    if (!btnList || !btnLog || !btnPause)
        return; // not loaded yet
    btnList->setChecked(!lsvMail->isHidden());
    btnLog->setChecked(!txtLog->isHidden());
    if (m_settings->Interval() != 0 && m_settings->ServerCount() != 0) {
        btnPause->setChecked(m_settings->CheckPause());
        btnPause->setEnabled(true);
    } else {
        // Without an account or an interval there is nothing to pause.
        btnPause->setChecked(true);
        btnPause->setEnabled(false);
    }
    mnuV[ViewLog]->setChecked(btnLog->isChecked());
    // With an interval of 0 nothing is checked on time, and nothing resumes it but the settings:
    // the item says why it is checked and cannot be changed.
    const bool noInterval = m_settings->Interval() == 0 && m_settings->ServerCount() != 0;
    const QString pauseText =
        noInterval ? QStringLiteral("停止 (インターバル 0 分)") : QStringLiteral("停止");
    for (QAction* pause : {mnuM[MailPause], mnuP[PopupPause]}) {
        pause->setChecked(btnPause->isChecked());
        pause->setEnabled(btnPause->isEnabled());
        pause->setText(pauseText);
    }
}

void frmMail::ApplyColumnWidths()
{
    QHeaderView* header = lsvMail->header();
    for (int i = 1; i <= header->count() && i < int(ColumnWidths.size()); ++i) {
        const qint32 twips = m_settings->ItemVisible(i) ? ColumnWidths[i] : 0;
        // A stored width that is negative or absurd (a hand-edited file) is kept within reason.
        const int pixels = std::clamp(Twips::ToPixelsX(twips, lsvMail), 0, 100000);
        header->resizeSection(i - 1, pixels);
    }
}

void frmMail::CaptureColumnWidths()
{
    QHeaderView* header = lsvMail->header();
    for (int i = 1; i <= header->count() && i < int(ColumnWidths.size()); ++i)
        if (m_settings->ItemVisible(i))
            ColumnWidths[i] =
                qint32(std::lround(Twips::FromPixelsX(ColumnWidthPixels(i), lsvMail)));
}

void frmMail::LockHeader()
{
    // The headers sort the list when clicked; the columns stay where they are.
    lsvMail->header()->setSectionsMovable(false);
    lsvMail->header()->setSectionsClickable(true);
}
