#include "settings/frmSetting.h"

#include "mail/ProviderTable.h"
#include "platform/ConnectionSecurity.h"
#include "platform/Keyring.h"
#include "platform/MessageDialogs.h"
#include "platform/ProgramInfo.h"
#include "platform/SettingsStore.h"
#include "platform/Twips.h"
#include "settings/OAuthRefreshStore.h"
#include "settings/SettingsModel.h"
#include "settings/frmServer.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStyleFactory>
#include <QTreeWidget>
#include <qdrawutil.h>

#include <cmath>

namespace {

// The frames' controls start 225 twips below the frame's top: room for a caption that sits in
// the frame's line, the line broken behind it. Styles that draw the caption above the line
// (Fusion among them) would run the line through the first row of controls, so the frames draw
// their line through the caption's middle, whatever the style.
class FrameCaptionStyle : public QProxyStyle
{
public:
    FrameCaptionStyle() : QProxyStyle(QStyleFactory::create(QApplication::style()->name())) {}

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl part,
                         const QWidget* widget) const override
    {
        QRect rect = QProxyStyle::subControlRect(control, option, part, widget);
        if (control == CC_GroupBox && part == SC_GroupBoxLabel)
            rect.moveLeft(option->rect.left() + Twips::ToPixelsX(90, widget));
        return rect;
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget) const override
    {
        const auto* frame = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
        if (control != CC_GroupBox || !frame || !(frame->subControls & SC_GroupBoxFrame)) {
            QProxyStyle::drawComplexControl(control, option, painter, widget);
            return;
        }
        const QRect caption = subControlRect(control, option, SC_GroupBoxLabel, widget);
        const QSize text = frame->fontMetrics.size(Qt::TextShowMnemonic, frame->text);
        painter->save();
        if (!frame->text.isEmpty())
            painter->setClipRegion(QRegion(frame->rect)
                                       .subtracted(QRect(caption.left() - 2, caption.top(),
                                                         text.width() + 4, caption.height())));
        qDrawShadeRect(painter, frame->rect.adjusted(0, caption.center().y(), 0, 0), frame->palette,
                       true, 1, 0);
        painter->restore();
        QStyleOptionGroupBox rest = *frame;
        rest.subControls &= ~SC_GroupBoxFrame;
        QProxyStyle::drawComplexControl(control, &rest, painter, widget);
    }
};

// Widens a check box or option whose text the font makes wider than its place, as far as the
// next control to its right, or its frame's edge, allows.
void FitText(QAbstractButton* button)
{
    const int wanted = button->sizeHint().width();
    if (wanted <= button->width())
        return;
    const QWidget* parent = button->parentWidget();
    const int margin = Twips::ToPixelsX(75, button);
    int right = parent->width() - margin;
    const QRect place = button->geometry();
    for (const QWidget* sibling : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        const QRect other = sibling->geometry();
        if (sibling != button && other.left() >= place.right() && other.top() <= place.bottom() &&
            other.bottom() >= place.top())
            right = qMin(right, other.left() - margin);
    }
    button->resize(qBound(button->width(), right - place.left(), wanted), place.height());
}

} // namespace

using Twips::Place;

frmSetting::frmSetting(SettingsModel& model, QWidget* parent) : QDialog(parent), m_model(model)
{
    m_refreshStore =
        std::make_unique<OAuthRefreshStore>(model.Store(), model.Secrets(), model.KeyringWanted());
    // The store keeps the dialog's values in the section named after it.
    setObjectName(SettingsValues::Section());
    setWindowTitle(QStringLiteral("Mirobu設定"));
    // A fixed dialog frame without minimise and maximise buttons; as a tool window it stays out
    // of the taskbar.
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    BuildControls();
    Form_Load();
    // The pause command of the main window sets the pause flag, which the box shows at once.
    connect(&m_model, &SettingsModel::CheckPauseChanged, this,
            [this](bool pause) { chkPause->setChecked(pause); });
    // While a commit asks the keyring (it may show its unlock prompt) the dialog takes no input.
    connect(&m_model, &SettingsModel::KeyringBusy, this, [this](bool busy) { setEnabled(!busy); });
    // A login charset a check learns while the dialog is open joins the dialog's copy.
    connect(&m_model, &SettingsModel::LoginCharsetRemembered, this, &frmSetting::FillLoginCharset);
    // Values the model has taken meanwhile show the next time the dialog opens; while it is
    // open, the user's edits stay.
    connect(&m_model, &SettingsModel::Changed, this, [this] {
        if (!isVisible())
            LoadSettings();
    });
}

