#include "ui/MailListModel.h"

#include "mail/MailDate.h"

namespace {

constexpr int DateColumn = 4;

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

void MailListModel::SetLocalDates(bool local)
{
    if (local == m_localDates)
        return;
    m_localDates = local;
    if (m_published > 0)
        Q_EMIT dataChanged(index(0, DateColumn), index(m_published - 1, DateColumn),
                           {Qt::DisplayRole});
}

void MailListModel::SetTimeZone(const QTimeZone& zone)
{
    m_zone = zone;
    if (m_localDates && m_published > 0)
        Q_EMIT dataChanged(index(0, DateColumn), index(m_published - 1, DateColumn),
                           {Qt::DisplayRole});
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
    if (role == Qt::DisplayRole && index.column() == DateColumn && m_localDates)
        return MailDate::Shown(m_rows.at(index.row()).Date, m_zone);
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
        return m_rows.at(index.row()).Text(index.column());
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
