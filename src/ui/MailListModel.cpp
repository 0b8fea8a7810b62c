#include "ui/MailListModel.h"

namespace {

// Header values are the sender's: a tooltip that looks like markup would be rendered as markup.
QString PlainToolTip(const QString& text)
{
    return text.isEmpty() ? text
                          : QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() +
                                QStringLiteral("</p>");
}

} // namespace

MailListModel::MailListModel(QObject* parent) : QAbstractTableModel(parent)
{
    m_publish.setSingleShot(true);
    m_publish.setInterval(PublishInterval);
    connect(&m_publish, &QTimer::timeout, this, &MailListModel::Publish);
}

void MailListModel::Append(const MailRow& row)
{
    m_rows.append(row);
    if (!m_publish.isActive())
        m_publish.start();
}

void MailListModel::Publish()
{
    m_publish.stop();
    if (m_published == m_rows.size())
        return;
    beginInsertRows({}, m_published, int(m_rows.size()) - 1);
    m_published = int(m_rows.size());
    endInsertRows();
}

void MailListModel::Clear()
{
    m_publish.stop();
    if (m_rows.isEmpty())
        return;
    beginResetModel();
    m_rows.clear();
    m_published = 0;
    endResetModel();
}

int MailListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_published;
}

int MailListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : MailRow::ColumnCount;
}

QVariant MailListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_published)
        return {};
    if (role == Qt::DisplayRole)
        return m_rows.at(index.row()).Text(index.column());
    if (role == Qt::ToolTipRole)
        return PlainToolTip(m_rows.at(index.row()).Text(index.column()));
    if (role == Qt::TextAlignmentRole && index.column() == 1)
        return int(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

QVariant MailListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    static const char* const headings[MailRow::ColumnCount] = {"サーバー", "バイト", "差出人",
                                                               "タイトル", "日付"};
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= MailRow::ColumnCount)
        return {};
    return QString::fromUtf8(headings[section]);
}
