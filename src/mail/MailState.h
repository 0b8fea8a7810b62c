#pragma once

#include "mail/MailRow.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

// What the program remembers of each mailbox from one run to the next: the messages it has
// listed and told, by the server's id, with the header fields it fetched for them, so that a
// start neither tells them again nor fetches their headers again.
//
// The fields' raw bytes are kept with the texts that the row builder made of them: a start of
// the same version takes the texts as they are, one of another version builds them anew from the
// bytes (RowBuilderVersion).
struct RememberedTexts
{
    QString sender;
    QString subject;
    QString date;
    friend bool operator==(const RememberedTexts&, const RememberedTexts&) = default;
};

struct RememberedMessage
{
    QByteArray id;     // the server's unique id (UIDL)
    qint64 size = 0;   // in bytes, as the server listed it
    QByteArray header; // the header lines the row is built from, as they came
    // The row's texts as this version's row builder made them from header; none when the file
    // came from another version (or an older format), or had no room for them.
    std::optional<RememberedTexts> texts{};
};

struct RememberedMailbox
{
    QString key; // as the header cache names the mailbox (server, port, user)
    QList<RememberedMessage> messages;
};

namespace MailState {

// Bounds of a file that the program wrote; a file beyond them is not one of ours.
inline constexpr int MaxMailboxes = 256;
inline constexpr int MaxKeyLength = 4096;  // in UTF-8 bytes
inline constexpr int MaxMessages = 200000; // per mailbox
inline constexpr int MaxIdLength = 70;     // the longest id POP3 allows
inline constexpr int MaxHeaderLength = 8192;
inline constexpr int MaxTextLength = 4096; // UTF-16 units: a row's text is cut at 999
// The texts only spare a start the decoding: once a file has grown to this size, the messages
// after are written without them and their rows are built from the bytes.
inline constexpr qsizetype TextBudget = 8 * 1024 * 1024;

// The file of the mailboxes, written by this version's row builder (builderVersion: for tests).
QByteArray Serialize(const QList<RememberedMailbox>& mailboxes,
                     quint32 builderVersion = RowBuilderVersion);

// The mailboxes of a file Serialize wrote, or of the format before it. Nothing, with *why set,
// for a file that is cut short, changed, of another program or of a newer format. Texts written
// by another builder version than builderVersion are left out.
std::optional<QList<RememberedMailbox>> Parse(QByteArrayView bytes, QString* why = nullptr,
                                              quint32 builderVersion = RowBuilderVersion);

} // namespace MailState
