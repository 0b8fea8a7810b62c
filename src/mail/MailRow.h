#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

// One row of the mail list: the five texts in column order.
struct MailRow
{
    QString Server; // the account's host name
    QString Size;   // the size in bytes from the TOP status line, in decimal
    // The three header values, each unfolded, read as UTF-8 or code page 932, made safe to show
    // on one line and without white space at either end.
    QString Sender;  // From, encoded words decoded, display names without their quotes
    QString Subject; // Subject, encoded words decoded
    QString Date;    // Date as received
    // The message was not listed by the previous pass of this run (every row of the first pass).
    // The mail check tells it by the message's unique id; for a server without ids, by the row's
    // texts (MailboxHeaders).
    bool IsNew = true;
    // Which message it is: its mailbox (the header cache's key of the account) and the server's
    // unique id for it, empty when the server gives none.
    QString Mailbox{};
    QByteArray Id{};

    static constexpr int ColumnCount = 5;
    const QString& Text(int column) const;
    // The characters of all five texts: what the row costs a list bounded in characters.
    qsizetype TextSize() const;
    friend bool operator==(const MailRow&, const MailRow&) = default;
};

// The characters of all the rows' texts.
qsizetype TextSize(const QList<MailRow>& rows);

// Builds the row of one message from the complete reply to its TOP command, as the server's bytes.
MailRow BuildMailRow(QByteArrayView reply, const QString& host);

// What of a TOP reply the row is built from: its status line and the whole From, Subject and
// Date fields, as the server's bytes. BuildMailRow gives the same sender, subject and date for it
// as for the reply, so it is what is kept of a message between runs (with the size, which a
// server may give elsewhere).
QByteArray RowSource(QByteArrayView reply);

// The row builder's version: raise it whenever BuildMailRow, the header decoder or CutLongValues
// makes another row from the same bytes. Rows remembered across runs keep their texts with the
// version that made them, and a program of another version builds them again from the bytes.
inline constexpr quint32 RowBuilderVersion = 1;

// The longest text a cell of the list shows: the line length RFC 5322 allows, far more than a
// column shows, while a header of megabytes would take that much memory in every row and make
// the list freeze painting it.
constexpr qsizetype MaxShownLength = 998;

// Cuts every text of the row that is longer than MaxShownLength units and an ellipsis: it keeps at
// most MaxShownLength units, then the ellipsis (ShortText: a character is never cut in two).
void CutLongValues(MailRow& row);
