#include "ui/MailListModel.h"

#include "mail/MailDate.h"
#include "platform/PlainToolTip.h"

#include <QFont>
#include <QSet>

#include <limits>
#include <utility>

namespace {

constexpr int SizeColumn = 1;
constexpr int DateColumn = 4;
// A row's date not read yet: only sorting by the date needs it, and then once.
constexpr qint64 NotRead = std::numeric_limits<qint64>::max();

} // namespace

MailListModel::MailListModel(QObject* parent) : QAbstractTableModel(parent)
{
    m_publish.setSingleShot(true);
    m_publish.setInterval(PublishInterval);
    connect(&m_publish, &QTimer::timeout, this, &MailListModel::Publish);
}

void MailListModel::Append(const MailRow& row)
{
    Settle();
    Admit(row);
    m_rows.append(row);
    if (!m_publish.isActive())
        m_publish.start();
}

void MailListModel::Append(const QList<MailRow>& rows)
{
    if (rows.isEmpty())
        return;
    if (m_beginning && m_rows.isSharedWith(rows)) {
        // The pass lists the very rows shown, as the cache kept them: the view sees no change
        // but in the marks.
        m_beginning = false;
        Reread(rows);
        return;
    }
    Settle();
    if (!m_rows.isEmpty()) {
        for (const MailRow& row : rows)
            Append(row);
        return;
    }
    // The first rows of a pass are taken as a list, shared rather than copied: a later pass that
    // finds nothing changed lists that same list again.
    for (const MailRow& row : rows)
        Admit(row);
    m_rows = rows;
    if (!m_publish.isActive())
        m_publish.start();
}

void MailListModel::Admit(const MailRow& row)
{
    const qsizetype at = m_seen.size();
    bool unseen = row.IsNew;
    // A pass over mail that has not changed lists the rows of the last one in the same order:
    // each takes what its namesake had, and nothing is read or counted again.
    if (at < m_before.size() && SameTexts(m_before.at(at), row)) {
        m_moments.append(m_beforeMoments.at(at));
        unseen = unseen || m_beforeSeen.at(at) == Seen::Unseen;
    } else {
        CarryTheRest(at);
        m_moments.append(NotRead);
        const auto carried = m_carried.isEmpty() ? m_carried.end() : m_carried.find(Identity(row));
        if (carried != m_carried.end()) {
            unseen = true;
            if (--*carried == 0)
                m_carried.erase(carried);
        }
    }
    m_seen.append(unseen ? Seen::Unseen : Seen::Seen);
    m_unseen += unseen ? 1 : 0;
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

void MailListModel::Reread(const QList<MailRow>& rows)
{
    bool changed = false;
    m_unseen = 0;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        Seen& seen = m_seen[i];
        const Seen now = rows.at(i).IsNew || seen == Seen::Unseen ? Seen::Unseen : Seen::Seen;
        changed = changed || now != seen;
        seen = now;
        m_unseen += now == Seen::Unseen ? 1 : 0;
    }
    if (changed && m_published > 0)
        Q_EMIT dataChanged(index(0, 0), index(m_published - 1, MailRow::ColumnCount - 1),
                           {Qt::FontRole, UnseenRole});
    if (m_published < m_rows.size() && !m_publish.isActive())
        m_publish.start();
}

void MailListModel::BeginPass()
{
    m_publish.stop();
    Settle();
    m_carried.clear();
    // The rows stay on screen until the pass lists a row or ends: a pass that lists the same
    // rows again changes nothing in the view, its place or its selection.
    m_beginning = !m_rows.isEmpty();
    if (!m_beginning)
        Clear();
}

void MailListModel::Settle()
{
    if (std::exchange(m_beginning, false))
        Clear();
}

void MailListModel::Clear()
{
    m_beginning = false;
    m_publish.stop();
    m_carried.clear();
    m_before.clear();
    m_beforeSeen.clear();
    m_beforeMoments.clear();
    if (m_rows.isEmpty())
        return;
    beginResetModel();
    // Kept to be matched with the rows the next pass lists, and counted by their texts only
    // where those differ.
    m_before = std::exchange(m_rows, {});
    m_beforeSeen = std::exchange(m_seen, {});
    m_beforeMoments = std::exchange(m_moments, {});
    // The next pass lists about as many.
    m_rows.reserve(m_before.size());
    m_seen.reserve(m_before.size());
    m_moments.reserve(m_before.size());
    m_unseen = 0;
    m_published = 0;
    endResetModel();
}

void MailListModel::EndPass()
{
    Settle();
    CarryTheRest(m_rows.size());
}

