#include "mail/MailState.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QIODevice>

namespace MailState {

namespace {

// "MIROBU" and a format number; the last 32 bytes are the SHA-256 of all before them, so a file
// cut short or changed is told from one that was written whole.
constexpr char Magic[] = "MIROBU-MAILSTATE";
constexpr quint32 Format = 1;
constexpr qsizetype DigestSize = 32;

QByteArray Digest(QByteArrayView bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

std::nullopt_t Refuse(QString* why, const QString& text)
{
    if (why)
        *why = text;
    return std::nullopt;
}

} // namespace

QByteArray Serialize(const QList<RememberedMailbox>& mailboxes)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out.writeRawData(Magic, sizeof Magic - 1);
    out << Format;
    const qsizetype mailboxCount = qMin<qsizetype>(mailboxes.size(), MaxMailboxes);
    out << quint32(mailboxCount);
    for (qsizetype m = 0; m < mailboxCount; ++m) {
        const RememberedMailbox& mailbox = mailboxes[m];
        // What a file may not hold is left out here, so that every file written can be read.
        QList<const RememberedMessage*> kept;
        for (const RememberedMessage& message : mailbox.messages) {
            if (kept.size() == MaxMessages)
                break;
            if (!message.id.isEmpty() && message.id.size() <= MaxIdLength &&
                message.header.size() <= MaxHeaderLength && message.size >= 0)
                kept.append(&message);
        }
        out << mailbox.key << quint32(kept.size());
        for (const RememberedMessage* message : kept)
            out << message->id << message->size << message->header;
    }
    bytes.append(Digest(bytes));
    return bytes;
}

std::optional<QList<RememberedMailbox>> Parse(QByteArrayView bytes, QString* why)
{
    const qsizetype magicSize = sizeof Magic - 1;
    if (bytes.size() < magicSize + DigestSize || bytes.first(magicSize) != Magic)
        return Refuse(why, QStringLiteral("このプログラムのファイルではありません"));
    const QByteArrayView body = bytes.first(bytes.size() - DigestSize);
    if (Digest(body) != bytes.last(DigestSize))
        return Refuse(why, QStringLiteral("ファイルが壊れています"));

    const QByteArray copy = body.toByteArray();
    QDataStream in(copy);
    in.setVersion(QDataStream::Qt_6_4);
    in.skipRawData(int(magicSize));
    quint32 format = 0;
    quint32 mailboxCount = 0;
    in >> format;
    if (format != Format)
        return Refuse(why, QStringLiteral("新しい形式のファイルです"));
    in >> mailboxCount;
    if (in.status() != QDataStream::Ok || mailboxCount > quint32(MaxMailboxes))
        return Refuse(why, QStringLiteral("ファイルが壊れています"));
    QList<RememberedMailbox> mailboxes;
    for (quint32 m = 0; m < mailboxCount; ++m) {
        RememberedMailbox mailbox;
        quint32 messageCount = 0;
        in >> mailbox.key >> messageCount;
        if (in.status() != QDataStream::Ok || messageCount > quint32(MaxMessages))
            return Refuse(why, QStringLiteral("ファイルが壊れています"));
        for (quint32 n = 0; n < messageCount; ++n) {
            RememberedMessage message;
            in >> message.id >> message.size >> message.header;
            if (in.status() != QDataStream::Ok || message.id.isEmpty() ||
                message.id.size() > MaxIdLength || message.header.size() > MaxHeaderLength ||
                message.size < 0)
                return Refuse(why, QStringLiteral("ファイルが壊れています"));
            mailbox.messages.append(std::move(message));
        }
        mailboxes.append(std::move(mailbox));
    }
    if (!in.atEnd())
        return Refuse(why, QStringLiteral("ファイルが壊れています"));
    return mailboxes;
}

} // namespace MailState
