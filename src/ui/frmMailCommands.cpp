// The main window's commands: menu items, toolbar buttons, and the states they show.
#include "ui/frmMail.h"

#include "mail/CheckCycle.h"
#include "platform/MessageDialogs.h"
#include "platform/SettingsStore.h"
#include "platform/Twips.h"
#include "settings/SettingsModel.h"
#include "settings/frmSetting.h"
#include "ui/MailListModel.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QTimer>
#include <QTreeView>

#include <cmath>

namespace {

enum MailCommand { CheckNow = 0, PauseToggle = 1, Settings = 3, Quit = 5 };
enum ViewCommand { Clear = 0, LogToggle = 2 };
enum PopupCommand {
    PopupCheck = 0,
    PopupList = 1,
    PopupPause = 3,
    PopupSettings = 4,
    PopupAbout = 6,
    PopupQuit = 8
};

bool Enabled(const QList<QAction*>& items, int index)
{
    return index >= 0 && index < items.size() && items[index]->isEnabled();
}

} // namespace

void frmMail::mnuM_Click(int index)
{
    if (index == Quit) {
        if (Enabled(mnuM, index))
            Unload(1);
        return;
    }
    if (Enabled(mnuM, index)) {
        switch (index) {
        case CheckNow:
            // RunCheck counts one more minute before it compares, so a pass starts at once.
            m_cycle->MinuteCount = m_settings->Interval();
            RunCheck();
            break;
        case PauseToggle: {
            const bool paused = !mnuM[PauseToggle]->isChecked();
            mnuM[PauseToggle]->setChecked(paused);
            m_settings->SetCheckPause(paused);
            if (paused)
                timCheck->stop();
            else
                timCheck->start();
            timIcon_Timer();
            break;
        }
        case Settings:
            timCheck->stop();
            CaptureColumnWidths();
            m_dialog->ShowModal();
            if (m_unloaded || m_unloadPending)
                return; // the program quit while the dialog was open
            ApplyColumnWidths();
            timIcon_Timer();
            if (!m_settings->CheckPause())
                timCheck->start();
            break;
        default: break;
        }
    }
    SyncCommandStates();
}

void frmMail::mnuV_Click(int index)
{
    if (Enabled(mnuV, index)) {
        switch (index) {
        case Clear:
            ClearMailRows();
            m_cycle->AlertedCount = 0;
            break;
        case LogToggle: {
            const bool log = !mnuV[LogToggle]->isChecked();
            mnuV[LogToggle]->setChecked(log);
            lsvMail->setVisible(!log);
            txtLog->setVisible(log);
            break;
        }
        default: break;
        }
    }
    SyncCommandStates();
}

void frmMail::mnuH_Click(int index)
{
    if (index == 0)
        MessageDialogs::Instance().ShowAbout(this, QCoreApplication::instance(), QIcon());
}

void frmMail::mnuP_Click(int index)
{
    switch (index) {
    case PopupCheck: mnuM_Click(CheckNow); break;
    case PopupList:
        Store().SetShown(true);
        ShowList();
        break;
    case PopupPause: mnuM_Click(PauseToggle); break;
    case PopupSettings: mnuM_Click(Settings); break;
    case PopupAbout:
        MessageDialogs::Instance().ShowAbout(nullptr, QCoreApplication::instance(), windowIcon());
        break;
    case PopupQuit: Unload(1); return;
    default: break;
    }
    if (m_unloaded)
        return;
    SyncCommandStates();
}

void frmMail::tlbMirobu_ButtonClick(QAction* button)
{
    const QString key = button->data().toString();
    if (btnCheck && key == btnCheck->data().toString())
        mnuM_Click(CheckNow);
    else if (btnClear && key == btnClear->data().toString())
        mnuV_Click(Clear);
    else if (btnPause && key == btnPause->data().toString())
        mnuM_Click(PauseToggle);
    else if (btnSet && key == btnSet->data().toString())
        mnuM_Click(Settings);
    else if ((btnList && key == btnList->data().toString()) ||
             (btnLog && key == btnLog->data().toString()))
        mnuV_Click(LogToggle); // either button switches to the other pane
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
    mnuV[LogToggle]->setChecked(btnLog->isChecked());
    for (QAction* pause : {mnuM[PauseToggle], mnuP[PopupPause]}) {
        pause->setChecked(btnPause->isChecked());
        pause->setEnabled(btnPause->isEnabled());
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
                qint32(std::lround(Twips::FromPixelsX(header->sectionSize(i - 1), lsvMail)));
}

void frmMail::LockHeader()
{
    // The headers do not act as buttons: a click shows no pressed header, and nothing sorts.
    lsvMail->header()->setSectionsClickable(false);
}
