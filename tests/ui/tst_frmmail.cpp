/*
 * Drives frmMail through its toolbar, menus, tray signals and timer slots, and compares the
 * window, the tray icon, the stored settings and the server's connection count with what each
 * command should leave behind. A test first fills the mail server and the settings, then calls
 * Load(), which makes the first check if there is an account and no pause. Two tests build the
 * window themselves because they must hand it another part before that check. Timer slots are
 * often called directly, so a tick comes when the test wants it. cleanup() takes the window down
 * before the objects it points to.
 */
#include "mail/CheckCycle.h"
#include "mail/OAuthTokens.h"
#include "platform/MessageDialogs.h"
#include "platform/NetworkReady.h"
#include "platform/SettingsStore.h"
#include "platform/SystemTray.h"
#include "platform/Twips.h"
#include "resources/IconResources.h"
#include "settings/OAuthRefreshStore.h"
#include "settings/PasswordScrambler.h"
#include "settings/SettingsKeys.h"
#include "settings/SettingsModel.h"
#include "settings/frmSetting.h"
#include "support/AccountRows.h"
#include "support/MailboxServer.h"
#include "support/MessageFactory.h"
#include "support/OAuthServer.h"
#include "support/TempConfig.h"
#include "ui/MailListModel.h"
#include "ui/frmMail.h"

#include <QAction>
#include <QCheckBox>
#include <QHeaderView>
#include <QHostAddress>
#include <QHostInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QSlider>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

// The main window: its commands and the states they show, the column widths, the tray refresh,
// the beep alert and the tray icon's events.
class tst_frmMail : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void toolbarRunsTheCommandOfItsKey_data();
    void toolbarRunsTheCommandOfItsKey();
    void pauseStates_data();
    void pauseStates();
    void disabledItemsDoNothingButSync();
    void panesAndTheirButtons();
    void pauseToggleStoresAndArmsTheTimer();
    void resumingAfterAPausedStartChecksAtTheFirstTick();
    void settingsCommandCapturesAndAppliesWidths();
    void settingsCommandLeavesAPausedTimerOff();
    void columnWidths();
    void listShowsRowsInBatches();
    void defaultSizeShowsFifteenRowsAndEveryColumn();
    void subjectColumnTakesTheRoom();
    void serverColumnNamesTheUserOnASharedHost();
    void localDatesOption_data();
    void localDatesOption();
    void localDatesShown();
    void trayRefresh();
    void unseenRowsAreBoldUntilTheListIsShown();
    void failedAccountShowsInTheTrayAndOneStartupBox();
    void refusedGrantAsksToSignInAgain();
    void startupCheckWaitsForTheNetwork_data();
    void startupCheckWaitsForTheNetwork();
    void zeroIntervalSaysCheckingIsOff();
    void mailMenuMnemonicsAreDistinct();
    void trayPhaseSurvivesAPause();
    void checkingBlink();
    void beepAlert();
    void clearingEndsTheAlert();
    void iconActivate();
    void popupItemsGiveTheirCommands();
    void popupQuit();
    void iconMouseOpensThePopup();
    void minimisingHides();
    void closeBoxHides();
    void headerClicksSortAndGiveTheServersOrderBack();
    void findFieldNarrowsTheList();
    void rowMenuOpensTheMailProgram();

private:
    void AddAccount(const QString& user, int messages);
    void Load();
    QAction* Button(const QString& key) const;
    // Reads and writes the settings file directly, to plant values before a load and to see what
    // was really stored. QSettings cannot be copied; returning it works because the object is
    // built in the caller's place. A temporary one writes its changes out when the statement ends.
    QSettings Raw() const { return QSettings(SettingsStore().FilePath(), QSettings::IniFormat); }
    // Gives one column of the rows from top to bottom, as the text of the role asked for.
    QStringList Column(int column, int role = Qt::DisplayRole) const;
    // Icons are compared by cacheKey, which copies of one QIcon share. This relies on LoadIcon
    // giving the same icon again for the same name.
    qint64 IconKey(const char* name) const { return LoadIcon(QLatin1String(name)).cacheKey(); }
    qint64 TrayIcon() const { return m_mail->tryMirobu->Icon().cacheKey(); }

    std::unique_ptr<TempConfig> m_config;
    std::unique_ptr<MailboxServer> m_server;
    std::unique_ptr<SettingsModel> m_settings;
    std::unique_ptr<frmSetting> m_dialog;
    std::unique_ptr<frmMail> m_mail;
    // Raised by the beeper that Load() installs, in place of any sound.
    int m_beeps = 0;
};

void tst_frmMail::initTestCase()
{
    m_config = std::make_unique<TempConfig>();
    MessageDialogs::Instance().SetScripted(true);
}

void tst_frmMail::init()
{
    // Each test starts without stored accounts, widths or window size. The tests of defaults and
    // of missing keys depend on that.
    QFile::remove(SettingsStore().FilePath());
    m_server = std::make_unique<MailboxServer>();
    m_settings = std::make_unique<SettingsModel>();
    m_dialog = std::make_unique<frmSetting>(*m_settings);
    CommitSettings(*m_settings, [&](SettingsValues& values) { values.Interval = 5; });
    m_beeps = 0;
}

void tst_frmMail::cleanup()
{
    // The window goes first because it points to the dialog and the settings, and the dialog
    // refers to the settings. The server outlives the window that connects to it.
    m_mail.reset();
    m_dialog.reset();
    m_settings.reset();
    m_server.reset();
    MessageDialogs::Instance().SetScripted(true);
}

void tst_frmMail::AddAccount(const QString& user, int messages)
{
    // The factory's seed is fixed, so a test can later make the same mailbox again, longer or
    // shorter, and the messages in common count as the same mail.
    m_server->SetUser(user.toLatin1(), "pw", MessageFactory(3).RawMessages(messages));
    CommitAccount(*m_settings, QStringLiteral("127.0.0.1"), user, QStringLiteral("pw"));
}

// Loads the window as the program does, with the test's port and beeper; the first check runs
// when an account exists and checking is not paused.
void tst_frmMail::Load()
{
    m_mail = std::make_unique<frmMail>(m_settings.get(), m_dialog.get());
    // The port, the beeper and the time-out must be set before Form_Load(), since the first check
    // may begin inside it.
    m_mail->SetPort(m_server->Port());
    m_mail->SetBeeper([this] { ++m_beeps; });
    m_mail->SetReplyTimeOut(5000);
    m_mail->Form_Load();
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000); // the pass has ended
}

// Finds a toolbar button by the key kept in its data. The result is null when no button has that
// key.
QAction* tst_frmMail::Button(const QString& key) const
{
    for (QAction* action : m_mail->tlbMirobu->actions())
        if (action->data().toString() == key)
            return action;
    return nullptr;
}

QStringList tst_frmMail::Column(int column, int role) const
{
    QStringList texts;
    // Reads lsvMailRows itself rather than the model() of the view.
    const MailListModel* rows = m_mail->lsvMailRows;
    for (int row = 0; row < rows->rowCount(); ++row)
        texts.append(rows->data(rows->index(row, column), role).toString());
    return texts;
}

void tst_frmMail::toolbarRunsTheCommandOfItsKey_data()
{
    QTest::addColumn<QString>("key");
    QTest::newRow("Check") << "Check";
    QTest::newRow("Clear") << "Clear";
    QTest::newRow("Pause") << "Pause";
    QTest::newRow("Set") << "Set";
    QTest::newRow("List") << "List";
    QTest::newRow("Log") << "Log";
    // A key that no button has must change nothing, so each expectation below takes its resting
    // value.
    QTest::newRow("unknown key") << "Other";
}

