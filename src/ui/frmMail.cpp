#include "ui/frmMail.h"

#include "mail/CheckCycle.h"
#include "platform/MailClient.h"
#include "platform/MessageDialogs.h"
#include "platform/NetworkReady.h"
#include "platform/ProgramInfo.h"
#include "platform/SettingsStore.h"
#include "platform/SystemTray.h"
#include "platform/Twips.h"
#include "resources/IconResources.h"
#include "settings/SettingsKeys.h"
#include "settings/SettingsModel.h"
#include "ui/ColumnFill.h"
#include "ui/MailCellDelegate.h"
#include "ui/MailListModel.h"
#include "ui/MailListOrder.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>

#include <cmath>
#include <utility>

namespace {

constexpr int SubjectColumn = 3; // from 0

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

SystemTray* frmMail::ShowTray()
{
    auto* tray = new SystemTray();
    tray->setObjectName(QStringLiteral("tryMirobu"));
    tray->SetToolTipText(QStringLiteral("メール到着をチェックしています"));
    tray->SetIcon(LoadIcon(QStringLiteral("MAIL1")));
    tray->Show();
    return tray;
}

frmMail::frmMail(SettingsModel* settings, frmSetting* dialog, SystemTray* tray, QWidget* parent)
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
    // Where no place and size are stored: the design place, moved in as far as the screen needs.
    QRect frame(QPoint(Twips::ToPixelsX(5220, this), Twips::ToPixelsY(3855, this)),
                Twips::ToPixels(DefaultSize, this));
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        frame.setSize(frame.size().boundedTo(area.size()));
        frame.moveLeft(qMin(frame.left(), area.right() + 1 - frame.width()));
        frame.moveTop(qMin(frame.top(), area.bottom() + 1 - frame.height()));
    }
    move(frame.topLeft());
    resize(frame.size());

    m_client = new QWidget(this);
    m_client->setObjectName(QStringLiteral("client"));
    setCentralWidget(m_client);
    m_client->installEventFilter(this);

    BuildToolbar();

    lsvMail = new QTreeView(m_client);
    lsvMail->setObjectName(QStringLiteral("lsvMail"));
    lsvMailRows = new MailListModel(lsvMail);
    lsvMailOrder = new MailListOrder(lsvMailRows, lsvMail);
    lsvMail->setModel(lsvMailOrder);
    lsvMail->setRootIsDecorated(false);
    lsvMail->setUniformRowHeights(true);
    lsvMail->setAllColumnsShowFocus(true);
    lsvMail->setSelectionBehavior(QAbstractItemView::SelectRows);
    lsvMail->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lsvMail->installEventFilter(this);
    lsvMail->setTextElideMode(Qt::ElideRight);
    lsvMail->setItemDelegate(new MailCellDelegate(lsvMail));
    lsvMail->header()->setStretchLastSection(false);
    lsvMail->header()->setSectionsMovable(false);
    lsvMail->header()->setMinimumSectionSize(0); // a column can be narrowed to nothing
    for (int column = 0; column < MailRow::ColumnCount; ++column)
        lsvMail->header()->resizeSection(
            column, Twips::ToPixelsX(DefaultColumnWidths[column + 1], lsvMail));
    m_subjectFill = new ColumnFill(lsvMail, SubjectColumn);
    lsvMail->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(lsvMail, &QWidget::customContextMenuRequested, this, &frmMail::ShowRowMenu);
    m_mailClient = new MailClient(this);
    connect(m_mailClient, &MailClient::Failed, this, [this](const QString& why) {
        // Told from the event loop, after whatever asked for the program.
        QTimer::singleShot(0, this, [this, why] {
            if (!m_unloaded && !m_unloadPending)
                MessageDialogs::Instance().ShowMessage(this, why, MessageDialogs::Warning,
                                                       ProgramInfo::ProgramName());
        });
    });
    // A click on a header sorts by its column, a second the other way, and a third gives the
    // servers' order back, which is also the order the list starts in.
    lsvMail->header()->setSortIndicatorClearable(true);
    lsvMail->header()->setSortIndicator(-1, Qt::AscendingOrder);
    lsvMail->setSortingEnabled(true);

    txtFind = new QLineEdit(m_client);
    txtFind->setObjectName(QStringLiteral("txtFind"));
    txtFind->setPlaceholderText(QStringLiteral("差出人・タイトルで絞り込み"));
    txtFind->setClearButtonEnabled(true);
    txtFind->hide();
    txtFind->installEventFilter(this);
    connect(txtFind, &QLineEdit::textChanged, lsvMailOrder, &MailListOrder::SetFilterText);
    connect(txtFind, &QLineEdit::returnPressed, lsvMail, [this] { lsvMail->setFocus(); });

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
    tryMirobu = tray ? tray : ShowTray();
    tryMirobu->setParent(this);

    m_cycle = new CheckCycle(this, m_settings, timCheck, timBeep, this);
    m_network = new NetworkReady(this);
    // The charset a server has accepted a login in is tried first next time.
    connect(m_cycle, &CheckCycle::LoginCharsetAccepted, m_settings,
            &SettingsModel::RememberLoginCharset);
    m_cycle->Options().idle = true; // IMAP servers that can tell of new mail at once do

    connect(timCheck, &QTimer::timeout, this, &frmMail::RunCheck);
    connect(timIcon, &QTimer::timeout, this, &frmMail::timIcon_Timer);
    connect(timBeep, &QTimer::timeout, this, &frmMail::timBeep_Timer);
    connect(tryMirobu, &SystemTray::IconActivate, this, &frmMail::tryMirobu_IconActivate);
    connect(tryMirobu, &SystemTray::IconMouse, this, &frmMail::tryMirobu_IconMouse);
    connect(m_cycle, &CheckCycle::PassBegan, this, [this] {
        m_passFailures.clear();
        m_passSignIns = 0;
        timIcon_Timer(); // the blink of a pass begins now, not at the next tick
    });
    connect(m_cycle, &CheckCycle::PassEnded, this, &frmMail::PassEnded);
    connect(m_cycle, &CheckCycle::CheckEnded, this, &frmMail::CheckEnded);
    connect(m_network, &NetworkReady::WaitingChanged, this, &frmMail::timIcon_Timer);
    ConnectDesktop();
}

