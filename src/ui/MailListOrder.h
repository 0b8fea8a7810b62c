#pragma once

#include <QSortFilterProxyModel>

class MailListModel;

// The mail list as the view shows it: sorted by the column the user chose, or in the order the
// servers gave (the default, and what a sort of column -1 returns to), and narrowed to the rows
// whose sender or subject holds the text looked for. The rows themselves, and what counts them
// (the tray, the notification), stay in the model underneath.
class MailListOrder : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit MailListOrder(MailListModel* rows, QObject* parent = nullptr);

    // Only the rows whose sender or subject holds `text` are shown; an empty text shows all.
    // Case and the width of characters do not count: "ｍｉｒｏ" and "ﾐﾛ" find "Miro" and "ミロ".
    void SetFilterText(const QString& text);
    QString FilterText() const { return m_filter; }
    // The row of the model a row of the view shows; -1 for none.
    int SourceRow(const QModelIndex& index) const;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    MailListModel* m_rows;
    QString m_filter; // as typed
    QString m_folded; // as compared
};