// One body serves all keys: every effect is checked in each row, so a command that also does
// something it should not is caught as well.
void tst_frmMail::toolbarRunsTheCommandOfItsKey()
{
    QFETCH(QString, key);
    AddAccount(QStringLiteral("alice"), 2);
    Load();
    QCOMPARE(m_server->ConnectionCount(), 1); // the first check at load
    QCOMPARE(m_mail->MailRowCount(), 2);
    QVERIFY(!m_mail->Cycle().StartupCheck); // its boxes are for the first check only
    // Set by hand so that Clear has something to put back to 0, and so that the other keys can be
    // seen to leave it alone.
    m_mail->Cycle().AlertedCount = 2;
    bool settingsShown = false;
    if (key == QLatin1String("Set"))
        QTimer::singleShot(0, m_dialog.get(), [&] {
            QTRY_VERIFY(m_dialog->isVisible());
            settingsShown = true;
            m_dialog->cmdCancel->click();
        });

    // Button() would return null for the unknown key, so an action is made for it. The window owns
    // it and deletes it.
    QAction* button = key == QLatin1String("Other") ? new QAction(m_mail.get()) : Button(key);
    if (key == QLatin1String("Other"))
        button->setData(key);
    QVERIFY(button);
    m_mail->tlbMirobu_ButtonClick(button);
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000); // the pass has ended

    // The first check made one connection. Only Check adds another; a cancelled settings dialog
    // does not.
    QCOMPARE(m_server->ConnectionCount(), key == QLatin1String("Check") ? 2 : 1);
    QCOMPARE(m_mail->MailRowCount(), key == QLatin1String("Clear") ? 0 : 2);
    QCOMPARE(m_mail->Cycle().AlertedCount, key == QLatin1String("Clear") ? 0 : 2);
    QCOMPARE(m_settings->CheckPause(), key == QLatin1String("Pause"));
    // Both keys swap the panes, and the list is in front after loading, so List brings up the log
    // just as Log does.
    const bool logShown = key == QLatin1String("List") || key == QLatin1String("Log");
    QCOMPARE(!m_mail->txtLog->isHidden(), logShown);
    QCOMPARE(m_mail->lsvMail->isHidden(), logShown);
    QCOMPARE(settingsShown, key == QLatin1String("Set"));
}

// A pause button looks pressed whenever no regular check will come, whatever the reason. It is
// enabled only where releasing it would help: with an account and an interval above 0.
void tst_frmMail::pauseStates_data()
{
    QTest::addColumn<bool>("account");
    QTest::addColumn<int>("interval");
    QTest::addColumn<bool>("paused");
    QTest::addColumn<bool>("pressed");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("no account") << false << 5 << false << true << false;
    QTest::newRow("interval 0") << true << 0 << false << true << false;
    QTest::newRow("paused") << true << 5 << true << true << true;
    QTest::newRow("running") << true << 5 << false << false << true;
}

void tst_frmMail::pauseStates()
{
    QFETCH(bool, account);
    QFETCH(int, interval);
    QFETCH(bool, paused);
    QFETCH(bool, pressed);
    QFETCH(bool, enabled);
    if (account)
        AddAccount(QStringLiteral("alice"), 0);
    // Comes after init() has stored 5, and before Load(), which sets the states from it.
    CommitSettings(*m_settings, [&](SettingsValues& values) { values.Interval = interval; });
    m_settings->SetCheckPause(paused);
    Load();
    QAction* pause = Button(QStringLiteral("Pause"));
    QCOMPARE(pause->isChecked(), pressed);
    QCOMPARE(pause->isEnabled(), enabled);
    // The same command in the window's menu and in the tray's menu must agree with the toolbar
    // button.
    for (QAction* item : {m_mail->mnuM[1], m_mail->mnuP[3]}) {
        QCOMPARE(item->isChecked(), pressed);
        QCOMPARE(item->isEnabled(), enabled);
    }
}

void tst_frmMail::disabledItemsDoNothingButSync()
{
    Load(); // no account: the pause items are disabled
    m_settings->SetCheckPause(false);
    // The handlers are called directly because trigger() on a disabled action does nothing. This
    // way the handlers themselves have to refuse.
    m_mail->mnuM_Click(1);
    m_mail->mnuP_Click(3);
    QVERIFY(!m_settings->CheckPause());
    QVERIFY(!m_mail->timCheck->isActive());
    // Without an account the item stays checked although no pause is stored.
    QVERIFY(m_mail->mnuM[1]->isChecked());
    m_mail->mnuV[0]->setEnabled(false);
    // One row to lose: had the disabled clear command run, the count would be 0.
    m_mail->AppendMailRow(MailRow{});
    m_mail->mnuV_Click(0);
    QCOMPARE(m_mail->MailRowCount(), 1);
}

void tst_frmMail::panesAndTheirButtons()
{
    Load();
    QAction* list = Button(QStringLiteral("List"));
    QAction* log = Button(QStringLiteral("Log"));
    // isHidden() tells a pane's own state. isVisible() would be false for both panes, as the
    // window itself has not been shown.
    QVERIFY(!m_mail->lsvMail->isHidden());
    QVERIFY(m_mail->txtLog->isHidden());
    QVERIFY(list->isChecked() && !log->isChecked());
    list->trigger(); // "List" while the list shows: the log comes
    QVERIFY(m_mail->lsvMail->isHidden() && !m_mail->txtLog->isHidden());
    QVERIFY(!list->isChecked() && log->isChecked());
    QVERIFY(m_mail->mnuV[2]->isChecked());
    log->trigger(); // "Log" while the log shows: the list comes back
    QVERIFY(!m_mail->lsvMail->isHidden() && m_mail->txtLog->isHidden());
    QVERIFY(list->isChecked() && !log->isChecked());
    m_mail->mnuV[2]->trigger(); // the menu item toggles the same way
    QVERIFY(!m_mail->txtLog->isHidden());
    QVERIFY(m_mail->mnuV[2]->isChecked());
    // The panes take the same place, so swapping them moves nothing else.
    QCOMPARE(m_mail->txtLog->geometry(), m_mail->lsvMail->geometry());
}

void tst_frmMail::pauseToggleStoresAndArmsTheTimer()
{
    AddAccount(QStringLiteral("alice"), 1);
    Load();
    // Load() leaves the timer running when there is an account, an interval and no pause.
    QVERIFY(m_mail->timCheck->isActive());
    m_mail->mnuM[1]->trigger();
    QVERIFY(m_settings->CheckPause());
    QVERIFY(!m_mail->timCheck->isActive());
    QVERIFY(Button(QStringLiteral("Pause"))->isChecked());
    QCOMPARE(TrayIcon(), IconKey("MAIL3")); // the tray shows the pause at once
    // The pause was set from the menu and is lifted from the toolbar, so the two have to work on
    // the same state and not each on its own.
    Button(QStringLiteral("Pause"))->trigger();
    QVERIFY(!m_settings->CheckPause());
    QVERIFY(m_mail->timCheck->isActive());
    QVERIFY(!m_mail->mnuM[1]->isChecked());
}

// Started paused, the program has made no first pass: the first tick after the resume makes it,
// not one interval later.
void tst_frmMail::resumingAfterAPausedStartChecksAtTheFirstTick()
{
    AddAccount(QStringLiteral("alice"), 1);
    m_settings->SetCheckPause(true);
    Load();
    // The pause held the first check back, and the server has seen no connection.
    QCOMPARE(m_server->ConnectionCount(), 0);
    m_mail->SetPaused(false);
    QVERIFY(!m_settings->CheckPause());
    QVERIFY(m_mail->timCheck->isActive());
    QVERIFY(!m_mail->mnuP[3]->isChecked());
    m_mail->RunCheck();                                         // the tick of the check timer
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000); // the pass has ended
    QCOMPARE(m_server->ConnectionCount(), 1);
    // With an interval of 5, one tick after a pass is too early for the next, so the connection
    // count stays at 1.
    m_mail->RunCheck();                                         // then the interval counts again
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000); // the pass has ended
    QCOMPARE(m_server->ConnectionCount(), 1);
}

