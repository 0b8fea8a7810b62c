// Loading and unloading the main window: start-up and shut-down of the program.
#include "ui/frmMail.h"

#include "mail/CheckCycle.h"
#include "platform/Keyring.h"
#include "platform/MessageDialogs.h"
#include "platform/ProgramInfo.h"
#include "platform/SettingsStore.h"
#include "platform/SystemTray.h"
#include "platform/Twips.h"
#include "settings/SettingsKeys.h"
#include "settings/SettingsModel.h"
#include "settings/frmSetting.h"

#include <QApplication>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>

#include <cmath>

namespace {

QString ColumnWidthKey(int i) { return SettingsKeys::Numbered(SettingsKeys::ColumnWidth, i); }

} // namespace

void frmMail::Form_Load()
{
    SettingsStore& store = Store();
    store.AttachForm(this);
    store.SetAppName(ProgramInfo::ProgramName());
    store.SetTwipsValue(0);
    // The toolbar still stands at its design top of 75 twips.
    const double toolbarTwips = Twips::FromPixelsY(tlbMirobu->sizeHint().height(), this) + 75 + 30;
    store.SetTwipsValue(qint32(std::lround(toolbarTwips)));
    for (int i = 1; i <= 5; ++i)
        ColumnWidths[i] = store.GetValue(ColumnWidthKey(i), qint32(qint16(DefaultColumnWidths[i])));
    store.SetFirstFlag(true);
    store.SetSecondFlag(true);
    LoadDateOption();

    btnCheck = FindButton(QStringLiteral("Check"));
    btnClear = FindButton(QStringLiteral("Clear"));
    btnPause = FindButton(QStringLiteral("Pause"));
    btnSet = FindButton(QStringLiteral("Set"));
    btnList = FindButton(QStringLiteral("List"));
    btnLog = FindButton(QStringLiteral("Log"));

    lsvMail->show();
    txtLog->hide();
    SetLogText(QString());

    LockHeader();
    ApplyColumnWidths();

    if (!m_settings->CheckPause())
        CheckAtStart();
    else
        // Started paused: once checking resumes, its first tick makes the first pass.
        m_cycle->MinuteCount = m_settings->Interval();

    Resize();
    SyncCommandStates();
    timIcon_Timer();
}

bool frmMail::QueryUnload(UnloadReason reason)
{
    switch (reason) {
    case UnloadReason::UserClose: {
        // The close box sends the window to the tray; the program goes on. Its place, size and
        // shown state go to the file in one write.
        const SettingsStore::Batch batch(Store());
        hide();
        Store().SetShown(false);
        return true;
    }
    case UnloadReason::Quit: // a pass under way has been dealt with by Quit
    case UnloadReason::SessionEnd:
        // Nothing holds the program up: at the end of the session it may not wait.
        return false;
    }
    return false;
}

bool frmMail::Unload(UnloadReason reason)
{
    // Nothing may hold up the session's end: the boxes open now go, and none opens until the
    // program has gone (the widths' save failing, say, is not told to a session that ends).
    if (reason == UnloadReason::SessionEnd)
        MessageDialogs::Instance().CloseAll();
    if (m_unloaded || m_unloadPending)
        return true;
    // Whatever the unload stores goes to the file in one write.
    const SettingsStore::Batch batch(Store());
    if (QueryUnload(reason))
        return false;
    Form_Unload();
    return true;
}

void frmMail::Form_Unload()
{
    // The width each shown column has now is written, dragged or not since the last settings
    // command: it is the width the user last saw and chose.
    {
        SettingsStore& store = Store();
        const SettingsStore::Batch batch(store);
        for (int i = 1; i <= 5; ++i) {
            const int pixels = ColumnWidthPixels(i);
            if (pixels != 0)
                store.SetValue(ColumnWidthKey(i),
                               qint32(std::lround(Twips::FromPixelsX(pixels, lsvMail))));
        }
    }
    timCheck->stop();
    timIcon->stop();
    m_cycle->LeaveIdle(); // DONE and LOGOUT, waiting for nothing
    if (m_cycle->Checking) {
        // Quit while no server is talking (a keyring prompt, or between accounts) or at the end
        // of the session: the pass stops at once, and the windows go once it has ended.
        m_unloadPending = true;
        m_cycle->StopPass();
        Keyring::AbandonWaits(); // a pass that waits on an unlock prompt ends now too
        return;
    }
    FinishUnload();
}

void frmMail::FinishUnload()
{
    if (m_unloaded)
        return;
    m_unloaded = true;
    m_unloadPending = false;
    timCheck->stop();
    timIcon->stop();
    timBeep->stop();
    tryMirobu->Hide();
    const QList<QWidget*> windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows)
        if (window != this && window->isVisible())
            window->close();
    m_dialog->close();
    hide();
    Q_EMIT Unloaded();
}
