#include "ui/frmMail.h"

#include "mail/CheckCycle.h"
#include "platform/SettingsStore.h"
#include "platform/SystemTray.h"
#include "platform/MessageDialogs.h"
#include "platform/ProgramInfo.h"
#include "platform/Twips.h"
#include "resources/IconResources.h"
#include "settings/SettingsKeys.h"
#include "settings/SettingsModel.h"
#include "ui/MailCellDelegate.h"
#include "ui/MailListModel.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>

#include <cmath>

namespace {

QTimer* MakeTimer(QObject* owner, const char* name, int interval)
{
    auto* timer = new QTimer(owner);
    timer->setObjectName(QLatin1String(name));
    timer->setInterval(interval);
    return timer;
}

// The log pane shows the log's text with its CR LF line ends as lines.
QString ForDisplay(const QString& text)
{
    QString shown = text;
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    shown.remove(u'\r');
    shown.replace(QChar(0), QChar(0xFFFD));
    return shown;
}

} // namespace

frmMail::frmMail(SettingsModel* settings, frmSetting* dialog, QWidget* parent)
    : QMainWindow(parent), m_settings(settings), m_dialog(dialog),
      m_beep([] { QApplication::beep(); })
{
    // The store keeps the window's values in the section named after it.
    setObjectName(SettingsKeys::MailSection);
    setWindowTitle(QStringLiteral("Mirobu"));
    setWindowIcon(LoadIcon(QStringLiteral("MAIL2")));
    // A sizeable frame without minimise and maximise buttons.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    move(Twips::ToPixelsX(5220, this), Twips::ToPixelsY(3855, this));
    resize(Twips::ToPixels(QSize(6030, 3360), this));

    m_client = new QWidget(this);
    m_client->setObjectName(QStringLiteral("client"));
    setCentralWidget(m_client);
    m_client->installEventFilter(this);

    BuildToolbar();

    lsvMail = new QTreeView(m_client);
    lsvMail->setObjectName(QStringLiteral("lsvMail"));
    lsvMailRows = new MailListModel(lsvMail);
    lsvMail->setModel(lsvMailRows);
    lsvMail->setRootIsDecorated(false);
    lsvMail->setUniformRowHeights(true);
    lsvMail->setAllColumnsShowFocus(true);
    lsvMail->setSelectionBehavior(QAbstractItemView::SelectRows);
    lsvMail->setTextElideMode(Qt::ElideRight);
    lsvMail->setItemDelegate(new MailCellDelegate(lsvMail));
    lsvMail->header()->setStretchLastSection(false);
    lsvMail->header()->setSectionsMovable(false);
    lsvMail->header()->setMinimumSectionSize(0); // a column can be narrowed to nothing
    for (int column = 0; column < MailRow::ColumnCount; ++column)
        lsvMail->header()->resizeSection(column, Twips::ToPixelsX(1440, lsvMail));

    txtLog = new QPlainTextEdit(m_client);
    txtLog->setObjectName(QStringLiteral("txtLog"));
    txtLog->setReadOnly(true);
    txtLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    txtLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtLog->setFrameShape(QFrame::NoFrame);
    txtLog->setBackgroundRole(QPalette::Button);
    QPalette logPalette = txtLog->palette();
    logPalette.setColor(QPalette::Base, logPalette.color(QPalette::Button));
    txtLog->setPalette(logPalette);
    txtLog->hide();

    BuildMenus();

    timCheck = MakeTimer(this, "timCheck", 60000);
    timIcon = MakeTimer(this, "timIcon", 500);
    timBeep = MakeTimer(this, "timBeep", 500);
    tryMirobu = new SystemTray(this);
    tryMirobu->setObjectName(QStringLiteral("tryMirobu"));
    tryMirobu->SetToolTipText(QStringLiteral("メール到着をチェックしています"));
    tryMirobu->SetIcon(LoadIcon(QStringLiteral("MAIL1")));

    m_cycle = new CheckCycle(this, m_settings, timCheck, timBeep, this);
    m_cycle->Options().idle = true; // IMAP servers that can tell of new mail at once do

    connect(timCheck, &QTimer::timeout, this, &frmMail::RunCheck);
    connect(timIcon, &QTimer::timeout, this, &frmMail::timIcon_Timer);
    connect(timBeep, &QTimer::timeout, this, &frmMail::timBeep_Timer);
    connect(tryMirobu, &SystemTray::IconActivate, this, &frmMail::tryMirobu_IconActivate);
    connect(tryMirobu, &SystemTray::IconMouse, this, &frmMail::tryMirobu_IconMouse);
    connect(m_cycle, &CheckCycle::CheckEnded, this, [this] {
        lsvMailRows->Publish(); // the list shows every row as soon as the pass is over
        if (!m_unloaded && !m_unloadPending)
            SyncCommandStates();
        if (m_unloadPending)
            QTimer::singleShot(0, this, &frmMail::FinishUnload);
    });
    ConnectDesktop();
    tryMirobu->Show();
}

