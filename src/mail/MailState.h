#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

// What the program remembers of each mailbox from one run to the next: the messages it has
// listed and told, by the server's id, with the header fields it fetched for them, so that a
// start neither tells them again nor fetches their headers again.
//
// Only the fields' raw bytes are kept: every start builds the rows from them with the decoder it
// has, so a better decoder reads them anew.
struct RememberedMessage
{
    QByteArray id;     // the server's unique id (UIDL)
    qint64 size = 0;   // in bytes, as the server listed it
    QByteArray header; // the header lines the row is built from, as they came
};

struct RememberedMailbox
{
    QString key; // as the header cache names the mailbox (server, port, user)
    QList<RememberedMessage> messages;
};

namespace MailState {

// Bounds of a file that the program wrote; a file beyond them is not one of ours.
inline constexpr int MaxMailboxes = 256;
inline constexpr int MaxMessages = 200000; // per mailbox
inline constexpr int MaxIdLength = 70;     // the longest id POP3 allows
inline constexpr int MaxHeaderLength = 8192;

QByteArray Serialize(const QList<RememberedMailbox>& mailboxes);

// The mailboxes of a file Serialize wrote. Nothing, with *why set, for a file that is cut short,
// changed, of another program or of a newer format.
std::optional<QList<RememberedMailbox>> Parse(QByteArrayView bytes, QString* why = nullptr);

} // namespace MailState
