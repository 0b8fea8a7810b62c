// The main window on the desktop: the notification of new mail, the check after waking, and the
// list shown where no tray exists.
#include "ui/frmMail.h"

#include "mail/CheckAfterWake.h"
#include "mail/CheckCycle.h"
#include "platform/DesktopNotifier.h"
#include "platform/SettingsStore.h"
#include "platform/SystemTray.h"
#include "settings/SettingsModel.h"
#include "settings/frmSetting.h"
#include "ui/MailListModel.h"
#include "ui/NewMailNotice.h"

void frmMail::ConnectDesktop()
{
    // The wake check is the check-now command, made when no pass runs and the settings dialog
    // (whose command holds the timer) is closed.
    // Connections kept to idle rarely survive a suspend or a network change: they are left, and
    // the check calls the servers again.
    m_wakeCheck = new CheckAfterWake(
        m_cycle, m_settings,
        [this] {
            m_cycle->LeaveIdle();
            CheckNow();
        },
        this);
    m_wakeCheck->SetHoldBack([this] { return m_dialog->isVisible(); });
    connect(m_cycle, &CheckCycle::PassEnded, this, &frmMail::NotifyNewMail);
}

void frmMail::SetNotifier(DesktopNotifier* notifier)
{
    if (m_notifier)
        disconnect(m_notifier, nullptr, this, nullptr);
    m_notifier = notifier;
    if (!m_notifier)
        return;
    m_notifier->SetClientActionText(QStringLiteral("メールソフトを開く"));
    connect(m_notifier, &DesktopNotifier::Activated, this, &frmMail::ShowList);
    connect(m_notifier, &DesktopNotifier::ClientChosen, this,
            [this] { OpenMailClient(m_noticeMailbox); });
}

void frmMail::NotifyNewMail()
{
    if (!m_notifier || !m_settings->DesktopNotify())
        return;
    QList<MailRow> rows;
    rows.reserve(lsvMailRows->Count());
    for (int i = 0; i < lsvMailRows->Count(); ++i)
        rows.append(lsvMailRows->Row(i));
    const NewMailNotice notice = BuildNewMailNotice(rows);
    if (notice.Summary.isEmpty())
        return;
    // Mail of one account opens that account's mail program; of several, the common one.
    QStringList mailboxes;
    for (const MailRow& row : rows)
        if (row.IsNew && !mailboxes.contains(row.Mailbox))
            mailboxes.append(row.Mailbox);
    m_noticeMailbox = mailboxes.size() == 1 ? mailboxes.first() : QString();
    m_notifier->Show(notice.Summary, notice.Lines);
}

void frmMail::ShowListIfNoTray()
{
    // Without a tray (a desktop that has none, or whose panel has not come) the window is the
    // only way to reach the program.
    if (m_unloaded || tryMirobu->HasTray())
        return;
    ShowList();
}