frmSetting::~frmSetting() = default;

void frmSetting::BuildControls()
{
    // Taller by the row of the desktop options below the beep box, and by the line that says
    // where passwords are kept.
    setFixedSize(
        Twips::ToPixels(QSize(5325, 5295 + DesktopOptionsHeight + PasswordPlaceHeight), this));

    // Created in Tab order, so that a frame's access key reaches its first control.
    Frame1 =
        Place(new QGroupBox(QStringLiteral("サーバー(&S)"), this), "Frame1", 75, 75, 5115, 2115);
    lsvServer = Place(new QTreeWidget(Frame1), "lsvServer", 150, 225, 4815, 1440);
    lsvServer->setColumnCount(2);
    lsvServer->setHeaderLabels({QStringLiteral("サーバー"), QStringLiteral("ユーザー")});
    lsvServer->setRootIsDecorated(false);
    lsvServer->setUniformRowHeights(true);
    lsvServer->setSelectionMode(QAbstractItemView::SingleSelection);
    lsvServer->setAllColumnsShowFocus(true);
    lsvServer->header()->setSectionsMovable(false);
    lsvServer->header()->setStretchLastSection(false);
    lsvServer->viewport()->installEventFilter(this);
    cmdAdd =
        Place(new QPushButton(QStringLiteral("追加(&A)"), Frame1), "cmdAdd", 975, 1725, 1300, 315);
    cmdEdit = Place(new QPushButton(QStringLiteral("編集(&E)"), Frame1), "cmdEdit", 2325, 1725,
                    1300, 315);
    cmdDelete = Place(new QPushButton(QStringLiteral("削除(&D)"), Frame1), "cmdDelete", 3675, 1725,
                      1300, 315);

    Frame2 = Place(new QGroupBox(QStringLiteral("インターバル(&I)"), this), "Frame2", 75, 2250,
                   5115, 1140);
    sldInterval = Place(new QSlider(Qt::Horizontal, Frame2), "sldInterval", 150, 225, 4740, 390);
    sldInterval->setRange(0, 60);
    sldInterval->setSingleStep(1);
    sldInterval->setPageStep(5);
    sldInterval->setTickPosition(QSlider::TicksBelow);
    sldInterval->setTickInterval(5);
    chkPause = Place(new QCheckBox(QStringLiteral("チェック停止"), Frame2), "chkPause", 225, 750,
                     1300, 315);
    lblInterval = Place(new QLabel(Frame2), "lblInterval", 3975, 750, 840, 315);
    lblInterval->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lblIntervalNote = Place(new QLabel(Frame2), "lblIntervalNote", 1800, 750, 2100, 315);
    lblIntervalNote->setTextFormat(Qt::PlainText);

    fraList =
        Place(new QGroupBox(QStringLiteral("表示項目(&V)"), this), "fraList", 75, 3450, 2940, 1215);
    const struct
    {
        const char* text;
        int left, top;
    } items[5] = {{"サーバー", 300, 225},
                  {"バイト", 300, 525},
                  {"差出人", 300, 825},
                  {"タイトル", 1575, 225},
                  {"日付", 1575, 525}};
    for (int i = 1; i <= 5; ++i) {
        chkItem[i] = new QCheckBox(QString::fromUtf8(items[i - 1].text), fraList);
        chkItem[i]->setObjectName(QStringLiteral("chkItem%1").arg(i));
        chkItem[i]->setGeometry(
            Twips::ToPixels(items[i - 1].left, items[i - 1].top, 1300, 315, chkItem[i]));
    }

    cmdOK = Place(new QPushButton(QStringLiteral("OK"), this), "cmdOK", 2550, 4800, 1300, 315);
    cmdOK->setDefault(true);
    cmdCancel = Place(new QPushButton(QStringLiteral("キャンセル"), this), "cmdCancel", 3900, 4800,
                      1300, 315);

    fraAction = Place(new QGroupBox(QStringLiteral("デフォルト動作"), this), "fraAction", 3150,
                      3450, 2040, 1215);
    optAction[0] = Place(new QRadioButton(QStringLiteral("一覧表示"), fraAction), "optAction0", 225,
                         225, 1300, 315);
    optAction[1] = Place(new QRadioButton(QStringLiteral("メールチェック"), fraAction),
                         "optAction1", 225, 525, 1455, 315);
    chkBeep = Place(new QCheckBox(QStringLiteral("ビープでお知らせ"), this), "chkBeep", 75, 4800,
                    1740, 240);
    BuildDesktopOptions();
    lblPasswordPlace = Place(new QLabel(this), "lblPasswordPlace", 75, 5385, 5115, 240);
    lblPasswordPlace->setTextFormat(Qt::PlainText);

    auto* captions = new FrameCaptionStyle;
    captions->setParent(this);
    for (QGroupBox* frame : {Frame1, Frame2, fraList, fraAction})
        frame->setStyle(captions);
    for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{
             chkPause, chkItem[1], chkItem[2], chkItem[3], chkItem[4], chkItem[5], optAction[0],
             optAction[1], chkBeep, chkNotify, chkAutostart})
        FitText(button);

    // A frame's access key leads to its first control; QGroupBox would go back to whichever of
    // its controls last had the focus.
    for (QGroupBox* frame : {Frame1, Frame2, fraList})
        frame->installEventFilter(this);
    // Tab stops at the selected one of the two options, as in any group of option buttons. Qt
    // stops at the option that last had the focus, which after a load may be the other one.
    const auto tabStopAtSelectedOption = [this] {
        QRadioButton* selected = optAction[1]->isChecked() ? optAction[1] : optAction[0];
        for (QRadioButton* option : optAction)
            option->setFocusPolicy(option == selected ? Qt::StrongFocus : Qt::ClickFocus);
    };
    for (QRadioButton* option : optAction)
        connect(option, &QRadioButton::toggled, this, tabStopAtSelectedOption);

    const QList<QWidget*> tabOrder = {lsvServer,   cmdAdd,       cmdEdit,      cmdDelete,
                                      sldInterval, chkPause,     chkItem[1],   chkItem[2],
                                      chkItem[3],  chkItem[4],   chkItem[5],   cmdOK,
                                      cmdCancel,   optAction[0], optAction[1], chkBeep};
    for (qsizetype i = 1; i < tabOrder.size(); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
    setTabOrder(chkBeep, chkNotify);
    setTabOrder(chkNotify, chkAutostart);

    connect(cmdAdd, &QPushButton::clicked, this, &frmSetting::cmdAdd_Click);
    connect(cmdEdit, &QPushButton::clicked, this, &frmSetting::cmdEdit_Click);
    connect(cmdDelete, &QPushButton::clicked, this, &frmSetting::cmdDelete_Click);
    connect(cmdOK, &QPushButton::clicked, this, &frmSetting::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmSetting::cmdCancel_Click);
    connect(sldInterval, &QSlider::valueChanged, this, &frmSetting::RefreshIntervalLabel);
    for (int i = 1; i <= 5; ++i)
        connect(chkItem[i], &QCheckBox::toggled, this, &frmSetting::chkItem_Click);
    connect(lsvServer, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem*, int column) {
        if (m_listUpdates == 0 && column == 0)
            lsvServer_ItemCheck();
    });
    // Moving through the list with the keyboard selects rows too, and Edit and Delete should
    // follow that as they follow the mouse.
    connect(lsvServer, &QTreeWidget::itemSelectionChanged, this, &frmSetting::UpdateListButtons);
}