void tst_frmMail::settingsCommandCapturesAndAppliesWidths()
{
    AddAccount(QStringLiteral("alice"), 0);
    Load();
    QHeaderView* header = m_mail->lsvMail->header();
    // Sections count from 0 and ColumnWidths from 1, so section 3 is ColumnWidths[4]. The width is
    // set as if the user had dragged it.
    header->resizeSection(3, Twips::ToPixelsX(3000, m_mail->lsvMail));
    bool timerWasOff = false;
    QTimer::singleShot(0, m_dialog.get(), [&] {
        // Taken while the command is still running, to show that the timer stands still as long as
        // the dialog is open.
        timerWasOff = !m_mail->timCheck->isActive();
        QTRY_VERIFY(m_dialog->isVisible());
        m_dialog->chkItem[2]->setChecked(false); // hide the size column
        m_dialog->cmdOK->click();
    });
    m_mail->mnuM_Click(3);
    QVERIFY(timerWasOff);
    // The command has returned, and the timer it stopped must be running again.
    QVERIFY(m_mail->timCheck->isActive());
    // A twip value goes to whole pixels and back, so it may come out slightly off. At 96 dpi a
    // pixel is 1440 / 96 = 15 twips, which gives the tolerance.
    QVERIFY(qAbs(m_mail->ColumnWidths[4] - 3000) <= 15);
    // A hidden column is a section of width 0, while its real width stays in ColumnWidths for the
    // day it is shown again.
    QCOMPARE(header->sectionSize(1), 0);
    QCOMPARE(m_mail->ColumnWidths[2], frmMail::DefaultColumnWidths[2]); // kept while hidden
}

void tst_frmMail::settingsCommandLeavesAPausedTimerOff()
{
    AddAccount(QStringLiteral("alice"), 0);
    m_settings->SetCheckPause(true);
    Load();
    QVERIFY(!m_mail->timCheck->isActive());
    // OK rather than Cancel, because accepting the settings is where the timer might be started
    // despite the pause.
    QTimer::singleShot(0, m_dialog.get(), [&] {
        QTRY_VERIFY(m_dialog->isVisible());
        m_dialog->cmdOK->click();
    });
    m_mail->mnuM_Click(3);
    QVERIFY(m_settings->CheckPause());
    QVERIFY(!m_mail->timCheck->isActive());
}

void tst_frmMail::columnWidths()
{
    Load();
    // Entry 0 belongs to no column. Section 0 takes 1000 and section 4 takes 5000.
    m_mail->ColumnWidths = {0, 1000, 2000, 3000, 4000, 5000};
    CommitSettings(*m_settings,
                   [&](SettingsValues& values) { values.ItemVisible[1] = false ? 1 : 0; });
    m_mail->ApplyColumnWidths();
    QHeaderView* header = m_mail->lsvMail->header();
    QCOMPARE(header->sectionSize(0), 0);
    QCOMPARE(header->sectionSize(4), Twips::ToPixelsX(5000, m_mail->lsvMail));
    // Width 0 now has two meanings: section 0 is hidden and section 4 was dragged shut. The
    // capture has to keep 1000 for the first and record 0 for the second.
    header->resizeSection(4, 0); // a shown column narrowed to nothing
    m_mail->CaptureColumnWidths();
    QCOMPARE(m_mail->ColumnWidths[1], 1000); // hidden: left alone
    QCOMPARE(m_mail->ColumnWidths[5], 0);
    CommitSettings(*m_settings,
                   [&](SettingsValues& values) { values.ItemVisible[1] = true ? 1 : 0; });
    m_mail->ApplyColumnWidths();
    // The kept width comes back when the column is shown, and the column that was dragged shut
    // stays at 0.
    QCOMPARE(header->sectionSize(0), Twips::ToPixelsX(1000, m_mail->lsvMail));
    QCOMPARE(header->sectionSize(4), 0);
    QVERIFY(header->sectionsClickable()); // a click sorts
}

void tst_frmMail::listShowsRowsInBatches()
{
    AddAccount(QStringLiteral("alice"), 3);
    Load();
    // After a pass the list shows every row at once.
    QCOMPARE(m_mail->lsvMailRows->rowCount(), 3);
    QCOMPARE(m_mail->lsvMailRows->data(m_mail->lsvMailRows->index(2, 0), Qt::DisplayRole),
             QVariant(QStringLiteral("127.0.0.1")));
    // A row added on its own counts at once and reaches the view shortly after.
    QSignalSpy inserted(m_mail->lsvMailRows, &QAbstractItemModel::rowsInserted);
    // The fields stand in column order, so the fourth is the subject.
    m_mail->AppendMailRow(MailRow{QStringLiteral("h"), {}, {}, {}, {}});
    const QString markup = QStringLiteral("<b>至急</b> <a href=\"x\">口座確認</a>");
    m_mail->AppendMailRow(MailRow{QStringLiteral("i"), {}, {}, markup, {}});
    // The count includes rows the model has not been given yet. Only the line after this one waits
    // for them.
    QCOMPARE(m_mail->MailRowCount(), 5);
    QTRY_COMPARE(m_mail->lsvMailRows->rowCount(), 5);
    QCOMPARE(inserted.size(), 1); // both in one batch
    // A subject that looks like markup shows in its tooltip as the text it is.
    const QString tip =
        m_mail->lsvMailRows->data(m_mail->lsvMailRows->index(4, 3), Qt::ToolTipRole).toString();
    QTextDocument shown;
    shown.setHtml(tip);
    // Qt shows a tooltip as rich text when it looks like markup, so the test does the same and
    // compares what the user would read. Both an escaped tooltip and a plain one pass.
    QCOMPARE(Qt::mightBeRichText(tip) ? shown.toPlainText() : tip, markup);
    // Clearing empties the count and the model at once, without the delay that adding has.
    m_mail->mnuV_Click(0);
    QCOMPARE(m_mail->lsvMailRows->rowCount(), 0);
    QCOMPARE(m_mail->MailRowCount(), 0);
}

// With no size stored, the window opens at the size given in twips (900 x 420 at 96 dpi; the
// screen may be smaller), with every column in sight and room for fifteen rows.
void tst_frmMail::defaultSizeShowsFifteenRowsAndEveryColumn()
{
    // Twenty messages, more than the fifteen rows that must fit, so a real row is there to
    // measure.
    AddAccount(QStringLiteral("alice"), 20);
    Load();
    m_mail->ShowList();
    QVERIFY(QTest::qWaitForWindowExposed(m_mail.get()));
    QTreeView* list = m_mail->lsvMail;
    // The window cannot be larger than the screen's free area, so the expected size is cut down
    // the same way.
    const QSize expected = Twips::ToPixels(frmMail::DefaultSize, m_mail.get())
                               .boundedTo(m_mail->screen()->availableGeometry().size());
    QCOMPARE(m_mail->size(), expected);
    // The figure in pixels holds only at 96 dpi; at any other scale the comparison above is the
    // whole test.
    if (m_mail->logicalDpiX() == 96)
        QCOMPARE(Twips::ToPixels(frmMail::DefaultSize, m_mail.get()), QSize(900, 420));

    QHeaderView* header = list->header();
    // The subject gets its final width after the window is laid out, so this waits instead of
    // looking once.
    QTRY_COMPARE(header->length(), list->viewport()->width()); // the subject fills the rest
    QVERIFY(!list->horizontalScrollBar()->isVisible());
    for (int column = 0; column < MailRow::ColumnCount; ++column)
        QVERIFY2(header->sectionSize(column) >=
                     Twips::ToPixelsX(frmMail::DefaultColumnWidths[column + 1], list),
                 qPrintable(QString::number(column)));
    const int rowHeight = list->visualRect(list->model()->index(0, 0)).height();
    QVERIFY(rowHeight > 0);
    // Whole-number division counts full rows: a viewport of 310 pixels with rows of 20 gives 15.
    QVERIFY2(list->viewport()->height() / rowHeight >= 15,
             qPrintable(QStringLiteral("%1 / %2").arg(list->viewport()->height()).arg(rowHeight)));
}

