/*
 * Connects the mail window to notifications and wake signals on construction, and schedules one
 * look for the tray; the window must outlive this object.
 */
#include "app/DesktopServices.h"

#include "mail/CheckAfterWake.h"
#include "platform/ProgramInfo.h"
#include "resources/IconResources.h"
#include "ui/frmMail.h"

#include <QIcon>
#include <QTimer>

DesktopServices::DesktopServices(frmMail& mail, int trayGrace) : m_mail(mail)
{
    m_notifier.SetIcon(ProgramInfo::IconName(),
                       LoadIcon(QStringLiteral("MAIL2")).pixmap(64).toImage());
    m_notifier.SetDesktopEntry(ProgramInfo::DesktopId());
    m_notifier.SetActionText(QStringLiteral("一覧を表示"));
    m_mail.SetNotifier(&m_notifier);
    QObject::connect(&m_wake, &WakeSignals::Woke, &m_mail,
                     [this] { m_mail.WakeCheck().Request(); });
    QTimer::singleShot(trayGrace, &m_mail, &frmMail::ShowListIfNoTray);
}

// The notifier is a member and is destroyed after this body, so the window must drop its pointer
// first.
DesktopServices::~DesktopServices() { m_mail.SetNotifier(nullptr); }
