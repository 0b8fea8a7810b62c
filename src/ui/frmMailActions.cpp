// The main window's actions on a listed message: the row's menu and the mail program.
#include "ui/frmMail.h"

#include "mail/CheckCycle.h"
#include "mail/MailSession.h"
#include "platform/MailClient.h"
#include "settings/SettingsModel.h"
#include "ui/MailListModel.h"
#include "ui/MailListOrder.h"

#include <QAction>
#include <QMenu>
#include <QTreeView>

namespace {

enum RowItem { RowOpenClient = 0 };

} // namespace

void frmMail::ShowRowMenu(const QPoint& at)
{
    // The menu key asks for the menu of the current row, wherever the pointer is.
    QModelIndex index = lsvMail->indexAt(at);
    if (!index.isValid())
        index = lsvMail->currentIndex();
    const int source = lsvMailOrder->SourceRow(index);
    // Taken as it is now: a pass may empty the list while the menu is open.
    m_menuRow = source >= 0 ? lsvMailRows->Row(source) : MailRow{};
    const QRect cell = lsvMail->visualRect(index);
    const QPoint where = lsvMail->indexAt(at).isValid() || !cell.isValid() ? at : cell.center();
    mnuRow->popup(lsvMail->viewport()->mapToGlobal(where));
}

void frmMail::mnuR_Click(int index)
{
    switch (index) {
    case RowOpenClient: OpenMailClient(m_menuRow.Mailbox); break;
    default: break;
    }
}

QString frmMail::OpenCommandOf(const QString& mailbox) const
{
    const SettingsValues& values = m_settings->Values();
    if (!mailbox.isEmpty())
        for (const SettingsValues::Account& account : values.Accounts)
            if (MailboxKey(account, m_cycle->Options().port.value_or(account.Port)) == mailbox &&
                !account.OpenCommand.trimmed().isEmpty())
                return account.OpenCommand;
    return values.OpenCommand;
}

void frmMail::OpenMailClient(const QString& mailbox)
{
    if (m_unloaded)
        return;
    m_mailClient->Open(OpenCommandOf(mailbox));
}