void frmSetting::Form_Load()
{
    m_placeStore = std::make_unique<SettingsStore>();
    SettingsStore& store = *m_placeStore;
    store.AttachForm(this);
    store.SetAppName(ProgramInfo::ProgramName());
    store.SetFirstFlag(true);
    store.SetSecondFlag(false);

    const int listWidth = int(std::lround(Twips::FromPixelsX(lsvServer->width(), lsvServer)));
    const int columnWidth = listWidth / 2 - 30;
    for (int column = 0; column < 2; ++column)
        lsvServer->setColumnWidth(column, Twips::ToPixelsX(columnWidth, lsvServer));

    LoadSettings();
    RefreshIntervalLabel();
    UpdateListButtons();
}

void frmSetting::ShowModal()
{
    // The dialog opens on the values the model has now; LoadSettings also looks at the autostart
    // entry again.
    LoadSettings();
    exec();
}

void frmSetting::RefreshIntervalLabel()
{
    lblInterval->setText(QString::number(sldInterval->value()) + QStringLiteral("分"));
    RefreshIntervalNote();
}

void frmSetting::RefreshIntervalNote()
{
    // A provider that refuses checks closer together than its minimum has its accounts checked
    // at that minimum; the others keep the interval. With 0 nothing is checked by the clock.
    const int interval = sldInterval->value();
    int longest = 0;
    QStringList held;
    for (int i = 1; i <= lsvServer->topLevelItemCount(); ++i) {
        const SettingsValues::Account account = AccountOf(Row(i));
        const int minimum = ProviderMinimumInterval(account.Server);
        if (interval == 0 || minimum <= interval)
            continue;
        longest = qMax(longest, minimum);
        // One arg() for all three: a name holding "%1" must stay as written.
        held.append(QStringLiteral("%1 (%2) は %3 分ごと")
                        .arg(account.Server, account.User, QString::number(minimum))
                        .toHtmlEscaped());
    }
    lblIntervalNote->setVisible(!held.isEmpty());
    lblIntervalNote->setText(held.isEmpty()     ? QString()
                             : held.size() == 1 ? QStringLiteral("※ 1件は%1分ごと").arg(longest)
                                                : QStringLiteral("※ 一部は%1分ごと").arg(longest));
    // Built as rich text with every name escaped, so that no name reads as markup.
    lblIntervalNote->setToolTip(
        held.isEmpty() ? QString()
                       : QStringLiteral("<p>プロバイダーがこれより短い間隔のチェックを受け付けない"
                                        "ため、次のアカウントは間隔を延ばしてチェックします:<br>") +
                             held.join(QStringLiteral("<br>")) + QStringLiteral("</p>"));
}

