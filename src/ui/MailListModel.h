#pragma once

#include "mail/MailRow.h"

#include <QAbstractTableModel>
#include <QList>
#include <QTimeZone>
#include <QTimer>

// The rows of the mail list, in the order they were added.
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

    explicit MailListModel(QObject* parent = nullptr);

    void Append(const MailRow& row);
    void Clear();
    int Count() const { return int(m_rows.size()); }
    const MailRow& Row(int i) const { return m_rows.at(i); }
    // Shows the view every row added so far.
    void Publish();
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
    QList<MailRow> m_rows;
    int m_published = 0;
    QTimer m_publish;
    bool m_localDates = false;
    QTimeZone m_zone = QTimeZone::systemTimeZone();
};
