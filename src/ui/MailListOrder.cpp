#include "ui/MailListOrder.h"

#include "ui/MailListModel.h"

namespace {

// Full-width Latin letters and half-width kana are the same words to a reader as their usual
// forms; compatibility normalisation makes them one form, and case folding the rest.
QString Folded(const QString& text)
{
    return text.normalized(QString::NormalizationForm_KC).toCaseFolded();
}

} // namespace

MailListOrder::MailListOrder(MailListModel* rows, QObject* parent)
    : QSortFilterProxyModel(parent), m_rows(rows)
{
    setSourceModel(rows);
    setSortRole(MailListModel::SortRole);
    // Texts in the order of their characters, case aside: kana then come in the order of the
    // syllabary, and the order does not change with the locale's collation.
    setSortCaseSensitivity(Qt::CaseInsensitive);
    // New rows of a pass go to their place in the order shown as they are published.
    setDynamicSortFilter(true);
}

void MailListOrder::SetFilterText(const QString& text)
{
    if (text == m_filter)
        return;
    m_filter = text;
    m_folded = Folded(text.trimmed());
    invalidateRowsFilter();
}

int MailListOrder::SourceRow(const QModelIndex& index) const
{
    const QModelIndex source = mapToSource(index);
    return source.isValid() ? source.row() : -1;
}

bool MailListOrder::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    if (m_folded.isEmpty() || sourceParent.isValid())
        return true;
    const MailRow& row = m_rows->Row(sourceRow);
    return Folded(row.Sender).contains(m_folded) || Folded(row.Subject).contains(m_folded);
}
