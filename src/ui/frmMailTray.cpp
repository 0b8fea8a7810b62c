// The tray icon's refresh and events, and the beep alert.
#include "ui/frmMail.h"

#include "mail/CheckCycle.h"
#include "platform/SettingsStore.h"
#include "platform/SystemTray.h"
#include "resources/IconResources.h"
#include "settings/SettingsModel.h"

#include <QCursor>
#include <QMenu>
#include <QTimer>

void frmMail::timIcon_Timer()
{
    const int rows = MailRowCount();
    tryMirobu->SetToolTipText(QStringLiteral("メール:") + QString::number(rows) +
                              QStringLiteral("件"));
    const QString blink = QStringLiteral("*");
    if (m_cycle->Checking) {
        if (tryMirobu->Tag().isEmpty()) {
            tryMirobu->SetIcon(LoadIcon(QStringLiteral("MAIL5")));
            tryMirobu->SetTag(blink);
        } else {
            tryMirobu->SetIcon(LoadIcon(QStringLiteral("MAIL4")));
            tryMirobu->SetTag(QString());
        }
        return;
    }
    if (m_settings->CheckPause()) {
        tryMirobu->SetIcon(LoadIcon(QStringLiteral("MAIL3"))); // the blink phase stays as it was
        return;
    }
    if (rows >= 1 && tryMirobu->Tag().isEmpty()) {
        tryMirobu->SetIcon(LoadIcon(QStringLiteral("MAIL2")));
        tryMirobu->SetTag(blink);
    } else {
        tryMirobu->SetIcon(LoadIcon(QStringLiteral("MAIL1")));
        tryMirobu->SetTag(QString());
    }
}

void frmMail::timBeep_Timer()
{
    m_beep();
    ++BeepCount;
    timBeep->stop();
    if (BeepCount < MailRowCount())
        timBeep->start();
    else
        BeepCount = 0;
}

void frmMail::tryMirobu_IconActivate()
{
    // The action the settings choose for a click: 0 shows the list, any other checks now.
    if (m_settings->Action() == 0)
        ShowList();
    else
        CheckNow();
}

void frmMail::tryMirobu_IconMouse(qint16 button)
{
    if (button == SystemTray::RightButton)
        mnuPopup->popup(QCursor::pos());
}
