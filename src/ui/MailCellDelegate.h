#pragma once

#include <QStyledItemDelegate>

// Paints the cells of the mail list. A cell's text is shaped whole at every paint before it is
// elided to the column, so a long value would cost its whole length each time the list repaints;
// the text handed to the painting is first cut to what the column could show at most.
class MailCellDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};
