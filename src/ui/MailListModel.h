#pragma once

#include "mail/MailRow.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QList>
#include <QTimeZone>
#include <QTimer>

// The rows of the mail list, in the order they were added.
//
// A row the user has not seen yet is bold: a new message (MailRow::IsNew), and one that was not
// seen in the list before the pass that lists it again. Once the list is on screen such rows
// are shown (the icon stops blinking for them); they keep their bold face until the window is
// put away or the next pass.
//
// A row counts from the moment it is added, but the view hears of new rows at most every
// PublishInterval: a pass adds a row per message and lets the events run after each one, and
// repainting the list for every row would cost a pass of thousands of messages many seconds
// while the list is on screen.
class MailListModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    static constexpr int PublishInterval = 100; // ms
    // Whether the row is marked as not seen before (bold), as a bool.
    static constexpr int UnseenRole = Qt::UserRole + 1;
    // What a column sorts by: a date as its moment in milliseconds since the epoch (the earliest
    // possible where the header names no date), a size as a number (-1 where none), a text as
    // shown.
    static constexpr int SortRole = Qt::UserRole + 2;

    explicit MailListModel(QObject* parent = nullptr);

    void Append(const MailRow& row);
    void Append(const QList<MailRow>& rows);
    // A pass begins: its rows replace those listed. The view goes on showing those until the
    // pass lists its first row or ends.
    void BeginPass();
    // The list is emptied at once.
    void Clear();
    // The pass has listed every row it lists.
    void EndPass();
    // Takes the rows of these messages of the mailbox out of the list (mail deleted on the
    // server, or read): their ids as MailRow::Id gives them.
    void Remove(const QString& mailbox, const QList<QByteArray>& ids);
    // The rows the pass has added so far.
    int Count() const { return m_beginning ? 0 : int(m_rows.size()); }
    const MailRow& Row(int i) const { return m_rows.at(i); }
    // Shows the view every row added so far.
    void Publish();
    // The rows not seen yet, of those added so far.
    int UnseenCount() const { return m_beginning ? 0 : m_unseen; }
    // The list is on screen: its unseen rows are shown.
    void MarkShown();
    // The list has left the screen: the rows shown lose their mark.
    void EndShowing();
    // Every row, and every row a pass lists again, counts as seen.
    void MarkAllSeen();
    // The date column in local time, where the header reads as a date (its tooltip keeps the
    // header as received), or as received; the zone is a seam for tests.
    void SetLocalDates(bool local);
    bool LocalDates() const { return m_localDates; }
    void SetTimeZone(const QTimeZone& zone);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    enum class Seen : quint8 { Seen, Shown, Unseen };
    // A pass has begun while rows were listed: they are cleared once it lists another.
    void Settle();
    // The rows shown are listed again: their marks as the pass would set them.
    void Reread(const QList<MailRow>& rows);
    // Marks the row about to be added as seen or not, from what the list before the pass had.
    void Admit(const MailRow& row);
    static QString Identity(const MailRow& row);
    // The moment of row's Date header, read the first time it is asked for.
    qint64 Moment(int row) const;
    static bool SameTexts(const MailRow& a, const MailRow& b);
    // Counts the unseen rows of the list before the pass from this one on by their texts, and
    // lets the rest of it go.
    void CarryTheRest(qsizetype from);
    void SetEvery(Seen from, Seen to);

    QList<MailRow> m_rows;
    bool m_beginning = false; // BeginPass() while rows were listed, and nothing listed since
    QList<Seen> m_seen;
    mutable QList<qint64> m_moments; // the Date header's moment of each row, read once
    int m_unseen = 0;
    // The list before it was cleared, while the pass matches its rows one for one; and the
    // unseen rows of it that were not matched so, by their texts: a pass lists the same messages
    // again, as not new.
    QList<MailRow> m_before;
    QList<Seen> m_beforeSeen;
    QList<qint64> m_beforeMoments;
    QHash<QString, int> m_carried;
    int m_published = 0;
    QTimer m_publish;
    bool m_localDates = false;
    QTimeZone m_zone = QTimeZone::systemTimeZone();
};
