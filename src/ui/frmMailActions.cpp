// The main window's actions on listed messages: the row's menu and keys, the preview, deleting
// on the server, marking read, and the mail program.
#include "ui/frmMail.h"

#include "decode/ShortText.h"
#include "mail/CheckCycle.h"
#include "mail/MailAction.h"
#include "mail/MailSession.h"
#include "mail/MessagePreview.h"
#include "platform/MailClient.h"
#include "platform/MessageDialogs.h"
#include "platform/ProgramInfo.h"
#include "settings/SettingsModel.h"
#include "ui/MailListModel.h"
#include "ui/MailListOrder.h"
#include "ui/frmPreview.h"

#include <QAction>
#include <QHash>
#include <QItemSelectionModel>
#include <QMenu>
#include <QTreeView>

namespace {

enum RowItem { RowOpenClient = 0, RowPreview = 2, RowMarkRead = 3, RowDelete = 5 };

// The most messages a delete box names one by one; the others are counted. Each value is cut to
// what a line of the box shows: a row keeps up to 998 characters of each.
constexpr int NamedInBox = 10;
constexpr qsizetype NamedLength = 100;

QString Named(const MailRow& row)
{
    return QStringLiteral("差出人: ") + ShortText(row.Sender, NamedLength) +
           QStringLiteral("\n件名: ") + ShortText(row.Subject, NamedLength);
}

} // namespace

void frmMail::ShowRowMenu(const QPoint& at)
{
    // The menu key asks for the menu of the current row, wherever the pointer is.
    QModelIndex index = lsvMail->indexAt(at);
    if (!index.isValid())
        index = lsvMail->currentIndex();
    // A click outside the selection acts on the row clicked, as file managers do.
    if (index.isValid() && !lsvMail->selectionModel()->isSelected(index))
        lsvMail->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect |
                                                     QItemSelectionModel::Rows);
    const int source = lsvMailOrder->SourceRow(index);
    // Taken as it is now: a pass may empty the list while the menu is open.
    m_menuRow = source >= 0 ? lsvMailRows->Row(source) : MailRow{};
    m_menuRows = ChosenRows();
    if (m_menuRows.isEmpty() && source >= 0)
        m_menuRows = {m_menuRow};
    mnuR[RowPreview]->setEnabled(m_menuRows.size() == 1 &&
                                 CanAct(m_menuRows, MailJob::Kind::Preview));
    mnuR[RowMarkRead]->setEnabled(CanAct(m_menuRows, MailJob::Kind::MarkRead));
    mnuR[RowDelete]->setEnabled(CanAct(m_menuRows, MailJob::Kind::Delete));
    const QRect cell = lsvMail->visualRect(index);
    const QPoint where = lsvMail->indexAt(at).isValid() || !cell.isValid() ? at : cell.center();
    mnuRow->popup(lsvMail->viewport()->mapToGlobal(where));
}

void frmMail::mnuR_Click(int index)
{
    switch (index) {
    case RowOpenClient: OpenMailClient(m_menuRow.Mailbox); break;
    case RowPreview:
        if (!m_menuRows.isEmpty())
            ShowPreview(m_menuRows.first());
        break;
    case RowMarkRead: MarkRead(m_menuRows); break;
    case RowDelete: DeleteOnServer(m_menuRows); break;
    default: break;
    }
}

bool frmMail::ListKeyPressed(int key)
{
    switch (key) {
    case Qt::Key_Delete: DeleteOnServer(ChosenRows()); return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space: {
        const int source = lsvMailOrder->SourceRow(lsvMail->currentIndex());
        if (source >= 0)
            ShowPreview(lsvMailRows->Row(source));
        return true;
    }
    default: return false;
    }
}

QList<MailRow> frmMail::ChosenRows() const
{
    QList<MailRow> rows;
    const QModelIndexList selected = lsvMail->selectionModel()->selectedRows();
    for (const QModelIndex& index : selected)
        if (const int source = lsvMailOrder->SourceRow(index); source >= 0)
            rows.append(lsvMailRows->Row(source));
    if (rows.isEmpty())
        if (const int source = lsvMailOrder->SourceRow(lsvMail->currentIndex()); source >= 0)
            rows.append(lsvMailRows->Row(source));
    return rows;
}

std::optional<SettingsValues::Account> frmMail::AccountOf(const QString& mailbox) const
{
    if (mailbox.isEmpty())
        return std::nullopt;
    for (const SettingsValues::Account& account : m_settings->Values().Accounts)
        if (MailboxKey(account, m_cycle->Options().port.value_or(account.Port)) == mailbox)
            return account;
    return std::nullopt;
}

bool frmMail::CanAct(const QList<MailRow>& rows, MailJob::Kind kind) const
{
    if (rows.isEmpty() || m_unloaded)
        return false;
    for (const MailRow& row : rows) {
        // A message the server gives no id for cannot be named safely on it.
        const std::optional<SettingsValues::Account> account = AccountOf(row.Mailbox);
        if (row.Id.isEmpty() || !account)
            return false;
        if (kind == MailJob::Kind::MarkRead && account->Protocol != SettingsValues::Imap)
            return false;
        // One conversation with a mailbox at a time: while its account is checked, or a job
        // runs on it, the mailbox waits (a POP3 server locks it, and the rows are being redone).
        if (m_cycle->IsChecking(row.Mailbox) || m_busyMailboxes.contains(row.Mailbox))
            return false;
    }
    return true;
}

void frmMail::ShowPreview(const MailRow& row)
{
    if (!CanAct({row}, MailJob::Kind::Preview))
        return;
    RunJob(MailJob::Kind::Preview, {row});
}

void frmMail::MarkRead(const QList<MailRow>& rows)
{
    if (!CanAct(rows, MailJob::Kind::MarkRead))
        return;
    RunJob(MailJob::Kind::MarkRead, rows);
}

