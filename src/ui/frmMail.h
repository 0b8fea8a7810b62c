#pragma once

#include "mail/MailCheckWindow.h"

#include <QList>
#include <QMainWindow>

#include <array>
#include <functional>
#include <memory>

class CheckAfterWake;
class CheckCycle;
class DesktopNotifier;
class MailListModel;
class MailboxCheck;
class QAction;
class QMenu;
class QPlainTextEdit;
class QTimer;
class QToolBar;
class QTreeView;
class SettingsStore;
class SystemTray;
class TextSocket;
class SettingsModel;
class frmSetting;

// The main window: under its toolbar and menus it shows the mail list or, in the same place, the
// log of the last check pass. It spends most of its life hidden while the program sits in the
// notification area; it owns the timers, the socket and the tray icon.
class frmMail : public QMainWindow, public MailCheckWindow
{
    Q_OBJECT

public:
    // The window reads the settings from `settings`; `dialog` edits them, for the settings
    // command.
    frmMail(SettingsModel* settings, frmSetting* dialog, QWidget* parent = nullptr);
    ~frmMail() override;

    // Loading and unloading (start-up and shut-down).
    void Form_Load();
    // Reason 0: the user closes the window; 1: the program unloads it (quit); other values: the
    // session ends. Returns true when the unload is cancelled.
    bool QueryUnload(int reason);
    // Asks to unload the window with a reason; true when it went.
    bool Unload(int reason);
    bool IsUnloaded() const { return m_unloaded; }
    // The text a quit is refused with while a server connection is open; empty when the program
    // may quit.
    QString QuitRefusal() const;

    // The window's layout, run on every change of size or state.
    void Resize();

    // Commands: one handler per menu, receiving the item's index.
    void mnuM_Click(int index);
    void mnuV_Click(int index);
    void mnuH_Click(int index);
    void mnuP_Click(int index);
    void tlbMirobu_ButtonClick(QAction* button);
    void SyncCommandStates();
    void ApplyColumnWidths();
    void CaptureColumnWidths();
    void LockHeader();

    // The tray icon and the beep alert.
    void timIcon_Timer();
    void timBeep_Timer();
    void tryMirobu_IconActivate();
    void tryMirobu_IconMouse(qint16 button);

    void RunCheck();
    CheckCycle& Cycle() const { return *m_cycle; }
    MailboxCheck& Mailbox() const { return *m_mailbox; }
    SettingsStore& Store();

    // The desktop: new mail told in a notification whose click shows the list, a check soon
    // after the machine wakes or the network returns, the list shown where no tray exists.
    void SetNotifier(DesktopNotifier* notifier);
    void NotifyNewMail();
    CheckAfterWake& WakeCheck() const { return *m_wakeCheck; }
    void ShowListIfNoTray();

    // Seams for tests: a port every account connects to instead of its own, and the sound of
    // the beep.
    void SetPort(quint16 port);
    void SetBeeper(std::function<void()> beep) { m_beep = std::move(beep); }

    // MailCheckWindow
    void ClearMailRows() override;
    void AppendMailRow(const MailRow& row) override;
    int MailRowCount() const override;
    QString LogText() const override { return m_logText; }
    void SetLogText(const QString& text) override;
    void AppendLog(const QString& text) override;
    void SetCaption(const QString& caption) override;
    QWidget* MessageOwner() override { return this; }

    // The controls, named as the window's layout names them.
    QToolBar* tlbMirobu;
    QTreeView* lsvMail;
    MailListModel* lsvMailRows;
    QPlainTextEdit* txtLog;
    QMenu* mnuMail;
    QMenu* mnuView;
    QMenu* mnuHelp;
    QMenu* mnuPopup;
    QList<QAction*> mnuM;
    QList<QAction*> mnuV;
    QList<QAction*> mnuH;
    QList<QAction*> mnuP;
    QTimer* timCheck;
    QTimer* timTimeOut;
    QTimer* timIcon;
    QTimer* timBeep;
    TextSocket* sckPop;
    SystemTray* tryMirobu;

    // The six keyed toolbar buttons, looked up by key when the window loads.
    QAction* btnCheck = nullptr;
    QAction* btnClear = nullptr;
    QAction* btnPause = nullptr;
    QAction* btnSet = nullptr;
    QAction* btnList = nullptr;
    QAction* btnLog = nullptr;

    // Widths of the list's columns in twips, 1 to 5; an entry keeps its value while its column
    // is hidden.
    std::array<qint32, 6> ColumnWidths{0, 1440, 1440, 1440, 1440, 1440};
    int BeepCount = 0;

Q_SIGNALS:
    // The window and every other window of the program have gone: the program ends.
    void Unloaded();

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildToolbar();
    void BuildMenus();
    void ConnectDesktop();
    QAction* FindButton(const QString& key) const;
    void Form_Unload();
    void FinishUnload();
    void ShowList();
    int ColumnWidthPixels(int column) const;

    SettingsModel* m_settings;
    frmSetting* m_dialog;
    std::unique_ptr<SettingsStore> m_store;
    MailboxCheck* m_mailbox;
    CheckCycle* m_cycle;
    CheckAfterWake* m_wakeCheck = nullptr;
    DesktopNotifier* m_notifier = nullptr;
    QWidget* m_client;
    QString m_logText;
    std::function<void()> m_beep;
    bool m_unloaded = false;
    bool m_unloadPending = false;
};