// The subject column gets what the window has beyond the other columns, and never less than its
// own width (stored, or dragged), which is what is stored again.
void tst_frmMail::subjectColumnTakesTheRoom()
{
    {
        // The values must be in the file before the window reads them. The block ends the
        // QSettings object, which writes them out.
        QSettings raw = Raw();
        raw.setValue(QStringLiteral("frmMail/ColumnWidht3"), 1500);
        raw.setValue(QStringLiteral("frmMail/ColumnWidht4"), 3000);
        raw.setValue(QStringLiteral("frmMail/Width"), 9000);
        raw.setValue(QStringLiteral("frmMail/Height"), 4500);
    }
    AddAccount(QStringLiteral("alice"), 3);
    Load();
    m_mail->ShowList();
    QVERIFY(QTest::qWaitForWindowExposed(m_mail.get()));
    QTreeView* list = m_mail->lsvMail;
    QHeaderView* header = list->header();
    const auto px = [list](int twips) { return Twips::ToPixelsX(twips, list); };
    // At 96 dpi, 9000 twips are 600 pixels.
    QCOMPARE(m_mail->width(), Twips::ToPixelsX(9000, m_mail.get()));
    // Stored widths as they were; too narrow a window scrolls rather than squeeze the subject.
    QCOMPARE(header->sectionSize(2), px(1500));
    QCOMPARE(header->sectionSize(3), px(3000));
    QVERIFY(header->length() > list->viewport()->width());

    // The four sections besides the subject, noted so that the test can show that a resize leaves
    // them alone.
    const QList<int> others = {header->sectionSize(0), header->sectionSize(1),
                               header->sectionSize(2), header->sectionSize(4)};
    // Enough extra width to pass the point where all columns fit, after which the subject starts
    // to grow.
    m_mail->resize(m_mail->width() + 400, m_mail->height());
    QTRY_COMPARE(header->length(), list->viewport()->width());
    const int filled = header->sectionSize(3);
    QVERIFY(filled > px(3000));
    m_mail->resize(m_mail->width() + 100, m_mail->height());
    QTRY_COMPARE(header->sectionSize(3), filled + 100); // all the width gained
    QCOMPARE((QList<int>{header->sectionSize(0), header->sectionSize(1), header->sectionSize(2),
                         header->sectionSize(4)}),
             others);
    header->resizeSection(4, header->sectionSize(4) - 30); // the date narrowed by the user
    // The subject had grown by 100 and takes the 30 pixels the date gave up, so 100 + 30 = 130.
    // This happens at once, without a resize of the window.
    QCOMPARE(header->sectionSize(3), filled + 130);
    QCOMPARE(header->length(), list->viewport()->width());

    m_mail->resize(Twips::ToPixelsX(9000, m_mail.get()), m_mail->height());
    QTRY_COMPARE(header->sectionSize(3), px(3000)); // back to its own width, no less

    // Widened again so that the width on screen differs from the subject's own width when the
    // program quits.
    m_mail->resize(m_mail->width() + 400, m_mail->height());
    QTRY_VERIFY(header->sectionSize(3) > px(3000));
    QVERIFY(m_mail->Quit());
    // The stretched width must not be stored: the file keeps 3000, give or take the 15 twips of
    // one pixel at 96 dpi.
    QVERIFY(qAbs(Raw().value(QStringLiteral("frmMail/ColumnWidht4")).toInt() - 3000) <= 15);
}

// Two accounts on one host: the server column tells them apart by the user.
void tst_frmMail::serverColumnNamesTheUserOnASharedHost()
{
    AddAccount(QStringLiteral("alice"), 1);
    AddAccount(QStringLiteral("bob"), 2);
    Load();
    // One row for alice and two for bob, in the order of the accounts.
    QCOMPARE(Column(0), QStringList({"alice@127.0.0.1", "bob@127.0.0.1", "bob@127.0.0.1"}));

    // Removes alice, the first account. The host is no longer shared, so after the next pass the
    // user's name is gone from the rows.
    CommitSettings(*m_settings, [](SettingsValues& values) { values.Accounts.removeFirst(); });
    m_mail->CheckNow();
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000); // the pass has ended
    QCOMPARE(Column(0), QStringList({"127.0.0.1", "127.0.0.1"}));
}

void tst_frmMail::localDatesOption_data()
{
    QTest::addColumn<bool>("account");    // the file has an account when the window loads
    QTest::addColumn<QVariant>("stored"); // LocalDates in the file; none when null
    QTest::addColumn<bool>("local");
    QTest::addColumn<QVariant>("storedAfter");

    // What makes a settings file an existing one here is the account in it. A Boolean that is on
    // is stored as -1.
    QTest::newRow("new settings file") << false << QVariant() << true << QVariant(-1);
    QTest::newRow("existing settings file") << true << QVariant() << false << QVariant();
    QTest::newRow("stored on") << true << QVariant(-1) << true << QVariant(-1);
    // A stored value decides even without an account: off stays off where a new file would have
    // turned it on.
    QTest::newRow("stored off, no account") << false << QVariant(0) << false << QVariant(0);
    // A value that cannot be read as a Boolean counts as no choice, so the existing file gets the
    // option off, and the value itself is left as it was.
    QTest::newRow("not a Boolean, existing file")
        << true << QVariant("x") << false << QVariant("x");
}

// Dates in local time are on for a new settings file and off for an existing one; what is stored
// wins. The choice of a new file is stored at once, so it outlasts the first account.
void tst_frmMail::localDatesOption()
{
    QFETCH(bool, account);
    QFETCH(QVariant, stored);
    QFETCH(bool, local);
    QFETCH(QVariant, storedAfter);

    if (account)
        AddAccount(QStringLiteral("alice"), 0);
    if (!stored.isNull())
        Raw().setValue(QStringLiteral("frmMail/LocalDates"), stored);
    Load();
    QCOMPARE(m_mail->LocalDates(), local);
    QCOMPARE(m_mail->mnuV[4]->isChecked(), local);
    // Compared as text because the file gives values back as strings. A null value becomes an
    // empty string, which is also what a missing key gives.
    QCOMPARE(Raw().value(QStringLiteral("frmMail/LocalDates")).toString(), storedAfter.toString());
}

void tst_frmMail::localDatesShown()
{
    const QString received = QStringLiteral("Sun, 20 Dec 2026 15:04:05 +0900 (JST)");
    m_server->SetUser("alice", "pw",
                      {MessageFactory::Compose(" a@example.jp", " one", " " + received.toLatin1()),
                       MessageFactory::Compose(" b@example.jp", " two", " someday")});
    CommitAccount(*m_settings, QStringLiteral("127.0.0.1"), QStringLiteral("alice"),
                  QStringLiteral("pw"));
    Load(); // an existing file: as received
    // The zone is fixed so that the result does not depend on the machine: 15:04 at +0900 is 06:04
    // in UTC.
    m_mail->lsvMailRows->SetTimeZone(QTimeZone("UTC"));
    QCOMPARE(Column(4), QStringList({received, "someday"}));
    QVERIFY(!m_mail->mnuV[4]->isChecked());

    m_mail->mnuV[4]->trigger();
    QVERIFY(m_mail->mnuV[4]->isChecked());
    // The date that cannot be read stays as it was received instead of turning blank.
    QCOMPARE(Column(4), QStringList({"2026/12/20 (日) 06:04", "someday"}));
    // The tooltip keeps the header as received (as escaped text: it is the sender's).
    const auto tip = [](const QString& text) {
        return QStringLiteral("<p style='white-space:pre'>") + text + QStringLiteral("</p>");
    };
    QCOMPARE(Column(4, Qt::ToolTipRole), QStringList({tip(received), tip("someday")}));
    // The default passed is the opposite of what is expected, here and at the end, so a value that
    // was not stored would fail the test.
    QCOMPARE(m_mail->Store().GetValue(SettingsKeys::LocalDates, false), true);

    m_mail->mnuV[4]->trigger();
    QVERIFY(!m_mail->mnuV[4]->isChecked());
    QCOMPARE(Column(4), QStringList({received, "someday"}));
    QCOMPARE(m_mail->Store().GetValue(SettingsKeys::LocalDates, true), false);
}

void tst_frmMail::trayRefresh()
{
    AddAccount(QStringLiteral("alice"), 0);
    Load();
    QCOMPARE(m_mail->tryMirobu->ToolTipText(), QStringLiteral("メール:0件"));
    // MAIL1 is the icon at rest, without unseen mail and without a pause.
    QCOMPARE(TrayIcon(), IconKey("MAIL1"));
    QCOMPARE(m_mail->timIcon->interval(), 500);
    QVERIFY(!m_mail->timIcon->isActive()); // at rest nothing wakes the program
    // The tick is called by hand, because the timer is not running.
    m_mail->timIcon_Timer();
    QCOMPARE(TrayIcon(), IconKey("MAIL1")); // steady while nothing is listed
    for (int i = 0; i < 3; ++i)
        m_mail->AppendMailRow(MailRow{});
    QList<qint64> seen;
    // Four ticks cover two full blinks, so a change that happens once and stops would show up.
    for (int i = 0; i < 4; ++i) {
        m_mail->timIcon_Timer();
        seen.append(TrayIcon());
    }
    // Mail not seen in the list blinks.
    QCOMPARE(seen, (QList<qint64>{IconKey("MAIL2"), IconKey("MAIL1"), IconKey("MAIL2"),
                                  IconKey("MAIL1")}));
    QVERIFY(m_mail->timIcon->isActive());
    QCOMPARE(m_mail->tryMirobu->ToolTipText(), QStringLiteral("メール:3件"));
    // Set on the settings and not through the window's command, so the icon follows at the next
    // tick.
    m_settings->SetCheckPause(true);
    m_mail->timIcon_Timer();
    // The second tick shows that the paused icon stays and does not alternate with another,
    // although there is mail.
    m_mail->timIcon_Timer();
    QCOMPARE(TrayIcon(), IconKey("MAIL3"));
    // A steady icon needs no ticks, and the timer has stopped itself.
    QVERIFY(!m_mail->timIcon->isActive());
    QCOMPARE(m_mail->tryMirobu->ToolTipText(), QStringLiteral("メール:3件\n定期チェック停止中"));
}