void frmMail::DeleteOnServer(const QList<MailRow>& rows)
{
    if (!CanAct(rows, MailJob::Kind::Delete))
        return;
    QString text = rows.size() == 1
                       ? QStringLiteral("このメールをサーバーから削除します。元に戻せません。\n\n")
                       : QStringLiteral("次の%1通のメールをサーバーから削除します。元に戻せません。"
                                        "\n\n")
                             .arg(rows.size());
    for (qsizetype i = 0; i < rows.size() && i < NamedInBox; ++i)
        text += Named(rows[i]) + QStringLiteral("\n\n");
    if (rows.size() > NamedInBox)
        text += QStringLiteral("ほか%1通\n\n").arg(rows.size() - NamedInBox);
    text += QStringLiteral("よろしいですか?");
    if (MessageDialogs::Instance().ShowMessage(this, text, MessageDialogs::WarningOkCancel,
                                               ProgramInfo::ProgramName()) != MessageDialogs::Ok)
        return;
    // The box may have stood open through a pass: what holds now decides.
    if (!CanAct(rows, MailJob::Kind::Delete)) {
        MessageDialogs::Instance().ShowMessage(
            this, QStringLiteral("メールをチェック中のため、削除しませんでした"),
            MessageDialogs::Warning, ProgramInfo::ProgramName());
        return;
    }
    RunJob(MailJob::Kind::Delete, rows);
}

void frmMail::RunJob(MailJob::Kind kind, const QList<MailRow>& rows)
{
    // One conversation for each account, with all its messages.
    QList<QString> order;
    QHash<QString, QList<MailRow>> byMailbox;
    for (const MailRow& row : rows) {
        if (!byMailbox.contains(row.Mailbox))
            order << row.Mailbox;
        byMailbox[row.Mailbox] << row;
    }
    for (const QString& mailbox : std::as_const(order)) {
        const SettingsValues::Account account = *AccountOf(mailbox);
        MailJob job;
        job.kind = kind;
        // The cache knows an IMAP message by its folder's UIDVALIDITY and UID, the row by its
        // UID alone.
        QHash<QByteArray, QByteArray> cacheIds;
        for (const QByteArray& id : m_cycle->Headers().For(mailbox).KnownIds())
            cacheIds.insert(
                account.Protocol == SettingsValues::Imap ? id.mid(id.indexOf('.') + 1) : id, id);
        for (const MailRow& row : byMailbox.value(mailbox)) {
            job.ids << row.Id;
            const QByteArray cached = cacheIds.value(row.Id);
            if (account.Protocol == SettingsValues::Imap && cached.contains('.'))
                job.uidValidity = cached.left(cached.indexOf('.')).toUInt();
        }
        auto* action = new MailAction(account, job, *m_settings, m_cycle->Options(), this);
        const MailRow first = byMailbox.value(mailbox).first();
        m_busyMailboxes.insert(mailbox);
        connect(action, &MailAction::Finished, this, [this, action, mailbox, first, cacheIds] {
            m_busyMailboxes.remove(mailbox);
            JobFinished(*action, mailbox, first, cacheIds);
            action->deleteLater();
        });
        action->Start();
    }
}

void frmMail::JobFinished(const MailAction& action, const QString& mailbox, const MailRow& first,
                          const QHash<QByteArray, QByteArray>& cacheIds)
{
    if (m_unloaded)
        return;
    const MailJob& job = action.Job();
    AppendLog(QStringLiteral("\r\n") + action.LogText());
    // What has left the server, or the list of unseen mail, leaves the list and the cache.
    QByteArrayList left = job.gone;
    if (job.kind != MailJob::Kind::Preview)
        left += job.done;
    if (!left.isEmpty()) {
        lsvMailRows->Remove(mailbox, left);
        QByteArrayList forgotten;
        for (const QByteArray& id : std::as_const(left))
            forgotten << cacheIds.value(id, id);
        m_cycle->Forget(mailbox, forgotten);
        SyncCommandStates();
    }
    QString told;
    int style = MessageDialogs::Warning;
    if (!action.Outcome().Ok()) {
        told = action.Outcome().text + (job.kind == MailJob::Kind::Delete
                                            ? QStringLiteral("\n\nメールはサーバーに残っています。")
                                            : QString());
    } else if (job.kind == MailJob::Kind::Preview && job.done.isEmpty()) {
        told = QStringLiteral("このメールはサーバーにもうありません");
    } else if (!job.note.isEmpty()) {
        told = job.note;
        style = MessageDialogs::Information;
    }
    if (!told.isEmpty())
        MessageDialogs::Instance().ShowMessage(this, told, style, ProgramInfo::ProgramName());
    if (job.kind == MailJob::Kind::Preview && action.Outcome().Ok() && !job.done.isEmpty()) {
        const bool pop3 = action.Account().Protocol != SettingsValues::Imap;
        auto* preview =
            new frmPreview(first, PreviewMessage(job.message), job.cut,
                           pop3 ? QStringLiteral(" %1 行").arg(MailJob::PreviewLines)
                                : QStringLiteral(" %1 KiB").arg(MailJob::PreviewBytes / 1024),
                           this);
        preview->show();
        preview->raise();
        preview->activateWindow();
    }
}

QString frmMail::OpenCommandOf(const QString& mailbox) const
{
    if (const std::optional<SettingsValues::Account> account = AccountOf(mailbox);
        account && !account->OpenCommand.trimmed().isEmpty())
        return account->OpenCommand;
    return m_settings->Values().OpenCommand;
}

void frmMail::OpenMailClient(const QString& mailbox)
{
    if (m_unloaded)
        return;
    m_mailClient->Open(OpenCommandOf(mailbox));
}
