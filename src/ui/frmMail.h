#pragma once

#include "mail/MailCheckWindow.h"
#include "mail/MailJob.h"
#include "mail/MailRow.h"

#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QSet>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>
#include <optional>

class CheckAfterWake;
class CheckCycle;
class ColumnFill;
class DesktopNotifier;
class MailAction;
class MailClient;
class MailListModel;
class MailListOrder;
class NetworkReady;
class QAction;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QTimer;
class QToolBar;
class QTreeView;
class SettingsStore;
class SystemTray;
class SettingsModel;
class frmSetting;

// Why the main window is asked to unload.
enum class UnloadReason {
    UserClose,  // the user closes the window: it goes to the tray, the program goes on
    Quit,       // the program quits (its menu, the tray, the command line); during a pass,
                // once the conversations under way have ended
    SessionEnd, // the session ends or the program is told to stop: nothing holds it up
};

// The main window: under its toolbar and menus it shows the mail list or, in the same place, the
// log of the last check pass. It spends most of its life hidden while the program sits in the
// notification area; it owns the timers, the socket and the tray icon.
class frmMail : public QMainWindow, public MailCheckWindow
{
    Q_OBJECT

public:
    // The window's size in twips where none is stored: about fifteen rows and every column.
    static constexpr QSize DefaultSize{13500, 6300};
    // The widths of the list's columns in twips, 1 to 5, where none is stored: room for a host,
    // a size, a name and a date; the subject takes what the window has beyond them.
    static constexpr std::array<qint32, 6> DefaultColumnWidths{0, 2100, 1050, 2700, 2400, 3150};

    // The window reads the settings from `settings`; `dialog` edits them, for the settings
    // command. It takes over `tray` when given (its parent becomes the window), else makes its
    // own icon.
    frmMail(SettingsModel* settings, frmSetting* dialog, SystemTray* tray = nullptr,
            QWidget* parent = nullptr);
    // The program's icon in the notification area as it is before the first pass, shown: made
    // before anything else at the start, so that it docks at once.
    static SystemTray* ShowTray();
    ~frmMail() override;

    // Loading and unloading (start-up and shut-down).
    void Form_Load();
    // Returns true when the unload is cancelled.
    bool QueryUnload(UnloadReason reason);
    // Asks to unload the window with a reason; true when it went.
    bool Unload(UnloadReason reason);
    bool IsUnloaded() const { return m_unloaded; }

    // The window's layout, run on every change of size or state.
    void Resize();

    // The commands, whoever gives them: the menus, the toolbar, the tray, the command line.
    // A pass now, whatever the minute count; nothing while a pass runs or the program quits.
    void CheckNow();
    // The first pass of the program, made once the network is up (or has not come up within a
    // while); its failures are told in one message box too.
    void CheckAtStart();
    // Shows the window in front with the list in its pane (the log gives way), and stores that
    // it is shown.
    void ShowList();
    // Pauses or resumes the timed checks; nothing while there is nothing to pause (no account or
    // no interval: the pause items are disabled).
    void SetPaused(bool paused);
    void TogglePause();
    // The settings dialog, with the timed checks held while it is open.
    void OpenSettings();
    // Empties the list and ends the beep alert.
    void ClearList();
    // Switches the pane between the list and the log.
    void ToggleLog();
    // Shows the list's dates in local time (the header as received in the tooltip), or as
    // received; stored for the next start.
    void SetLocalDates(bool local);
    bool LocalDates() const;
    // The filter field over the list (Ctrl+F): shows the rows whose sender or subject holds its
    // text. Closing it (Esc) shows every row again.
    void ShowFind();
    void CloseFind();
    // Starts the mail program of the account that reads `mailbox` (a row's MailRow::Mailbox):
    // its OpenCommand<i>, else OpenCommand, else the desktop's mail client. A failure is told
    // in a box.
    void OpenMailClient(const QString& mailbox);
    MailClient& Client() const { return *m_mailClient; }
    // The actions on listed messages, each in a conversation of its own with the account's
    // server. They wait for nothing: while a pass checks a row's account, or another action
    // runs on it, they are refused (the row's menu has them disabled). The preview opens in
    // its own window; deleting asks first, in one box for all the rows; marking read is for
    // IMAP. Rows whose mail left the server, or was read, leave the list and the state file.
    void ShowPreview(const MailRow& row);
    void DeleteOnServer(const QList<MailRow>& rows);
    void MarkRead(const QList<MailRow>& rows);
    bool CanAct(const QList<MailRow>& rows, MailJob::Kind kind) const;
    // The selected rows of the list, or the current one when none is selected.
    QList<MailRow> ChosenRows() const;
    // The version box: over the window, or from the tray with no window under it.
    void ShowAbout();
    void ShowAboutFromTray();
    // Quits the program; during a pass, the conversations under way end first and no other
    // begins. True when the window has gone or is going.
    bool Quit();

    // The handlers of the menus and the toolbar, receiving the item's index or the button; each
    // gives its item's command.
    void mnuM_Click(int index);
    void mnuV_Click(int index);
    void mnuH_Click(int index);
    void mnuP_Click(int index);
    void mnuR_Click(int index);
    void tlbMirobu_ButtonClick(QAction* button);
    void SyncCommandStates();
    void ApplyColumnWidths();
    void CaptureColumnWidths();
    void LockHeader();