void tst_frmMail::unseenRowsAreBoldUntilTheListIsShown()
{
    AddAccount(QStringLiteral("alice"), 2);
    Load();
    MailListModel* rows = m_mail->lsvMailRows;
    // A row counts as bold when both the role and the font say so, since one could change without
    // the other.
    const auto bold = [rows](int row) {
        return rows->data(rows->index(row, 3), MailListModel::UnseenRole).toBool() &&
               rows->data(rows->index(row, 3), Qt::FontRole).value<QFont>().bold();
    };
    QCOMPARE(rows->rowCount(), 2);
    QVERIFY(bold(0) && bold(1));
    QVERIFY(m_mail->timIcon->isActive()); // unseen mail blinks

    // Once the list is on screen the icon rests, showing the count; the rows stay bold while
    // the user looks.
    m_mail->ShowList();
    QVERIFY(!m_mail->timIcon->isActive());
    // The second argument is the number drawn on the icon. The key differs from that of the plain
    // MAIL2 icon.
    QCOMPARE(TrayIcon(), LoadTrayIcon(QStringLiteral("MAIL2"), 2, false).cacheKey());
    QVERIFY(bold(0));
    // Hiding is the moment at which the rows count as seen.
    m_mail->hide();
    QVERIFY(!bold(0) && !bold(1));

    // The same mail again is not new; new mail is, and the icon blinks again.
    m_mail->CheckNow();
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000);
    QCOMPARE(rows->rowCount(), 2);
    QVERIFY(!bold(0) && !bold(1));
    QVERIFY(!m_mail->timIcon->isActive());
    // The same seed gives the same first two messages, so the third is the one new mail.
    m_server->SetUser("alice", "pw", MessageFactory(3).RawMessages(3));
    m_mail->CheckNow();
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000);
    QCOMPARE(rows->rowCount(), 3);
    QCOMPARE(rows->UnseenCount(), 1);
    // The row seen before stays plain next to the new bold one, so unseen is kept for each row and
    // not for the list as a whole.
    QVERIFY(!bold(0) && bold(2));
    QVERIFY(m_mail->timIcon->isActive());

    // Clearing the list deals with them: listed again, they are not new.
    m_mail->ClearList();
    m_mail->CheckNow();
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000);
    QCOMPARE(rows->UnseenCount(), 0);
}

void tst_frmMail::failedAccountShowsInTheTrayAndOneStartupBox()
{
    AddAccount(QStringLiteral("alice"), 1);
    // bob and carol are stored as accounts but have no mailbox on the server, so their logins are
    // refused while alice's succeeds.
    CommitAccount(*m_settings, QStringLiteral("127.0.0.1"), QStringLiteral("bob"),
                  QStringLiteral("pw")); // unknown to the server
    CommitAccount(*m_settings, QStringLiteral("127.0.0.1"), QStringLiteral("carol"),
                  QStringLiteral("pw"));
    // Drops any box recorded earlier, so that the count below belongs to this load.
    MessageDialogs::Instance().TakeShown();
    Load();
    QList<MessageDialogs::Shown> boxes;
    // The box may come after the pass has ended. TakeShown() hands the boxes over and empties its
    // record, so each attempt must add its catch to the list; otherwise a box taken by a failed
    // attempt would be lost.
    QTRY_VERIFY((boxes.append(MessageDialogs::Instance().TakeShown()), !boxes.isEmpty()));
    // One box, naming each failed account and why.
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].style, int(MessageDialogs::Critical));
    const QString text = boxes[0].text;
    QVERIFY2(
        text.startsWith(QStringLiteral("起動時のチェックで、2 件のアカウントでエラーがありました")),
        qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("bob@127.0.0.1: ログインに失敗しました: -ERR")),
             qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("carol@127.0.0.1: ")));
    // The account that worked must not be named in the box.
    QVERIFY(!text.contains(QStringLiteral("alice@")));
    QCOMPARE(m_mail->LastFailures().size(), 2);
    QVERIFY2(
        m_mail->tryMirobu->ToolTipText().endsWith(QStringLiteral("\n2 件のアカウントでエラー")),
        qPrintable(m_mail->tryMirobu->ToolTipText()));
    // alice's mail makes the icon blink, so either phase may be showing. Both carry the failure
    // mark, the last argument.
    const QSet<qint64> marked{LoadTrayIcon(QStringLiteral("MAIL1"), 0, true).cacheKey(),
                              LoadTrayIcon(QStringLiteral("MAIL2"), 0, true).cacheKey()};
    QVERIFY(marked.contains(TrayIcon()));

    // A later pass that fails shows no box; one where all succeed clears the mark.
    m_mail->CheckNow();
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000);
    QCOMPARE(MessageDialogs::Instance().TakeShown().size(), 0);
    QCOMPARE(m_mail->LastFailures().size(), 2);
    // With an empty mailbox each, the two can log in, and the pass ends without a failure.
    m_server->SetUser("bob", "pw", {});
    m_server->SetUser("carol", "pw", {});
    m_mail->CheckNow();
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000);
    QVERIFY(m_mail->LastFailures().isEmpty());
    QVERIFY(!m_mail->tryMirobu->ToolTipText().contains(QStringLiteral("エラー")));
}

// An account whose grant the provider refuses fails with a request to sign in again: in the
// start-up box and in the tray's tooltip. The check never opens the browser for it.
void tst_frmMail::refusedGrantAsksToSignInAgain()
{
    OAuthServer provider;
    QVERIFY(provider.Start());
    // Replaces the browser with the test's own program. Had the check opened it, the provider
    // would have seen a redirect address, which is looked at near the end.
    qputenv("BROWSER", MIROBU_TEST_BROWSER);
    m_server->SetUser("alice", "pw", {});
    CommitSettings(*m_settings, [&](SettingsValues& values) {
        SettingsValues::Account account =
            MakeAccount(QStringLiteral("127.0.0.1"), QStringLiteral("alice"), QString(), true, 110);
        // The account signs in by OAuth against the local provider, so it is given no password.
        account.Auth = SettingsValues::SignIn::OAuth;
        account.OAuthProvider = QStringLiteral("custom");
        account.OAuthClientId = provider.ClientId;
        account.OAuthAuthorize = provider.AuthorizeUrl().toString();
        account.OAuthToken = provider.TokenUrl().toString();
        values.Accounts.append(account);
    });
    // A refresh token the provider has revoked since.
    m_settings->Store().SetValue(QStringLiteral("OAuthRefresh1"),
                                 PasswordScrambler::ScramblePassword(QStringLiteral("revoked")));
    OAuthRefreshStore refreshTokens(m_settings->Store(), m_settings->Secrets(), false);
    OAuthTokens tokens(&refreshTokens);
    MessageDialogs::Instance().TakeShown();
    // Load() is not used because the token source has to be given to the cycle before Form_Load()
    // starts the check.
    m_mail = std::make_unique<frmMail>(m_settings.get(), m_dialog.get());
    m_mail->SetPort(m_server->Port());
    m_mail->SetReplyTimeOut(5000);
    m_mail->Cycle().SetAccessTokens(&tokens);
    m_mail->Form_Load();
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000);
    QList<MessageDialogs::Shown> boxes;
    // As the box can arrive late and TakeShown() empties its record, every attempt is added to the
    // list.
    QTRY_VERIFY((boxes.append(MessageDialogs::Instance().TakeShown()), !boxes.isEmpty()));
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].text.contains(QStringLiteral("alice@127.0.0.1: サインインし直してください")),
             qPrintable(boxes[0].text));
    const QString tip = m_mail->tryMirobu->ToolTipText();
    QVERIFY2(tip.contains(QStringLiteral("1 件のアカウントはサインインし直してください")),
             qPrintable(tip));
    QVERIFY(m_mail->LogText().contains(QStringLiteral("invalid_grant")));
    // Exactly one refresh was tried: the refusal is taken as final and not repeated.
    QCOMPARE(provider.Grants(), QStringList{QStringLiteral("refresh_token")});
    QVERIFY(provider.LastRedirectUri().isEmpty()); // no browser came to the provider
    // The token source is a local variable and ends with this function, while the window would
    // live on until cleanup() and still point to it.
    m_mail.reset();                                // before the token source goes
}

