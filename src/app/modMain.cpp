#include "app/modMain.h"

#include "app/DesktopServices.h"
#include "app/InstanceCommands.h"
#include "mail/CheckCycle.h"
#include "mail/OAuthTokens.h"
#include "mail/OnlineAccountsTokens.h"
#include "platform/OnlineAccounts.h"
#include "platform/ProgramInfo.h"
#include "platform/QtTranslation.h"
#include "platform/SettingsStore.h"
#include "platform/SingleInstance.h"
#include "platform/StateFile.h"
#include "platform/SystemTray.h"
#include "platform/TerminationSignals.h"
#include "settings/OAuthRefreshStore.h"
#include "settings/SettingsModel.h"
#include "settings/frmSetting.h"
#include "ui/frmMail.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

// A request to quit from outside (the session ending, a signal) unloads the main window without
// the question, so the widths are written and a pass under way ends in order.
class SessionEnd : public QObject
{
public:
    explicit SessionEnd(frmMail* window) : m_window(window) {}

    void End() { m_window->Unload(UnloadReason::SessionEnd); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit &&
            !m_window->IsUnloaded()) {
            End();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    frmMail* m_window;
};

bool HasEnabledAccount(const SettingsAccess& settings)
{
    for (int i = 1; i <= settings.ServerCount(); ++i)
        if (settings.Checked(i))
            return true;
    return false;
}

} // namespace

namespace modMain {

bool Start(SettingsModel& settings, frmSetting& dialog, frmMail& mail)
{
    mail.Form_Load();
    if (!mail.IsUnloaded() && settings.ServerCount() == 0) {
        dialog.ShowModal();
        // Whoever has just entered an account expects checking to begin, as it does after the
        // settings command. The first check comes at once, as it would have at load had the
        // account been there, failure boxes included: until then the tooltip's count of 0 would
        // read as "checked, no mail". Cancel leaves no account, since it commits nothing to the
        // empty model.
        if (!mail.IsUnloaded()) {
            if (!settings.CheckPause() && HasEnabledAccount(settings))
                mail.CheckAtStart(); // the pass re-arms the check timer when it ends
            mail.timIcon_Timer();
            if (!settings.CheckPause() && !mail.IsUnloaded())
                mail.timCheck->start();
            mail.SyncCommandStates();
        }
    }
    return !mail.IsUnloaded();
}

int Main(QApplication& application, bool showList)
{
    SingleInstance instance(ProgramInfo::ProgramName());
    switch (instance.Acquire()) {
    case SingleInstance::Result::Acquired: break;
    case SingleInstance::Result::Running: return 0; // another instance runs: end silently
    case SingleInstance::Result::Unavailable:
        // Without the lock nothing would keep a second copy from checking the same mailboxes.
        std::fprintf(stderr, "%s: cannot take the instance lock: %s\n",
                     qPrintable(ProgramInfo::ProgramName()), qPrintable(instance.ErrorString()));
        return 1;
    }

    // The program lives in the notification area with its windows hidden. Its icon is there
    // before the rest is built, which takes a while longer.
    application.setQuitOnLastWindowClosed(false);
    std::unique_ptr<SystemTray> tray(frmMail::ShowTray());
    InstallQtJapanese(application);

    // The settings, shared by the check, the main window and the dialog that edits them.
    SettingsModel settings(std::make_unique<SettingsStore>());
    // The access tokens of the accounts that sign in with OAuth 2.0; their refresh tokens are
    // kept where the passwords are.
    OAuthRefreshStore refreshTokens(settings.Store(), settings.Secrets(), settings.KeyringWanted());
    OAuthTokens tokens(&refreshTokens);
    // Those that sign in through the desktop's online accounts get theirs from its service.
    OnlineAccounts onlineAccounts;
    OnlineAccountsTokens onlineTokens(&onlineAccounts);
    tokens.SetOnlineAccounts(&onlineTokens);
    frmSetting dialog(settings);
    frmMail mail(&settings, &dialog, tray.release());
    mail.Cycle().SetAccessTokens(&tokens);
    // Mail told in an earlier run is not told again, nor its header fetched again.
    mail.Cycle().RememberIn(StateFile::DefaultPath());
    DesktopServices desktop(mail);
    const InstanceCommands commands(mail);

    // exit() rather than quit(): every window has been dealt with, nothing is to be asked again.
    QObject::connect(&mail, &frmMail::Unloaded, &application, [] { QCoreApplication::exit(0); });
    SessionEnd sessionEnd(&mail);
    application.installEventFilter(&sessionEnd);
    QObject::connect(&application, &QGuiApplication::commitDataRequest, &mail,
                     [&sessionEnd] { sessionEnd.End(); });
    // Should the event loop end some other way, the widths are still written.
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &mail, [&mail] {
        if (!mail.IsUnloaded())
            mail.Unload(UnloadReason::SessionEnd);
    });
    TerminationSignals signals_;
    QObject::connect(&signals_, &TerminationSignals::Terminate, &mail,
                     [&sessionEnd] { sessionEnd.End(); });

    if (!Start(settings, dialog, mail))
        return 0;
    if (showList)
        mail.ShowList();
    const int code = application.exec();
    application.removeEventFilter(&sessionEnd);
    return code;
}

} // namespace modMain
