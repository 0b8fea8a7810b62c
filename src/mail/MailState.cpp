#include "mail/MailState.h"

#include "platform/StateFile.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QIODevice>
#include <QtEndian>

#include <zlib.h>

namespace MailState {

namespace {

// Every format begins with "MIROBU-MAILSTATE" and its number, big-endian.
//
// Format 2, the one written, in little-endian numbers:
//   checksum        u32, CRC-32 of all the bytes after it
//   builder         u32, the RowBuilderVersion that made the texts
//   mailboxes       u32, then for each: key (u32 length, UTF-8), messages (u32), and for each:
//     id (u8 length, bytes), size (i64), header (u16 length, bytes),
//     texts (u8: 0 none, 1 sender, subject and date follow, each a u16 length and as many
//     UTF-16 units: a start copies them into its strings as they are)
//
// Format 1, still read so that an upgraded program keeps what the older one told: a QDataStream
// of the mailboxes (key, count, then id, size and header of each message) and the SHA-256 of all
// before it in the last 32 bytes.
constexpr char Magic[] = "MIROBU-MAILSTATE";
constexpr qsizetype MagicSize = sizeof Magic - 1;
constexpr quint32 Format = 2;
constexpr quint32 FirstFormat = 1;
constexpr qsizetype Sha256Size = 32;
constexpr qsizetype ChecksumStart = MagicSize + 4;
constexpr qsizetype BodyStart = ChecksumStart + 4;

// The file is replaced whole by a rename (StateFile::Write), so a write cut off leaves the file
// before it; what remains is damage on the disk or a copy cut short. CRC-32 finds every change
// of up to 32 bits in a row and all but one in 2^32 of any other, at a small part of the cost of a
// cryptographic digest. Someone who can write the file can write a matching digest of any kind,
// so a stronger one would guard against nothing more.
quint32 Checksum(QByteArrayView bytes)
{
    return quint32(crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                           size_t(bytes.size())));
}

std::nullopt_t Refuse(QString* why, const QString& text)
{
    if (why)
        *why = text;
    return std::nullopt;
}

QString Damaged() { return QStringLiteral("ファイルが壊れています"); }

class Writer
{
public:
    explicit Writer(QByteArray& bytes) : m_bytes(bytes) {}
    template <typename T> void Number(T value)
    {
        char little[sizeof(T)];
        qToLittleEndian(value, little);
        m_bytes.append(little, sizeof little);
    }
    template <typename Length> void Counted(QByteArrayView bytes)
    {
        Number(Length(bytes.size()));
        m_bytes.append(bytes);
    }
    void Text(QStringView text)
    {
        Number(quint16(text.size()));
        if (text.isEmpty())
            return; // an empty text (a message without a date) may have no characters at all
        const qsizetype at = m_bytes.size();
        m_bytes.resize(at + 2 * text.size());
        qToLittleEndian<quint16>(text.utf16(), text.size(), m_bytes.data() + at);
    }

private:
    QByteArray& m_bytes;
};

// Reads the numbers and counted strings of format 2, never beyond the end: a read past it, or a
// length beyond its bound, leaves the reader failed and every later read empty.
class Reader
{
public:
    explicit Reader(QByteArrayView bytes) : m_bytes(bytes) {}
    bool Failed() const { return m_failed; }
    bool AtEnd() const { return m_pos == m_bytes.size(); }
    template <typename T> T Number()
    {
        const char* at = Take(sizeof(T));
        return at ? qFromLittleEndian<T>(at) : T{};
    }
    template <typename Length> QByteArrayView Counted(qsizetype bound)
    {
        const qsizetype size = Number<Length>();
        if (size > bound)
            m_failed = true;
        const char* at = Take(size);
        return at ? QByteArrayView(at, size) : QByteArrayView();
    }

