// The main window's toolbar and menus, with the tables of their buttons and items.
#include "ui/frmMail.h"

#include "resources/IconResources.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>

namespace {

// An entry of the menu tables below, written as a brace list whose omitted tail takes the
// defaults: {"-"} gives just a caption, {"停止", true} adds the check mark, and a shortcut needs the
// middle value spelled out, as in {"設定(&S)", false, ...}.
struct Item
{
    const char* caption; // "-" is a separator
    bool checkable = false;
    QKeySequence shortcut = {};
};

// Builds one indexed item array; every item, separators included, keeps its index.
QList<QAction*> BuildItems(QMenu* menu, std::initializer_list<Item> items,
                           std::function<void(int)> click)
{
    QList<QAction*> actions;
    for (const Item& item : items) {
        // Taken before the append, so separators count too: in mnuMail 設定 is item 3, because the
        // separator above it is item 2.
        const int index = int(actions.size());
        QAction* action = nullptr;
        if (QLatin1String(item.caption) == QLatin1String("-")) {
            action = menu->addSeparator();
        } else {
            action = menu->addAction(QString::fromUtf8(item.caption));
            action->setCheckable(item.checkable);
            action->setShortcut(item.shortcut);
            // The lambda keeps its own copies of click and index, since both end with this call
            // while the action lives on. With the menu as context, the connection ends when the
            // menu is destroyed.
            QObject::connect(action, &QAction::triggered, menu, [action, click, index] {
                // The menu has already flipped the check mark; the command flips it itself.
                if (action->isCheckable())
                    action->setChecked(!action->isChecked());
                click(index);
            });
        }
        // Appending separators as well keeps list position and click index equal. Code elsewhere
        // indexes these lists by number, so an item inserted in a table shifts every number after
        // it.
        actions.append(action);
    }
    return actions;
}

} // namespace

// Builds the buttons from one table. Each action carries its key as object name and as data;
// FindButton later looks it up by the data, so a renamed key must be renamed for its callers too.
void frmMail::BuildToolbar()
{
    tlbMirobu = new QToolBar(m_client);
    tlbMirobu->setObjectName(QStringLiteral("tlbMirobu"));
    tlbMirobu->setIconSize(QSize(16, 16));
    tlbMirobu->setMovable(false);
    tlbMirobu->setFloatable(false);
    const struct
    {
        const char* key;
        const char* toolTip;
        bool checkable;
    } buttons[] = {{"Check", "メールをチェック", false},
                   {"Clear", "一覧をクリア", false},
                   {"Pause", "定期チェックしない", true},
                   {nullptr, nullptr, false},
                   {"Set", "設定", false},
                   {"List", "一覧表示", true},
                   {"Log", "ログ表示", true}};
    // A null key stands for a separator, which gets neither key nor data.
    for (const auto& button : buttons) {
        if (!button.key) {
            tlbMirobu->addSeparator();
            continue;
        }
        const QString key = QLatin1String(button.key);
        QAction* action = tlbMirobu->addAction(LoadIcon(key), QString::fromUtf8(button.toolTip));
        action->setObjectName(key);
        action->setData(key);
        action->setToolTip(QString::fromUtf8(button.toolTip));
        action->setCheckable(button.checkable);
    }
    // One signal serves the whole toolbar and hands over the action clicked. Qt has already
    // flipped a checkable button by then, and unlike the menu items it is not flipped back here.
    connect(tlbMirobu, &QToolBar::actionTriggered, this, &frmMail::tlbMirobu_ButtonClick);
}

void frmMail::BuildMenus()
{
    mnuMail = menuBar()->addMenu(QStringLiteral("メール(&M)"));
    mnuMail->setObjectName(QStringLiteral("mnuMail"));
    mnuM = BuildItems(mnuMail,
                      {{"チェック開始(&C)"},
                       {"停止", true},
                       {"-"},
                       {"設定(&S)", false, QKeySequence(Qt::CTRL | Qt::Key_S)},
                       {"-"},
                       {"Mirobuの終了(&Q)", false, QKeySequence(Qt::CTRL | Qt::Key_Q)}},
                      [this](int index) { mnuM_Click(index); });

    mnuView = menuBar()->addMenu(QStringLiteral("表示(&V)"));
    mnuView->setObjectName(QStringLiteral("mnuView"));
    // SetLocalDates and LoadDateOption reach the date item as mnuV[4]: クリア is 0, ログ表示 2, and the
    // separators take 1 and 3.
    mnuV = BuildItems(mnuView,
                      {{"クリア(&C)"},
                       {"-"},
                       {"ログ表示(&L)", true},
                       {"-"},
                       {"日付をローカル時刻で表示(&D)", true},
                       {"-"},
                       {"検索(&F)", false, QKeySequence(Qt::CTRL | Qt::Key_F)}},
                      [this](int index) { mnuV_Click(index); });

    mnuHelp = menuBar()->addMenu(QStringLiteral("ヘルプ(&H)"));
    mnuHelp->setObjectName(QStringLiteral("mnuHelp"));
    mnuH = BuildItems(mnuHelp, {{"バージョン情報(&A)"}}, [this](int index) { mnuH_Click(index); });

    // Opened by the tray icon, never shown in the menu bar.
    mnuPopup = new QMenu(QStringLiteral("ポップアップ"), this);
    mnuPopup->setObjectName(QStringLiteral("mnuPopup"));
    // The same command can have another number here: 停止 is item 3, but item 1 of mnuMail. That is
    // why each menu has its own click handler.
    mnuP = BuildItems(mnuPopup,
                      {{"チェック"},
                       {"リスト表示"},
                       {"-"},
                       {"停止", true},
                       {"設定"},
                       {"-"},
                       {"バージョン情報"},
                       {"-"},
                       {"Mirobuの終了"}},
                      [this](int index) { mnuP_Click(index); });

    mnuRow = new QMenu(QStringLiteral("メール"), this);
    mnuRow->setObjectName(QStringLiteral("mnuRow"));
    // The keys are the list's own (frmMail::ListKeyPressed); the menu only names them.
    mnuR = BuildItems(mnuRow,
                      {{"メールソフトを開く(&O)"},
                       {"-"},
                       {"プレビュー(&P)", false, QKeySequence(Qt::Key_Return)},
                       {"既読にする(&R)"},
                       {"-"},
                       {"サーバーから削除(&D)...", false, QKeySequence(Qt::Key_Delete)}},
                      [this](int index) { mnuR_Click(index); });
    // With the default window context, Return and Delete would trigger these actions from anywhere
    // in the window. The narrower context leaves the keys to the list, while the menu still prints
    // them. as_const keeps the loop from detaching the list.
    for (QAction* action : std::as_const(mnuR))
        action->setShortcutContext(Qt::WidgetShortcut);
}

// Compares the data set in BuildToolbar, case included: "Pause" finds a button, "pause" gives
// null.
QAction* frmMail::FindButton(const QString& key) const
{
    for (QAction* action : tlbMirobu->actions())
        if (action->data().toString() == key)
            return action;
    return nullptr;
}