frmMail::~frmMail() = default;

SettingsStore& frmMail::Store()
{
    if (!m_store)
        m_store = std::make_unique<SettingsStore>();
    return *m_store;
}

void frmMail::SetPort(quint16 port) { m_cycle->SetPort(port); }

void frmMail::SetReplyTimeOut(int ms) { m_cycle->SetReplyTimeOut(ms); }

void frmMail::RunCheck() { m_cycle->RunCheck(); }

void frmMail::Resize()
{
    // Each step stands on its own: a failing one is skipped.
    const int top = Twips::ToPixelsY(60, this);
    tlbMirobu->setGeometry(0, top, m_client->width(), tlbMirobu->sizeHint().height());
    const double toolbarTwips =
        Twips::FromPixelsY(tlbMirobu->height(), this) + Twips::FromPixelsY(tlbMirobu->y(), this);
    const int listTop = Twips::ToPixelsY(double(std::lround(toolbarTwips + 70)), this);
    const QRect pane(0, listTop, m_client->width(), qMax(0, m_client->height() - listTop));
    lsvMail->setGeometry(pane);
    txtLog->setGeometry(pane);
    if (isMinimized()) {
        // Minimising sends the window to the tray; shown again, it comes back in its normal state.
        hide();
        setWindowState(windowState() & ~Qt::WindowMinimized);
    }
}

bool frmMail::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_client && event->type() == QEvent::Resize)
        Resize();
    return QMainWindow::eventFilter(watched, event);
}

void frmMail::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        Resize();
}

void frmMail::closeEvent(QCloseEvent* event)
{
    // The close box only hides the window; quitting goes through Unload.
    if (m_unloaded || !QueryUnload(UnloadReason::UserClose))
        event->accept();
    else
        event->ignore();
}

void frmMail::BringToFront()
{
    show();
    raise();
    activateWindow();
}

void frmMail::ClearMailRows() { lsvMailRows->Clear(); }

void frmMail::AppendMailRow(const MailRow& row) { lsvMailRows->Append(row); }

int frmMail::MailRowCount() const { return lsvMailRows->Count(); }

void frmMail::SetLogText(const QString& text)
{
    m_logText = text;
    txtLog->setPlainText(ForDisplay(text));
}

void frmMail::AppendLog(const QString& text)
{
    m_logText += text;
    QTextCursor end(txtLog->document());
    end.movePosition(QTextCursor::End);
    end.insertText(ForDisplay(text));
}

void frmMail::SetCaption(const QString& caption) { setWindowTitle(caption); }

void frmMail::ReportFailure(const QString& text, bool startupCheck)
{
    // Only the first check of a run tells its failures in boxes; later ones are in the log.
    if (!startupCheck || m_unloaded || m_unloadPending)
        return;
    m_failureBoxes.append(text);
    // Shown from the event loop, not from within the pass that reports them.
    QTimer::singleShot(0, this, &frmMail::ShowReportedFailures);
}

void frmMail::ShowReportedFailures()
{
    // One box at a time: the next comes when the user has closed the one before.
    if (m_showingFailures)
        return;
    m_showingFailures = true;
    while (!m_failureBoxes.isEmpty() && !m_unloaded && !m_unloadPending)
        MessageDialogs::Instance().ShowMessage(this, m_failureBoxes.takeFirst(),
                                               MessageDialogs::Critical,
                                               ProgramInfo::ProgramName());
    m_failureBoxes.clear();
    m_showingFailures = false;
}

int frmMail::ColumnWidthPixels(int column) const
{
    return lsvMail->header()->sectionSize(column - 1);
}