void tst_frmMail::startupCheckWaitsForTheNetwork_data()
{
    QTest::addColumn<bool>("loopback"); // the account's server is named by a loopback address
    QTest::addColumn<bool>("comesUp");
    // The check must come in all three rows. They differ in what lets it start: the network, the
    // end of the wait, or a server that needs neither.
    QTest::newRow("the network comes up") << false << true;
    QTest::newRow("the wait runs out") << false << false;
    QTest::newRow("a server on this machine needs no network") << true << false;
}

void tst_frmMail::startupCheckWaitsForTheNetwork()
{
    QFETCH(bool, loopback);
    QFETCH(bool, comesUp);
    // A server by name that is still this machine: the host's own name, where it resolves to
    // 127.0.0.1 (no test reaches anything but loopback).
    const QString host = loopback ? QStringLiteral("127.0.0.1") : QHostInfo::localHostName();
    if (!loopback && !QHostInfo::fromName(host).addresses().contains(QHostAddress::LocalHost))
        QSKIP("the host name does not resolve to 127.0.0.1 here");
    m_server->SetUser("alice", "pw", MessageFactory(3).RawMessages(1));
    CommitAccount(*m_settings, host, QStringLiteral("alice"), QStringLiteral("pw"));
    // Load() would not do: it waits for Checking to be false, which already holds while the check
    // is still waiting for the network.
    m_mail = std::make_unique<frmMail>(m_settings.get(), m_dialog.get());
    m_mail->SetPort(m_server->Port());
    m_mail->SetReplyTimeOut(5000);
    // Starts out disconnected, so the real state of the machine's network has no say.
    auto* network = new NetworkReady(NetworkReady::Reachability::Disconnected);
    // 60000 ms is longer than the 20000 the test waits for the pass, so in that row only the
    // network's arrival can start it. With 50 ms the wait runs out and the check is made anyway.
    network->SetWait(comesUp ? 60000 : 50);
    m_mail->SetNetwork(network);
    // Set up before Form_Load(), so that it cannot miss a pass that starts there.
    QSignalSpy passes(&m_mail->Cycle(), &CheckCycle::PassEnded);
    m_mail->Form_Load();
    if (loopback) {
        // The check is already under way when Form_Load() returns.
        QVERIFY(m_mail->Cycle().Checking);
        QVERIFY(!network->IsWaiting());
        QVERIFY(passes.wait(20000));
        QCOMPARE(m_mail->MailRowCount(), 1);
        return;
    }
    QVERIFY(!m_mail->Cycle().Checking);
    QVERIFY(network->IsWaiting());
    QVERIFY(m_mail->tryMirobu->ToolTipText().contains(
        QStringLiteral("ネットワークの接続を待っています")));
    if (comesUp)
        network->ReachabilityChanged(NetworkReady::Reachability::Online);
    // Serves both remaining rows, whether the check was let go by the network or by the end of the
    // wait.
    QVERIFY(passes.wait(20000));
    QCOMPARE(m_mail->MailRowCount(), 1);
    QVERIFY(!network->IsWaiting());
    QVERIFY(!m_mail->tryMirobu->ToolTipText().contains(QStringLiteral("ネットワーク")));
}

void tst_frmMail::zeroIntervalSaysCheckingIsOff()
{
    AddAccount(QStringLiteral("alice"), 0);
    CommitSettings(*m_settings, [&](SettingsValues& values) { values.Interval = 0; });
    // Both reasons for not checking hold at once. The text must name the interval, because lifting
    // the pause would not bring the checks back.
    m_settings->SetCheckPause(true);
    Load();
    QCOMPARE(m_mail->tryMirobu->ToolTipText(),
             QStringLiteral("メール:0件\n定期チェック停止中 (インターバル 0 分)"));
    for (QAction* pause : {m_mail->mnuM[1], m_mail->mnuP[3]}) {
        QCOMPARE(pause->text(), QStringLiteral("停止 (インターバル 0 分)"));
        QVERIFY(pause->isChecked());
        QVERIFY(!pause->isEnabled()); // only the settings can resume it
    }
    CommitSettings(*m_settings, [&](SettingsValues& values) { values.Interval = 5; });
    // The states are worked out again from the settings. The stored pause still stands, so the
    // item keeps its plain text for a pause, without the note on the interval.
    m_mail->SyncCommandStates();
    QCOMPARE(m_mail->mnuM[1]->text(), QStringLiteral("停止"));
}

void tst_frmMail::mailMenuMnemonicsAreDistinct()
{
    Load();
    QMap<QChar, QString> seen;
    for (const QAction* item : m_mail->mnuMail->actions()) {
        const QString text = item->text();
        // The character after the ampersand is the key. Items without one, or with an ampersand at
        // the very end, have no key and are passed over.
        const qsizetype at = text.indexOf(u'&');
        if (at < 0 || at + 1 >= text.size())
            continue;
        // Menu keys ignore case, so C and c would clash and are compared as one.
        const QChar key = text[at + 1].toUpper();
        QVERIFY2(!seen.contains(key), qPrintable(seen.value(key) + QStringLiteral(" / ") + text));
        seen.insert(key, text);
    }
    // Without this count a menu that had lost its keys would pass, since the loop would find no
    // clash.
    QCOMPARE(seen.size(), 3);
}

void tst_frmMail::trayPhaseSurvivesAPause()
{
    Load();
    m_mail->AppendMailRow(MailRow{});
    m_mail->timIcon_Timer(); // MAIL2, phase "*"
    m_settings->SetCheckPause(true);
    // A tick under the pause shows the paused icon but must leave the phase in Tag() alone.
    m_mail->timIcon_Timer();
    QCOMPARE(m_mail->tryMirobu->Tag(), QStringLiteral("*"));
    m_settings->SetCheckPause(false);
    m_mail->timIcon_Timer();
    // The phase was at MAIL2 before the pause, so the next step is MAIL1. Had the pause reset it,
    // MAIL2 would come again.
    QCOMPARE(TrayIcon(), IconKey("MAIL1")); // the blink goes on from its phase
}

void tst_frmMail::checkingBlink()
{
    AddAccount(QStringLiteral("alice"), 2);
    m_settings->SetCheckPause(true); // a check now while paused still blinks
    Load();
    // Replies take 40 ms and the icon ticks every 10 ms, so several ticks fall within the pass and
    // both phases are seen.
    m_server->SetReplyDelay(40);
    m_mail->timIcon->setInterval(10);
    QSet<qint64> seen;
    connect(m_mail->timIcon, &QTimer::timeout, this, [&] {
        // Icons shown before or after the pass are left out, since the paused icon is right at
        // those times.
        if (m_mail->Cycle().Checking)
            seen.insert(TrayIcon());
    });
    m_mail->mnuM_Click(0);
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000); // the pass has ended
    QVERIFY(seen.contains(IconKey("MAIL4")));
    QVERIFY(seen.contains(IconKey("MAIL5")));
    // During a check the blink takes precedence over the pause.
    QVERIFY(!seen.contains(IconKey("MAIL3")));
    m_mail->timIcon_Timer();
    QCOMPARE(TrayIcon(), IconKey("MAIL3")); // paused again after the pass
    // The check made by hand must not start the regular timer of a paused program.
    QVERIFY(!m_mail->timCheck->isActive());
}

