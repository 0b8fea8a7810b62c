#include "ui/MailCellDelegate.h"

#include "decode/ShortText.h"

void MailCellDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    // No character is narrower than a pixel or two: more than this many never fit in the cell,
    // and the elision that follows ends the text with its ellipsis just as before.
    // (A size hint has no cell yet: it is asked for once, with uniform row heights.)
    if (option->rect.width() <= 0)
        return;
    const qsizetype fits = option->rect.width() / 2 + 8;
    option->text = ShortText(option->text, fits + 1);
}