    // The tray icon and the beep alert. The icon's refresh runs on every change of what it shows,
    // and its timer only while the icon blinks (a pass, or mail not yet seen in the list).
    void timIcon_Timer();
    void timBeep_Timer();
    void tryMirobu_IconActivate();
    void tryMirobu_IconMouse(qint16 button);

    void RunCheck();
    CheckCycle& Cycle() const { return *m_cycle; }
    SettingsStore& Store();

    // The desktop: new mail told in a notification whose click shows the list, a check soon
    // after the machine wakes or the network returns, the list shown where no tray exists.
    void SetNotifier(DesktopNotifier* notifier);
    void NotifyNewMail();
    CheckAfterWake& WakeCheck() const { return *m_wakeCheck; }
    // What the start-up check waits for; tests hand in their own.
    NetworkReady& Network() const { return *m_network; }
    void SetNetwork(NetworkReady* network);
    // The accounts that failed in the last pass that went through every account, each as
    // "user@host: why".
    const QStringList& LastFailures() const { return m_lastFailures; }
    void ShowListIfNoTray();

    // Seams for tests: a port every account connects to instead of its own, and the sound of
    // the beep.
    void SetPort(quint16 port);
    void SetReplyTimeOut(int ms);
    void SetBeeper(std::function<void()> beep) { m_beep = std::move(beep); }

    // MailCheckWindow
    void ClearMailRows() override;
    void AppendMailRow(const MailRow& row) override;
    void AppendMailRows(const QList<MailRow>& rows) override;
    int MailRowCount() const override;
    QString LogText() const override { return m_logText; }
    void SetLogText(const QString& text) override;
    void AppendLog(const QString& text) override;
    void SetCaption(const QString& caption) override;
    void BeginAccount(const SettingsValues::Account& account) override;
    void EndAccount(const SettingsValues::Account& account, const SessionOutcome& outcome) override;

    // The controls, named as the window's layout names them.
    QToolBar* tlbMirobu;
    QTreeView* lsvMail;
    MailListModel* lsvMailRows;
    MailListOrder* lsvMailOrder; // the rows as the list shows them: sorted, filtered
    QLineEdit* txtFind;
    QPlainTextEdit* txtLog;
    QMenu* mnuMail;
    QMenu* mnuView;
    QMenu* mnuHelp;
    QMenu* mnuPopup;
    QMenu* mnuRow; // a row's own menu, opened on the list
    QList<QAction*> mnuM;
    QList<QAction*> mnuV;
    QList<QAction*> mnuH;
    QList<QAction*> mnuP;
    QList<QAction*> mnuR;
    QTimer* timCheck;
    QTimer* timIcon;
    QTimer* timBeep;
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
    std::array<qint32, 6> ColumnWidths = DefaultColumnWidths;
    int BeepCount = 0;

Q_SIGNALS:
    // The window and every other window of the program have gone: the program ends.
    void Unloaded();

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildToolbar();
    void BuildMenus();
    void ConnectDesktop();
    QAction* FindButton(const QString& key) const;
    void Form_Unload();
    void FinishUnload();
    void BringToFront();
    int ColumnWidthPixels(int column) const;
    void PassEnded();
    void CheckEnded();
    // The list is before the user: its new rows are seen, as far as the icon goes.
    void ListOnScreen();
    QString TrayToolTip() const;
    void ShowStartupFailures(const QStringList& failures);
    void LoadDateOption();
    void ShowRowMenu(const QPoint& at);
    QString OpenCommandOf(const QString& mailbox) const;
    std::optional<SettingsValues::Account> AccountOf(const QString& mailbox) const;
    // Delete, Enter and Space on the list; false for other keys.
    bool ListKeyPressed(int key);
    void RunJob(MailJob::Kind kind, const QList<MailRow>& rows);
    void JobFinished(const MailAction& action, const QString& mailbox, const MailRow& first,
                     const QHash<QByteArray, QByteArray>& cacheIds);

    SettingsModel* m_settings;
    frmSetting* m_dialog;
    std::unique_ptr<SettingsStore> m_store;
    CheckCycle* m_cycle;
    CheckAfterWake* m_wakeCheck = nullptr;
    DesktopNotifier* m_notifier = nullptr;
    QWidget* m_client;
    ColumnFill* m_subjectFill = nullptr;
    QString m_rowServer; // the server column of the account whose rows are coming
    MailClient* m_mailClient;
    MailRow m_menuRow;             // the row whose menu is open, as it was when it opened
    QList<MailRow> m_menuRows;     // the rows the menu acts on, as they were
    QSet<QString> m_busyMailboxes; // an action runs on them
    QString m_noticeMailbox;       // the one mailbox all mail of the notification is in, if one
    QString m_logText;
    std::function<void()> m_beep;
    bool m_unloaded = false;
    bool m_unloadPending = false;
    NetworkReady* m_network;
    bool m_startupPass = false;      // the pass under way is the start-up check
    bool m_quitWhenPassEnds = false; // a quit came during the pass
    QStringList m_passFailures;      // of the pass under way
    QStringList m_lastFailures;
    // Of those, the accounts that have to be signed in again.
    int m_passSignIns = 0;
    int m_lastSignIns = 0;
};