void tst_frmMail::beepAlert()
{
    AddAccount(QStringLiteral("alice"), 3);
    CommitSettings(*m_settings, [&](SettingsValues& values) { values.Beep = true ? 1 : 0; });
    // The pause keeps Load() from checking, so the beep interval can be shortened before the first
    // alert.
    m_settings->SetCheckPause(true);
    Load();
    m_mail->timBeep->setInterval(5);
    m_mail->mnuM_Click(0);
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000); // the pass has ended
    QCOMPARE(m_mail->Cycle().AlertedCount, 3);
    // One beep for each of the three messages.
    QTRY_COMPARE(m_beeps, 3);
    QTRY_VERIFY(!m_mail->timBeep->isActive());
    QCOMPARE(m_mail->BeepCount, 0);
    m_mail->mnuM_Click(0);                                      // the same count again: no beep
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000); // the pass has ended
    // Six ticks of 5 ms, enough for a new alert to be heard if there were one.
    QTest::qWait(30);
    QCOMPARE(m_beeps, 3);
    // Now two messages: the count differs from the 3 last told, so the alert sounds again although
    // there is less mail. 3 + 2 = 5 beeps in all.
    m_server->SetUser("alice", "pw", MessageFactory(3).RawMessages(2));
    m_mail->mnuM_Click(0);
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000); // the pass has ended
    QTRY_COMPARE(m_beeps, 5);
}

void tst_frmMail::clearingEndsTheAlert()
{
    Load();
    m_mail->timBeep->setInterval(5);
    for (int i = 0; i < 5; ++i)
        m_mail->AppendMailRow(MailRow{});
    // The first call beeps and starts the timer for the rest. The event loop does not run before
    // the list is cleared, so no further tick comes in between.
    m_mail->timBeep_Timer();
    QCOMPARE(m_beeps, 1);
    QVERIFY(m_mail->timBeep->isActive());
    m_mail->mnuV_Click(0); // clear
    QTRY_VERIFY(!m_mail->timBeep->isActive());
    // Of the five beeps due, two are heard. The timer finds the list empty only at its next tick,
    // and stops there.
    QCOMPARE(m_beeps, 2); // one more beep, then the alert ends
    QCOMPARE(m_mail->BeepCount, 0);
}

void tst_frmMail::iconActivate()
{
    AddAccount(QStringLiteral("alice"), 1);
    Load();
    QCOMPARE(m_server->ConnectionCount(), 1);
    // Action chooses what activating the icon does: 1 checks for mail, 0 shows the list.
    CommitSettings(*m_settings, [&](SettingsValues& values) { values.Action = 1; });
    Q_EMIT m_mail->tryMirobu->IconActivate();                   // check now
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000); // the pass has ended
    QCOMPARE(m_server->ConnectionCount(), 2);
    QVERIFY(m_mail->isHidden());
    CommitSettings(*m_settings, [&](SettingsValues& values) { values.Action = 0; });
    Q_EMIT m_mail->tryMirobu->IconActivate(); // show the list
    QVERIFY(m_mail->isVisible());
    // Showing the list makes no connection to the server.
    QCOMPARE(m_server->ConnectionCount(), 2);
    QCOMPARE(m_mail->Store().GetValue(QStringLiteral("Shown"), false), true);
    // Shown again while shown: the file is not written for a flag that did not change.
    QStringList stored;
    // Notes the calls that would change the file, Set and Delete, and ignores reads.
    m_mail->Store().SetTracer([&](const QString& call) {
        if (call.startsWith(QLatin1String("Set")) || call.startsWith(QLatin1String("Delete")))
            stored.append(call);
    });
    Q_EMIT m_mail->tryMirobu->IconActivate();
    m_mail->ShowList();
    // The tracer refers to a local list, while the window and its store live on until cleanup(),
    // so it is taken off here.
    m_mail->Store().SetTracer({});
    QVERIFY(m_mail->isVisible());
    QCOMPARE(stored, QStringList());
}

// The tray's menu: each item gives the command of its name.
void tst_frmMail::popupItemsGiveTheirCommands()
{
    AddAccount(QStringLiteral("alice"), 2);
    Load();
    QCOMPARE(m_server->ConnectionCount(), 1);
    m_mail->Cycle().AlertedCount = 2;

    m_mail->mnuP[0]->trigger();                                 // チェック
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000); // the pass has ended
    QCOMPARE(m_server->ConnectionCount(), 2);
    QCOMPARE(m_mail->MailRowCount(), 2);
    // A check asked for from the tray does not bring the window up.
    QVERIFY(m_mail->isHidden());

    m_mail->mnuP[1]->trigger(); // リスト表示
    QVERIFY(m_mail->isVisible());
    QCOMPARE(m_mail->Store().GetValue(QStringLiteral("Shown"), false), true);
    QCOMPARE(m_server->ConnectionCount(), 2);

    m_mail->mnuP[3]->trigger(); // 停止
    QVERIFY(m_settings->CheckPause());
    QVERIFY(!m_mail->timCheck->isActive());
    // All three pause controls change together, whichever of them was used.
    QVERIFY(m_mail->mnuP[3]->isChecked());
    QVERIFY(m_mail->mnuM[1]->isChecked());
    QVERIFY(Button(QStringLiteral("Pause"))->isChecked());
    m_mail->mnuP[3]->trigger();
    QVERIFY(!m_settings->CheckPause());
    QVERIFY(m_mail->timCheck->isActive());
    QVERIFY(!m_mail->mnuP[3]->isChecked());

    bool settingsShown = false;
    // Queued first, because the trigger further down does not return until the dialog is closed.
    QTimer::singleShot(0, m_dialog.get(), [&] {
        QTRY_VERIFY(m_dialog->isVisible());
        settingsShown = true;
        m_dialog->cmdCancel->click();
    });
    m_mail->mnuP[4]->trigger(); // 設定
    QVERIFY(settingsShown);
    // Cancelling must also start the timer again after the dialog has stopped it.
    QVERIFY(m_mail->timCheck->isActive());

    m_mail->mnuP[6]->trigger(); // バージョン情報
    const QList<MessageDialogs::Shown> boxes = MessageDialogs::Instance().TakeShown();
    QCOMPARE(boxes.size(), 1);
    QVERIFY(boxes[0].about);
    QVERIFY(!boxes[0].owner); // from the tray, over no window
    QVERIFY(!m_mail->IsUnloaded());
}

void tst_frmMail::popupQuit()
{
    Load();
    QSignalSpy unloaded(m_mail.get(), &frmMail::Unloaded);
    m_mail->mnuP[8]->trigger(); // Mirobuの終了
    QVERIFY(m_mail->IsUnloaded());
    // Quitting from the tray unloads the window once, and the signal must not come twice.
    QCOMPARE(unloaded.size(), 1);
    QVERIFY(!m_mail->tryMirobu->IsShown());
}

void tst_frmMail::iconMouseOpensThePopup()
{
    Load();
    // A button other than the right one must leave the menu closed.
    Q_EMIT m_mail->tryMirobu->IconMouse(1);
    QVERIFY(!m_mail->mnuPopup->isVisible());
    Q_EMIT m_mail->tryMirobu->IconMouse(SystemTray::RightButton);
    QTRY_VERIFY(m_mail->mnuPopup->isVisible());
    m_mail->mnuPopup->hide();
}

void tst_frmMail::minimisingHides()
{
    Load();
    m_mail->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_mail.get()));
    m_mail->setWindowState(Qt::WindowMinimized);
    QTRY_VERIFY(m_mail->isHidden());
    // The minimised state is taken off along with the window, so that showing it again gives a
    // normal window and not a minimised one.
    QVERIFY(!(m_mail->windowState() & Qt::WindowMinimized));
    m_mail->show();
    QVERIFY(!m_mail->isMinimized());
}