    QString Text(qsizetype bound)
    {
        const qsizetype size = Number<quint16>();
        if (size > bound)
            m_failed = true;
        const char* at = Take(2 * size);
        if (!at || size == 0)
            return {};
        QString text(size, Qt::Uninitialized);
        qFromLittleEndian<quint16>(at, size, text.data());
        return text;
    }

private:
    const char* Take(qsizetype size)
    {
        if (m_failed || m_bytes.size() - m_pos < size) {
            m_failed = true;
            return nullptr;
        }
        const char* at = m_bytes.data() + m_pos;
        m_pos += size;
        return at;
    }
    QByteArrayView m_bytes;
    qsizetype m_pos = 0;
    bool m_failed = false;
};

std::optional<QList<RememberedMailbox>> ParseFirstFormat(QByteArrayView bytes, QString* why)
{
    if (bytes.size() < MagicSize + Sha256Size)
        return Refuse(why, Damaged());
    const QByteArrayView body = bytes.first(bytes.size() - Sha256Size);
    if (QCryptographicHash::hash(body, QCryptographicHash::Sha256) != bytes.last(Sha256Size))
        return Refuse(why, Damaged());

    const QByteArray copy = body.toByteArray();
    QDataStream in(copy);
    in.setVersion(QDataStream::Qt_6_4);
    in.skipRawData(int(MagicSize + 4));
    quint32 mailboxCount = 0;
    in >> mailboxCount;
    if (in.status() != QDataStream::Ok || mailboxCount > quint32(MaxMailboxes))
        return Refuse(why, Damaged());
    QList<RememberedMailbox> mailboxes;
    for (quint32 m = 0; m < mailboxCount; ++m) {
        RememberedMailbox mailbox;
        quint32 messageCount = 0;
        in >> mailbox.key >> messageCount;
        if (in.status() != QDataStream::Ok || messageCount > quint32(MaxMessages))
            return Refuse(why, Damaged());
        for (quint32 n = 0; n < messageCount; ++n) {
            RememberedMessage message;
            in >> message.id >> message.size >> message.header;
            if (in.status() != QDataStream::Ok || message.id.isEmpty() ||
                message.id.size() > MaxIdLength || message.header.size() > MaxHeaderLength ||
                message.size < 0)
                return Refuse(why, Damaged());
            mailbox.messages.append(std::move(message));
        }
        mailboxes.append(std::move(mailbox));
    }
    if (!in.atEnd())
        return Refuse(why, Damaged());
    return mailboxes;
}

bool Fits(const RememberedTexts& texts)
{
    return texts.sender.size() <= MaxTextLength && texts.subject.size() <= MaxTextLength &&
           texts.date.size() <= MaxTextLength;
}

// One message of format 2, with its texts unless withoutTexts.
void WriteMessage(Writer& out, const RememberedMessage& message, bool withoutTexts)
{
    out.Counted<quint8>(message.id);
    out.Number(qint64(message.size));
    out.Counted<quint16>(message.header);
    const bool texts = message.texts && !withoutTexts && Fits(*message.texts);
    out.Number(quint8(texts ? 1 : 0));
    if (texts)
        for (const QString* text :
             {&message.texts->sender, &message.texts->subject, &message.texts->date})
            out.Text(*text);
}

} // namespace