void frmSetting::chkItem_Click()
{
    // The sender column cannot be hidden.
    chkItem[3]->setChecked(true);
}

void frmSetting::lsvServer_ItemCheck()
{
    for (int i = 1; i <= lsvServer->topLevelItemCount(); ++i)
        if (Row(i)->checkState(0) != Qt::Unchecked)
            return;
    // Clearing the last enabled account pauses checking.
    chkPause->setChecked(true);
}

void frmSetting::UpdateListButtons()
{
    RefreshIntervalNote(); // the accounts may have changed
    const bool selected = SelectedRow() != nullptr;
    cmdEdit->setEnabled(selected);
    cmdDelete->setEnabled(selected);
}

void frmSetting::FocusAccountList() { lsvServer->setFocus(Qt::OtherFocusReason); }

QTreeWidgetItem* frmSetting::SelectedRow() const
{
    const QList<QTreeWidgetItem*> selected = lsvServer->selectedItems();
    return selected.isEmpty() ? nullptr : selected.first();
}

void frmSetting::cmdAdd_Click()
{
    frmServer account(this);
    account.SetServer(QString());
    account.SetUser(QString());
    account.SetPassword(QString());
    // A new account is protected from the first byte.
    account.SetSecurity(qint16(ConnectionSecurity::Mode::SslTls));
    account.SetPort(ConnectionSecurity::TlsPort);
    account.SetCertPin(QString());
    account.SetRefreshStore(m_refreshStore.get());
    if (account.ShowEx(this)) {
        SettingsValues::Account added;
        added.Server = account.Server();
        added.User = account.User();
        added.Password = account.Password();
        added.Port = account.Port();
        added.Security = account.Security();
        added.CertPin = account.CertPin();
        added.Protocol = account.Protocol();
        added.Folder = account.Folder();
        account.TakeSignIn(added);
        SetPendingSignIn(AppendAccount(added), account.PendingSignIn());
    }
    UpdateListButtons();
    FocusAccountList();
}

void frmSetting::cmdEdit_Click()
{
    QTreeWidgetItem* row = SelectedRow();
    // The button is disabled without a selected row; a click that still gets here does nothing.
    if (!row)
        return;
    // An account that signs in without a password does not ask the keyring for one.
    const bool withPassword = AccountOf(row).Auth == SettingsValues::SignIn::Password;
    if (row->data(0, PasswordUnreadRole).toBool() && withPassword) {
        // The password is in the keyring: read it now. When the keyring does not give it, the
        // user is told why the password box starts empty, and types the password again.
        const QString key = AccountKey(lsvServer->indexOfTopLevelItem(row) + 1);
        QString password;
        const QString refusal = m_model.ReadPasswordNow(AccountOf(row), &password);
        if (refusal.isEmpty())
            FillPassword(key, password);
        else
            MessageDialogs::Instance().ShowMessage(this, refusal, MessageDialogs::Warning,
                                                   ProgramInfo::ProgramName());
    }
    SettingsValues::Account edited = AccountOf(row);
    frmServer account(this);
    account.SetServer(edited.Server);
    account.SetUser(edited.User);
    account.SetPassword(edited.Password);
    account.SetPort(edited.Port);
    account.SetSecurity(edited.Security);
    account.SetCertPin(edited.CertPin);
    account.SetProtocol(edited.Protocol);
    account.SetFolder(edited.Folder);
    account.SetSignIn(edited);
    account.SetRefreshStore(m_refreshStore.get());
    account.SetPendingSignIn(row->data(0, SignInRole).toString());
    if (account.ShowEx(this)) {
        // Another host or user is another mailbox, whose server has shown nothing yet.
        if (account.Server() != edited.Server || account.User() != edited.User)
            edited.LoginCharset = SettingsValues::Charset::Utf8;
        edited.Server = account.Server();
        edited.User = account.User();
        edited.Password = account.Password();
        edited.Port = account.Port();
        edited.Security = account.Security();
        edited.CertPin = account.CertPin();
        edited.Protocol = account.Protocol();
        edited.Folder = account.Folder();
        account.TakeSignIn(edited);
        // A password left unread stays where it is, unless one was typed meanwhile.
        edited.PasswordUnread = edited.PasswordUnread && !withPassword &&
                                edited.Auth != SettingsValues::SignIn::Password &&
                                edited.Password.isEmpty();
        SetAccount(row, edited);
        SetPendingSignIn(row, account.PendingSignIn());
    }
    UpdateListButtons();
    FocusAccountList();
}

