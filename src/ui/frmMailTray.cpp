// The tray icon's refresh and events, and the beep alert.
#include "ui/frmMail.h"

#include "mail/CheckCycle.h"
#include "platform/NetworkReady.h"
#include "platform/SettingsStore.h"
#include "platform/SystemTray.h"
#include "resources/IconResources.h"
#include "settings/SettingsModel.h"
#include "ui/MailListModel.h"

#include <QCursor>
#include <QMenu>
#include <QTimer>

void frmMail::timIcon_Timer()
{
    const int rows = MailRowCount();
    tryMirobu->SetToolTipText(TrayToolTip());
    const bool failed = !m_lastFailures.isEmpty();
    const QString blink = QStringLiteral("*");
    const auto phase = [&](const char* on, const char* off) {
        const bool first = tryMirobu->Tag().isEmpty();
        tryMirobu->SetIcon(LoadTrayIcon(QLatin1String(first ? on : off), 0, failed));
        tryMirobu->SetTag(first ? blink : QString());
    };
    bool blinking = false;
    if (m_cycle->Checking) {
        phase("MAIL5", "MAIL4");
        blinking = true;
    } else if (m_settings->CheckPause()) {
        // The blink phase stays as it was.
        tryMirobu->SetIcon(LoadTrayIcon(QStringLiteral("MAIL3"), 0, failed));
    } else if (lsvMailRows->UnseenCount() > 0) {
        phase("MAIL2", "MAIL1");
        blinking = true;
    } else {
        // At rest: mail that has been seen in the list shows its count on the icon.
        tryMirobu->SetIcon(
            LoadTrayIcon(QLatin1String(rows >= 1 ? "MAIL2" : "MAIL1"), rows, failed));
        tryMirobu->SetTag(QString());
    }
    // The timer runs only while something blinks: an icon at rest has nothing to wake for.
    if (blinking && !m_unloaded && !m_unloadPending) {
        if (!timIcon->isActive())
            timIcon->start();
    } else {
        timIcon->stop();
    }
}

QString frmMail::TrayToolTip() const
{
    QStringList lines{QStringLiteral("メール:") + QString::number(MailRowCount()) +
                      QStringLiteral("件")};
    if (m_network->IsWaiting())
        lines.append(QStringLiteral("ネットワークの接続を待っています"));
    if (m_quitWhenPassEnds)
        lines.append(QStringLiteral("チェックが終わると終了します"));
    if (m_settings->ServerCount() == 0)
        lines.append(QStringLiteral("アカウントが設定されていません"));
    else if (m_settings->Interval() == 0)
        lines.append(QStringLiteral("定期チェック停止中 (インターバル 0 分)"));
    else if (m_settings->CheckPause())
        lines.append(QStringLiteral("定期チェック停止中"));
    if (!m_lastFailures.isEmpty())
        lines.append(QStringLiteral("%1 件のアカウントでエラー").arg(m_lastFailures.size()));
    // Only the user can mend these, in the account's settings.
    if (m_lastSignIns > 0)
        lines.append(QStringLiteral("%1 件のアカウントはサインインし直してください")
                         .arg(m_lastSignIns));
    return lines.join(u'\n');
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
