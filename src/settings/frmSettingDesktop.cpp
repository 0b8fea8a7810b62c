// The dialog's options for the desktop: telling new mail in a desktop notification, and starting
// the program with the session.
#include "settings/frmSetting.h"

#include "platform/Autostart.h"
#include "platform/MessageDialogs.h"
#include "platform/ProgramInfo.h"
#include "platform/Twips.h"

#include <QCheckBox>

void frmSetting::BuildDesktopOptions()
{
    chkNotify = Twips::Place(new QCheckBox(QStringLiteral("デスクトップに通知"), this), "chkNotify",
                             75, 5100, 2400, 240);
    chkAutostart = Twips::Place(new QCheckBox(QStringLiteral("ログイン時に起動する"), this),
                                "chkAutostart", 2550, 5100, 2700, 240);
}

void frmSetting::LoadDesktopOptions(const SettingsValues& values)
{
    chkNotify->setChecked(values.DesktopNotify != 0);
    RefreshAutostart();
}

void frmSetting::RefreshAutostart()
{
    // The box shows whether the entry is there, not a stored wish: the entry may have been
    // removed or switched off outside the program since the last look.
    chkAutostart->setChecked(Autostart::IsEnabled());
}

void frmSetting::SaveDesktopOptions(SettingsValues& values) const
{
    values.DesktopNotify = chkNotify->isChecked() ? 1 : 0;
}

void frmSetting::ShowAutostartFailure()
{
    MessageDialogs::Instance().ShowMessage(
        this,
        QStringLiteral("ログイン時に起動する設定を変更できませんでした\r\n") +
            Autostart::EntryPath(),
        MessageDialogs::Warning, ProgramInfo::ProgramName());
    RefreshAutostart();
}
