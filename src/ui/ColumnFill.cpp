#include "ui/ColumnFill.h"

#include <QEvent>
#include <QHeaderView>
#include <QTreeView>

ColumnFill::ColumnFill(QTreeView* view, int column)
    : QObject(view), m_view(view), m_viewport(view->viewport()), m_column(column),
      m_own(view->header()->sectionSize(column))
{
    m_viewport->installEventFilter(this);
    connect(m_view->header(), &QHeaderView::sectionResized, this,
            [this](int section, int, int newSize) { SectionResized(section, newSize); });
}

void ColumnFill::SectionResized(int section, int newSize)
{
    if (m_fitting)
        return;
    // A width given to the column itself (by the program or a drag) becomes its own; another
    // column's change moves the room left over.
    if (section == m_column)
        m_own = newSize;
    Fit();
}

void ColumnFill::Fit()
{
    QHeaderView* header = m_view->header();
    if (m_own <= 0 || m_column >= header->count())
        return;
    const int others = header->length() - header->sectionSize(m_column);
    const int width = qMax(m_own, m_viewport->width() - others);
    if (width == header->sectionSize(m_column))
        return;
    m_fitting = true;
    header->resizeSection(m_column, width);
    m_fitting = false;
}

bool ColumnFill::eventFilter(QObject* watched, QEvent* event)
{
    // The stored viewport, not the view's: the viewport still sends events while the view is
    // being destroyed around it.
    if (watched == m_viewport && event->type() == QEvent::Resize)
        Fit();
    return QObject::eventFilter(watched, event);
}