frmMail::~frmMail() = default;

SettingsStore& frmMail::Store()
{
    if (!m_store)
        m_store = std::make_unique<SettingsStore>();
    return *m_store;
}

void frmMail::SetNetwork(NetworkReady* network)
{
    delete m_network;
    m_network = network;
    m_network->setParent(this);
    connect(m_network, &NetworkReady::WaitingChanged, this, &frmMail::timIcon_Timer);
}

void frmMail::PassEnded()
{
    m_lastFailures = m_passFailures;
    m_lastSignIns = m_passSignIns;
    if (std::exchange(m_startupPass, false) && !m_lastFailures.isEmpty())
        // Shown from the event loop, once the pass is over.
        QTimer::singleShot(0, this,
                           [this, failures = m_lastFailures] { ShowStartupFailures(failures); });
}

void frmMail::CheckEnded()
{
    m_startupPass = false;
    lsvMailRows->EndPass();
    lsvMailRows->Publish(); // the list shows every row as soon as the pass is over
    if (m_unloadPending) {
        QTimer::singleShot(0, this, &frmMail::FinishUnload);
        return;
    }
    if (m_unloaded)
        return;
    if (m_quitWhenPassEnds) {
        QTimer::singleShot(0, this, [this] { Unload(UnloadReason::Quit); });
        return;
    }
    SyncCommandStates();
    // New rows that came in while the user looks at the list are seen as they come.
    if (isActiveWindow())
        ListOnScreen();
    timIcon_Timer();
}

void frmMail::ListOnScreen()
{
    if (!isVisible() || lsvMail->isHidden())
        return;
    lsvMailRows->MarkShown();
    timIcon_Timer();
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
    txtLog->setGeometry(pane);
    if (txtFind->isHidden()) {
        lsvMail->setGeometry(pane);
    } else {
        const int findHeight = qMin(txtFind->sizeHint().height(), pane.height());
        txtFind->setGeometry(pane.left(), pane.top(), pane.width(), findHeight);
        lsvMail->setGeometry(pane.adjusted(0, findHeight, 0, 0));
    }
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
    if (watched == lsvMail && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier &&
            ListKeyPressed(key->key()))
            return true;
    }
    if (watched == txtFind && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        CloseFind();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void frmMail::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        Resize();
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        ListOnScreen();
}

void frmMail::hideEvent(QHideEvent* event)
{
    // The rows the user has seen lose their mark once the window is put away.
    lsvMailRows->EndShowing();
    QMainWindow::hideEvent(event);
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

void frmMail::ClearMailRows() { lsvMailRows->BeginPass(); }

void frmMail::AppendMailRow(const MailRow& row)
{
    if (m_rowServer.isEmpty() || m_rowServer == row.Server) {
        lsvMailRows->Append(row);
        return;
    }
    MailRow shown = row;
    shown.Server = m_rowServer;
    lsvMailRows->Append(shown);
}

void frmMail::AppendMailRows(const QList<MailRow>& rows)
{
    if (m_rowServer.isEmpty())
        lsvMailRows->Append(rows);
    else
        MailCheckWindow::AppendMailRows(rows);
}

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

void frmMail::EndAccount(const SettingsValues::Account& account, const SessionOutcome& outcome)
{
    if (outcome.Ok() || outcome.kind == SessionOutcome::Kind::Stopped)
        return;
    if (outcome.kind == SessionOutcome::Kind::SignInNeeded)
        ++m_passSignIns;
    m_passFailures.append(account.User + u'@' + account.Address() + QStringLiteral(": ") +
                          outcome.text);
}

void frmMail::ShowStartupFailures(const QStringList& failures)
{
    // Only the first check of a run tells its failures in a box, all of them in one; later
    // ones are in the log and the tray.
    if (m_unloaded || m_unloadPending)
        return;
    constexpr int Listed = 10; // a box taller than the screen helps nobody
    QString text = QStringLiteral("起動時のチェックで、%1 件のアカウントでエラーがありました")
                       .arg(failures.size());
    for (int i = 0; i < failures.size() && i < Listed; ++i)
        text += QStringLiteral("\r\n\r\n") + failures[i];
    if (failures.size() > Listed)
        text += QStringLiteral("\r\n\r\nほか %1 件 (ログに詳しく書かれています)")
                    .arg(failures.size() - Listed);
    MessageDialogs::Instance().ShowMessage(this, text, MessageDialogs::Critical,
                                           ProgramInfo::ProgramName());
}

int frmMail::ColumnWidthPixels(int column) const
{
    // The subject's width beyond its own is the window's, not the user's choice.
    if (column - 1 == SubjectColumn)
        return m_subjectFill->OwnWidth();
    return lsvMail->header()->sectionSize(column - 1);
}