void tst_frmMail::closeBoxHides()
{
    Load();
    m_mail->mnuP_Click(1);
    QVERIFY(m_mail->isVisible());
    // A changed column width, to show further down that closing does not store it, and a moved
    // window, so that there is a new place to store.
    m_mail->lsvMail->header()->resizeSection(0, 200);
    m_mail->move(m_mail->pos() + QPoint(7, 5));
    const int writes = m_mail->Store().WriteCount();
    m_mail->close(); // the close box
    QVERIFY(m_mail->isHidden());
    // Place, size and shown state go out in a single write, not in one each.
    QCOMPARE(m_mail->Store().WriteCount(), writes + 1); // place, size and shown state at once
    QVERIFY(!m_mail->IsUnloaded());
    // The default is true, so false can only come from the file.
    QCOMPARE(m_mail->Store().GetValue(QStringLiteral("Shown"), true), false);
    QSettings raw(m_mail->Store().FilePath(), QSettings::IniFormat);
    // The file started empty of widths, so the key would be there only if closing had written it.
    QVERIFY(!raw.contains(QStringLiteral("frmMail/ColumnWidht1"))); // no width is written
}

// Rows as a pass adds them, for tests of how the list shows them.
static MailRow ListedRow(const char* sender, const char* subject, const char* size)
{
    MailRow row;
    // Size is text here, as in any row. A sort by size therefore has to compare the numbers the
    // texts stand for.
    row.Server = QStringLiteral("pop.example.jp");
    row.Sender = QString::fromUtf8(sender);
    row.Subject = QString::fromUtf8(subject);
    row.Size = QString::fromLatin1(size);
    return row;
}

void tst_frmMail::headerClicksSortAndGiveTheServersOrderBack()
{
    Load();
    m_mail->ShowList();
    QVERIFY(QTest::qWaitForWindowExposed(m_mail.get()));
    for (const char* size : {"20", "3000", "100"})
        m_mail->AppendMailRow(ListedRow("x", size, size));
    QTreeView* list = m_mail->lsvMail;
    QTRY_COMPARE(list->model()->rowCount(), 3);
    const auto subjects = [list] {
        QStringList texts;
        for (int row = 0; row < list->model()->rowCount(); ++row)
            texts.append(list->model()->index(row, 3).data().toString());
        return texts;
    };
    QHeaderView* header = list->header();
    const auto click = [header](int column) {
        // A few pixels inside the section's left edge, measured in the viewport so that it holds
        // when the header is scrolled.
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(column) + 4, 4));
    };
    list->setCurrentIndex(list->model()->index(1, 0)); // "3000"

    click(1); // a size: the largest first
    // By number 3000, 100, 20. As texts, 20 would come before 100.
    QCOMPARE(subjects(), (QStringList{"3000", "100", "20"}));
    QCOMPARE(header->sortIndicatorSection(), 1);
    // The row the user was on stays the current one wherever it went.
    QCOMPARE(list->currentIndex().siblingAtColumn(3).data().toString(), QStringLiteral("3000"));
    click(1);
    QCOMPARE(subjects(), (QStringList{"20", "100", "3000"}));
    click(1); // the third click: as the server listed them
    QCOMPARE(subjects(), (QStringList{"20", "3000", "100"}));
    // -1 means that no column carries the sort mark.
    QCOMPARE(header->sortIndicatorSection(), -1);
    const int widths = header->length();
    click(3);
    // As texts 100 comes before 20, because the first characters decide.
    QCOMPARE(subjects(), (QStringList{"100", "20", "3000"})); // texts, first to last
    QCOMPARE(header->length(), widths);                       // sorting moves no column's width
}

void tst_frmMail::findFieldNarrowsTheList()
{
    Load();
    m_mail->ShowList();
    // The window has to be active, not merely on screen, or the field could not get the focus
    // checked below.
    QVERIFY(QTest::qWaitForWindowActive(m_mail.get()));
    m_mail->AppendMailRow(ListedRow("佐藤花子", "会議の件", "1"));
    m_mail->AppendMailRow(ListedRow("Shop", "セールのお知らせ", "1"));
    m_mail->AppendMailRow(ListedRow("shop-news", "再送: 会議資料", "1"));
    QTreeView* list = m_mail->lsvMail;
    QTRY_COMPARE(list->model()->rowCount(), 3);
    const QRect whole = list->geometry();

    QTest::keyClick(m_mail.get(), Qt::Key_F, Qt::ControlModifier);
    QLineEdit* find = m_mail->txtFind;
    QVERIFY(find->isVisible());
    QTRY_VERIFY(find->hasFocus());
    // bottom() of a QRect is its last pixel row, so the list begins one below it.
    QCOMPARE(list->geometry().top(), find->geometry().bottom() + 1); // the field is above
    QCOMPARE(list->geometry().bottom(), whole.bottom());
    find->insert(QStringLiteral("会議")); // as an input method gives it
    // The word is in the subjects of the first and third rows.
    QCOMPARE(list->model()->rowCount(), 2);
    find->clear();
    // Finds Shop and shop-news in the sender column, so case does not matter and the search is not
    // limited to subjects.
    QTest::keyClicks(find, QStringLiteral("SHOP"));
    QCOMPARE(list->model()->rowCount(), 2);
    QCOMPARE(m_mail->MailRowCount(), 3); // the tray and the caption count every row

    // Escape closes the field and also empties it; a filter left behind would hide rows with
    // nothing on screen to explain it.
    QTest::keyClick(find, Qt::Key_Escape);
    QVERIFY(find->isHidden());
    QVERIFY(find->text().isEmpty());
    QCOMPARE(list->model()->rowCount(), 3);
    QCOMPARE(list->geometry(), whole);

    // The log gives way to the list the field finds in, and closes the field when it comes.
    m_mail->ToggleLog();
    // The find command is given while the log is in front.
    m_mail->mnuV[6]->trigger();
    QVERIFY(!list->isHidden() && find->isVisible());
    find->insert(QStringLiteral("セール"));
    QCOMPARE(list->model()->rowCount(), 1);
    m_mail->ToggleLog();
    QVERIFY(find->isHidden());
    m_mail->ToggleLog();
    // The filter went with the field, so all three rows are back.
    QCOMPARE(list->model()->rowCount(), 3);
}

// The row's menu starts the mail program of the row's account; one that cannot start is told.
void tst_frmMail::rowMenuOpensTheMailProgram()
{
    QTemporaryDir dir;
    const QString recorder = dir.filePath(QStringLiteral("record.sh"));
    {
        QFile script(recorder);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The arguments go to a temporary name that is then renamed, so the .out file is complete
        // as soon as it exists.
        script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.new\" && mv \"$0.new\" \"$0.out\"\n");
        script.close();
        QVERIFY(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));
    }
    AddAccount(QStringLiteral("alice"), 2);
    AddAccount(QStringLiteral("bob"), 1);
    CommitSettings(*m_settings, [&](SettingsValues& values) {
        // The general command cannot start, so if it were used for bob's row no file would appear.
        values.OpenCommand = QStringLiteral("/nonexistent/mail");
        values.Accounts[1].OpenCommand = u'"' + recorder + QStringLiteral("\" --bob");
    });
    Load();
    m_mail->ShowList();
    QVERIFY(QTest::qWaitForWindowExposed(m_mail.get()));
    QTreeView* list = m_mail->lsvMail;
    QTRY_COMPARE(list->model()->rowCount(), 3);
    // Asks for the menu at the middle of the given row, as a right click there would, runs its
    // first item and closes the menu for the next use.
    const auto menuOn = [&](int row) {
        Q_EMIT list->customContextMenuRequested(
            list->visualRect(list->model()->index(row, 0)).center());
        QTRY_VERIFY(m_mail->mnuRow->isVisible());
        m_mail->mnuR[0]->trigger();
        m_mail->mnuRow->hide();
    };
    // Rows 0 and 1 are alice's two messages, so row 2 is the one of the second account.
    menuOn(2); // bob's
    QFile started(recorder + QStringLiteral(".out"));
    QTRY_VERIFY(started.exists());
    QVERIFY(started.open(QIODevice::ReadOnly));
    QCOMPARE(started.readAll(), QByteArray("--bob\n"));

    MessageDialogs::Instance().TakeShown();
    menuOn(0); // alice's: the general command, which is not there
    // ShownBoxes() looks without taking, so the repeated tries and the comparison after them all
    // see the same box.
    QTRY_COMPARE(MessageDialogs::Instance().ShownBoxes().size(), 1);
    QCOMPARE(MessageDialogs::Instance().ShownBoxes().first().text,
             QStringLiteral("メールソフトを起動できません: /nonexistent/mail"));
}

QTEST_MAIN(tst_frmMail)
#include "tst_frmmail.moc"