void frmSetting::cmdDelete_Click()
{
    QTreeWidgetItem* row = SelectedRow();
    if (!row)
        return;
    delete row;
    UpdateListButtons();
    FocusAccountList();
}

void frmSetting::cmdOK_Click()
{
    MessageDialogs& boxes = MessageDialogs::Instance();
    const QString title = ProgramInfo::ProgramName();
    if (lsvServer->topLevelItemCount() == 0) {
        if (boxes.ShowMessage(this,
                              QStringLiteral("サーバーが設定されていません\r\n"
                                             "メールのチェックは行われません"),
                              MessageDialogs::InformationOkCancel, title) == MessageDialogs::Cancel)
            return;
        chkPause->setChecked(true);
    }
    if (sldInterval->value() == 0 && !chkPause->isChecked()) {
        if (boxes.ShowMessage(this,
                              QStringLiteral("インターバルが0分に設定されています\r\n"
                                             "チェック停止にして、定期的なチェックは行いません"),
                              MessageDialogs::InformationOkCancel, title) == MessageDialogs::Cancel)
            return;
        chkPause->setChecked(true);
    }
    SaveSettings();
}

void frmSetting::cmdCancel_Click() { LoadSettings(); }

void frmSetting::reject()
{
    // Escape presses Cancel.
    cmdCancel_Click();
}

void frmSetting::closeEvent(QCloseEvent* event)
{
    if (event->spontaneous() && m_model.Committing()) {
        event->ignore(); // the save under way finishes first
        return;
    }
    if (event->spontaneous()) {
        // The user closed the window: the edits go and the stored values come back.
        FocusAccountList();
        LoadSettings();
    }
    event->accept();
}

void frmSetting::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    RefreshPasswordPlace();
}

void frmSetting::RefreshPasswordPlace()
{
    const QString prefix = QStringLiteral("パスワードの保管先: ");
    const QString inFile = prefix + QStringLiteral("設定ファイル");
    if (!m_model.KeyringWanted()) {
        lblPasswordPlace->setText(inFile + QStringLiteral("(キーリング不使用)"));
        return;
    }
    // Asking for a key that no account uses tells whether a keyring answers, without making a
    // locked one prompt. The window does not wait for the answer.
    lblPasswordPlace->setText(prefix + QStringLiteral("確認中…"));
    m_model.Secrets().ReadLater(
        QStringLiteral("mirobu-probe"), [label = QPointer<QLabel>(lblPasswordPlace), prefix,
                                         inFile](const Keyring::Answer& answer) {
            if (!label)
                return;
            const bool answers = answer.status == Keyring::Status::Ok ||
                                 answer.status == Keyring::Status::NotFound ||
                                 answer.status == Keyring::Status::Refused;
            label->setText(answers ? prefix + QStringLiteral("デスクトップのキーリング")
                                   : inFile + QStringLiteral("(キーリングなし)"));
        });
}

bool frmSetting::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == lsvServer->viewport() && event->type() == QEvent::MouseButtonRelease)
        UpdateListButtons();
    if (event->type() == QEvent::Shortcut) {
        QWidget* first = watched == Frame1    ? static_cast<QWidget*>(lsvServer)
                         : watched == Frame2  ? static_cast<QWidget*>(sldInterval)
                         : watched == fraList ? static_cast<QWidget*>(chkItem[1])
                                              : nullptr;
        if (first) {
            first->setFocus(Qt::ShortcutFocusReason);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