void MailListModel::CarryTheRest(qsizetype from)
{
    for (qsizetype i = from; i < m_before.size(); ++i)
        if (m_beforeSeen.at(i) == Seen::Unseen)
            ++m_carried[Identity(m_before.at(i))];
    m_before.clear();
    m_beforeSeen.clear();
    m_beforeMoments.clear();
}

bool MailListModel::SameTexts(const MailRow& a, const MailRow& b)
{
    for (int column = 0; column < MailRow::ColumnCount; ++column) {
        const QString& x = a.Text(column);
        const QString& y = b.Text(column);
        // Rows listed again from the cache share their texts with the ones shown.
        if (x.size() != y.size() || (x.constData() != y.constData() && x != y))
            return false;
    }
    return true;
}

void MailListModel::Remove(const QString& mailbox, const QList<QByteArray>& ids)
{
    Settle();
    const QSet<QByteArray> gone(ids.cbegin(), ids.cend());
    // From the end, so that the rows before each one keep their places.
    for (qsizetype i = m_rows.size() - 1; i >= 0; --i) {
        const MailRow& row = m_rows[i];
        if (row.Id.isEmpty() || row.Mailbox != mailbox || !gone.contains(row.Id))
            continue;
        const bool published = i < m_published;
        if (published)
            beginRemoveRows({}, int(i), int(i));
        m_unseen -= m_seen[i] == Seen::Unseen ? 1 : 0;
        m_rows.removeAt(i);
        m_seen.removeAt(i);
        m_moments.removeAt(i);
        if (published) {
            --m_published;
            endRemoveRows();
        }
    }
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
    if (role == Qt::DisplayRole)
        return m_rows.at(index.row()).Text(index.column());
    if (role == Qt::FontRole && m_seen.at(index.row()) != Seen::Seen) {
        QFont bold; // only the weight is set: the rest is the view's
        bold.setBold(true);
        return bold;
    }
    if (role == SortRole) {
        if (index.column() == DateColumn)
            return Moment(index.row());
        if (index.column() == SizeColumn) {
            bool number = false;
            const qint64 size = m_rows.at(index.row()).Size.toLongLong(&number);
            return number ? size : qint64(-1);
        }
        return m_rows.at(index.row()).Text(index.column());
    }
    if (role == UnseenRole)
        return m_seen.at(index.row()) != Seen::Seen;
    if (role == Qt::ToolTipRole)
        return PlainToolTip(m_rows.at(index.row()).Text(index.column())); // the sender's text
    if (role == Qt::TextAlignmentRole && index.column() == 1)
        return int(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

qint64 MailListModel::Moment(int row) const
{
    qint64& moment = m_moments[row];
    if (moment == NotRead) {
        const std::optional<QDateTime> date = MailDate::Parse(m_rows.at(row).Date);
        // The earliest possible where the header names no date.
        moment = date ? date->toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
    }
    return moment;
}

QString MailListModel::Identity(const MailRow& row)
{
    QString key;
    key.reserve(row.TextSize() + MailRow::ColumnCount);
    for (int column = 0; column < MailRow::ColumnCount; ++column)
        key.append(row.Text(column)).append(QChar(0));
    return key;
}

void MailListModel::SetEvery(Seen from, Seen to)
{
    bool changed = false;
    for (qsizetype i = 0; i < m_seen.size(); ++i) {
        if (m_seen[i] != from)
            continue;
        m_seen[i] = to;
        changed = true;
        if (from == Seen::Unseen)
            --m_unseen;
    }
    if (changed && m_published > 0)
        Q_EMIT dataChanged(index(0, 0), index(m_published - 1, MailRow::ColumnCount - 1),
                           {Qt::FontRole, UnseenRole});
}

void MailListModel::MarkShown()
{
    Settle();
    SetEvery(Seen::Unseen, Seen::Shown);
}

void MailListModel::EndShowing()
{
    Settle();
    SetEvery(Seen::Shown, Seen::Seen);
}

void MailListModel::MarkAllSeen()
{
    Settle();
    SetEvery(Seen::Unseen, Seen::Seen);
    SetEvery(Seen::Shown, Seen::Seen);
    m_carried.clear();
    m_beforeSeen.fill(Seen::Seen);
}

QVariant MailListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    static const char* const headings[MailRow::ColumnCount] = {"サーバー", "バイト", "差出人",
                                                               "タイトル", "日付"};
    if (orientation != Qt::Horizontal || section < 0 || section >= MailRow::ColumnCount)
        return {};
    // The first click on the size or the date shows the largest or the newest first.
    if (role == Qt::InitialSortOrderRole)
        return int(section == SizeColumn || section == DateColumn ? Qt::DescendingOrder
                                                                  : Qt::AscendingOrder);
    if (role != Qt::DisplayRole)
        return {};
    return QString::fromUtf8(headings[section]);
}