QByteArray Serialize(const QList<RememberedMailbox>& mailboxes, quint32 builderVersion)
{
    QByteArray bytes(Magic, MagicSize);
    bytes.resize(ChecksumStart);
    qToBigEndian(Format, bytes.data() + MagicSize);
    Writer out(bytes);
    out.Number(quint32(0)); // the checksum, once the rest is written
    out.Number(builderVersion);
    // What a file may not hold is left out here, so that every file written can be read.
    QList<std::pair<const RememberedMailbox*, QByteArray>> keptMailboxes;
    for (const RememberedMailbox& mailbox : mailboxes) {
        QByteArray key = mailbox.key.toUtf8();
        if (keptMailboxes.size() < MaxMailboxes && key.size() <= MaxKeyLength)
            keptMailboxes.emplaceBack(&mailbox, std::move(key));
    }
    out.Number(quint32(keptMailboxes.size()));
    // The file stays within what a start reads (StateFile::MaxSize), the key and count of every
    // mailbox included: the messages past that are not remembered, and are fetched and told
    // again as on a first start.
    qsizetype reserved = 0;
    for (const auto& mailboxKept : std::as_const(keptMailboxes))
        reserved += 8 + mailboxKept.second.size();
    for (const auto& [mailboxKept, key] : std::as_const(keptMailboxes)) {
        const RememberedMailbox& mailbox = *mailboxKept;
        QList<const RememberedMessage*> kept;
        for (const RememberedMessage& message : mailbox.messages) {
            if (kept.size() == MaxMessages)
                break;
            if (!message.id.isEmpty() && message.id.size() <= MaxIdLength &&
                message.header.size() <= MaxHeaderLength && message.size >= 0)
                kept.append(&message);
        }
        out.Counted<quint32>(key);
        const qsizetype countAt = bytes.size();
        out.Number(quint32(0)); // the count, once the messages that fit are written
        reserved -= 8 + key.size();
        quint32 written = 0;
        for (const RememberedMessage* message : std::as_const(kept)) {
            const qsizetype before = bytes.size();
            WriteMessage(out, *message, before >= TextBudget);
            if (bytes.size() + reserved > StateFile::MaxSize) {
                bytes.truncate(before);
                break;
            }
            ++written;
        }
        qToLittleEndian(written, bytes.data() + countAt);
    }
    const quint32 checksum = Checksum(QByteArrayView(bytes).sliced(BodyStart));
    qToLittleEndian(checksum, bytes.data() + ChecksumStart);
    return bytes;
}

std::optional<QList<RememberedMailbox>> Parse(QByteArrayView bytes, QString* why,
                                              quint32 builderVersion)
{
    if (bytes.size() < MagicSize + 4 || bytes.first(MagicSize) != Magic)
        return Refuse(why, QStringLiteral("このプログラムのファイルではありません"));
    const quint32 format = qFromBigEndian<quint32>(bytes.data() + MagicSize);
    if (format == FirstFormat)
        return ParseFirstFormat(bytes, why);
    if (format != Format)
        return Refuse(why, QStringLiteral("新しい形式のファイルです"));
    if (bytes.size() < BodyStart || qFromLittleEndian<quint32>(bytes.data() + ChecksumStart) !=
                                        Checksum(bytes.sliced(BodyStart)))
        return Refuse(why, Damaged());

    Reader in(bytes.sliced(BodyStart));
    const bool textsOfThisBuilder = in.Number<quint32>() == builderVersion;
    const quint32 mailboxCount = in.Number<quint32>();
    if (in.Failed() || mailboxCount > quint32(MaxMailboxes))
        return Refuse(why, Damaged());
    QList<RememberedMailbox> mailboxes;
    mailboxes.reserve(mailboxCount);
    for (quint32 m = 0; m < mailboxCount; ++m) {
        RememberedMailbox mailbox;
        mailbox.key = QString::fromUtf8(in.Counted<quint32>(MaxKeyLength));
        const quint32 messageCount = in.Number<quint32>();
        if (in.Failed() || messageCount > quint32(MaxMessages))
            return Refuse(why, Damaged());
        mailbox.messages.reserve(messageCount);
        for (quint32 n = 0; n < messageCount; ++n) {
            RememberedMessage message;
            message.id = in.Counted<quint8>(MaxIdLength).toByteArray();
            message.size = in.Number<qint64>();
            message.header = in.Counted<quint16>(MaxHeaderLength).toByteArray();
            const quint8 texts = in.Number<quint8>();
            if (texts == 1) {
                RememberedTexts read;
                read.sender = in.Text(MaxTextLength);
                read.subject = in.Text(MaxTextLength);
                read.date = in.Text(MaxTextLength);
                if (textsOfThisBuilder)
                    message.texts = std::move(read);
            }
            if (in.Failed() || message.id.isEmpty() || message.size < 0 || texts > 1)
                return Refuse(why, Damaged());
            mailbox.messages.append(std::move(message));
        }
        mailboxes.append(std::move(mailbox));
    }
    if (!in.AtEnd())
        return Refuse(why, Damaged());
    return mailboxes;
}

} // namespace MailState
