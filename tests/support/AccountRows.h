#pragma once

#include "settings/frmSetting.h"

#include <QTreeWidget>

// Puts an account into the settings dialog's list as a load would: the row is complete before it
// joins the list, so the list sees no change of the user's.
inline QTreeWidgetItem* AddAccountRow(frmSetting& settings, const QString& server,
                                      const QString& user, const QString& password,
                                      bool checked = true)
{
    auto* row = new QTreeWidgetItem({server, user});
    row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    row->setData(0, Qt::UserRole, password);
    row->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
    settings.lsvServer->addTopLevelItem(row);
    return row;
}
