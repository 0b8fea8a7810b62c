#pragma once

#include "settings/SettingsModel.h"
#include "settings/StoredSettings.h"
#include "settings/frmSetting.h"

inline SettingsValues::Account MakeAccount(const QString& server, const QString& user,
                                           const QString& password, bool checked, quint16 port)
{
    SettingsValues::Account account;
    account.Server = server;
    account.User = user;
    account.Password = password;
    account.Checked = checked;
    account.Port = port;
    return account;
}

// Puts an account into the settings dialog's list as a load would, so the list sees no change of
// the user's.
inline QTreeWidgetItem* AddAccountRow(frmSetting& settings, const QString& server,
                                      const QString& user, const QString& password,
                                      bool checked = true, quint16 port = 110)
{
    return settings.AppendAccount(MakeAccount(server, user, password, checked, port));
}

// What the dialog's controls hold, behind the accessors the settings model answers with: what
// OK would commit. The model itself answers with none of it until then.
inline StoredSettings EditedSettings(const frmSetting& dialog)
{
    return StoredSettings(dialog.EditedValues());
}

// Gives the settings model its values changed by `change`, committed as the dialog's OK commits
// them (and stored).
template <class Change> void CommitSettings(SettingsModel& model, Change change)
{
    SettingsValues values = model.Values();
    change(values);
    model.Commit(std::move(values));
}

// Appends an account to the model's settings, committed as the dialog's OK commits it.
inline void CommitAccount(SettingsModel& model, const QString& server, const QString& user,
                          const QString& password, bool checked = true, quint16 port = 110)
{
    CommitSettings(model, [&](SettingsValues& values) {
        values.Accounts.append(MakeAccount(server, user, password, checked, port));
    });
}
