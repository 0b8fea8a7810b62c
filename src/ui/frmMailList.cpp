// The main window's list: what its columns show.
#include "ui/frmMail.h"

#include "settings/SettingsModel.h"

void frmMail::BeginAccount(const SettingsValues::Account& account)
{
    // Two accounts on one host would show the same server: their rows name the user too.
    int sameHost = 0;
    for (int i = 1; i <= m_settings->ServerCount(); ++i)
        if (m_settings->Server(i).compare(account.Server, Qt::CaseInsensitive) == 0)
            ++sameHost;
    m_rowServer = sameHost > 1 ? account.User + u'@' + account.Server : QString();
}
