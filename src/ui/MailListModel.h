#pragma once

#include "mail/MailRow.h"

#include <QAbstractTableModel>
#include <QList>

// The rows of the mail list, in the order they were added.
class MailListModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    using QAbstractTableModel::QAbstractTableModel;

    void Append(const MailRow& row);
    void Clear();
    const MailRow& Row(int i) const { return m_rows.at(i); }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QList<MailRow> m_rows;
};
