#pragma once

#include <QObject>

class QTreeView;
class QWidget;

// Gives one column of a list the width its view has beyond the other columns, so that the column
// grows and shrinks with the window. It never becomes narrower than its own width (the width last
// set or dragged); below that the list scrolls sideways. A column of width 0 (hidden, or narrowed
// to nothing) stays so.
class ColumnFill : public QObject
{
    Q_OBJECT

public:
    ColumnFill(QTreeView* view, int column);

    // The column's own width in pixels: what it shrinks back to, and what is stored for it.
    int OwnWidth() const { return m_own; }
    void Fit();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void SectionResized(int section, int newSize);

    QTreeView* m_view;
    QWidget* m_viewport;
    int m_column;
    int m_own = 0;
    bool m_fitting = false;
};
