#pragma once

#include "settings/frmSetting.h"

// Puts an account into the settings dialog's list as a load would, so the list sees no change of
// the user's.
inline QTreeWidgetItem* AddAccountRow(frmSetting& settings, const QString& server,
                                      const QString& user, const QString& password,
                                      bool checked = true, quint16 port = 110)
{
    SettingsValues::Account account;
    account.Server = server;
    account.User = user;
    account.Password = password;
    account.Checked = checked;
    account.Port = port;
    return settings.AppendAccount(account);
}
