/*
 * Turns generated messages into test input: header values sorted by how they are encoded, values
 * re-encoded in several charsets, and complete TOP replies. The factories are seeded with fixed
 * numbers, and the two functions that give header values share a seed, so they work on the same
 * messages. Each function builds its lists afresh and keeps no state between calls.
 */
#include "common/HeaderCorpus.h"

#include "support/MessageFactory.h"

#include <QStringEncoder>

#include <algorithm>

namespace HeaderCorpus {
namespace {

int WordCount(const QString& value)
{
    return int(value.count(QStringLiteral("=?iso-2022-jp?b?"), Qt::CaseInsensitive));
}

// Joins trimmed parts, starting over at the end of the list, until the value has at least the
// minimum length. The list must not be empty, as the index is taken modulo its size.
QString Long(const QList<QString>& parts, int minimum)
{
    QString value = QStringLiteral(" ");
    for (qsizetype i = 0; value.size() < minimum; ++i)
        value += parts[i % parts.size()].trimmed() + QLatin1Char(' ');
    return value;
}

// Escapes all but printable ASCII, and also the characters with a meaning inside a Q word: a space
// becomes =20, a byte 0x83 becomes =83.
QByteArray QEncoded(const QByteArray& bytes)
{
    QByteArray out;
    for (char c : bytes) {
        const uchar b = uchar(c);
        if (b > 0x20 && b < 0x7F && c != '=' && c != '?' && c != '_')
            out += c;
        else
            out += '=' + QByteArray::number(b, 16).toUpper().rightJustified(2, '0');
    }
    return out;
}

// The text's Japanese, from its first to its last character beyond ASCII, in words of at most
// eight characters.
QString Encoded(const QString& text, int kind)
{
    // For "Re: 会議 (3)" first is 4 and last is 6, so "Re: " and " (3)" stay outside the encoded
    // words. Text without Japanese gives an empty middle and comes back unchanged.
    qsizetype first = 0;
    while (first < text.size() && text[first].unicode() < 0x80)
        ++first;
    qsizetype last = text.size();
    while (last > first && text[last - 1].unicode() < 0x80)
        --last;
    const QString japanese = text.sliced(first, last - first);
    QList<QByteArray> words;
    // Each chunk is encoded by itself, so every word can be decoded without its neighbours.
    for (qsizetype pos = 0; pos < japanese.size(); pos += 8) {
        const QString chunk = japanese.mid(pos, 8);
        switch (kind) {
        case 0: words << "=?UTF-8?B?" + chunk.toUtf8().toBase64() + "?="; break;
        case 1: words << MessageFactory::EncodedWord(chunk); break;
        case 2: {
            QStringEncoder sjis("Shift_JIS");
            words << "=?Shift_JIS?Q?" + QEncoded(sjis.encode(chunk)) + "?=";
            break;
        }
        default: {
            QStringEncoder euc("EUC-JP");
            words << "=?EUC-JP?B?" + QByteArray(euc.encode(chunk)).toBase64() + "?=";
            break;
        }
        }
    }
    return text.first(first) + QString::fromLatin1(words.join(' ')) + text.sliced(last);
}

} // namespace

Kind MixedCharsets(int messages)
{
    Kind mixed{QStringLiteral("mixed charsets, half UTF-8"), {}};
    int japanese = 0;
    for (const GeneratedMessage& m : MessageFactory(7).MakeMany(messages)) {
        for (const GeneratedHeader* h : {&m.from, &m.subject}) {
            if (std::all_of(h->text.cbegin(), h->text.cend(),
                            [](QChar c) { return c.unicode() < 0x80; }))
                continue;
            // Every other value in UTF-8, the others in turn in the three Japanese charsets.
            const int kind = japanese % 2 == 0 ? 0 : 1 + (japanese / 2) % 3;
            mixed.values << QLatin1Char(' ') + Encoded(h->text, kind);
            // Counts Japanese values only, so the kinds run 0, 1, 0, 2, 0, 3, 0, 1 however many
            // ASCII values lie between.
            ++japanese;
        }
    }
    return mixed;
}

QList<Kind> HeaderValues(int messages)
{
    Kind ascii{QStringLiteral("plain ASCII"), {}};
    Kind one{QStringLiteral("one ISO-2022-JP word"), {}};
    Kind several{QStringLiteral("several ISO-2022-JP words"), {}};
    Kind longValues{QStringLiteral("long values (400+ characters)"), {}};
    QList<QString> asciiParts;
    QList<QString> wordParts;
    for (const GeneratedMessage& m : MessageFactory(7).MakeMany(messages)) {
        for (const GeneratedHeader* h : {&m.from, &m.subject}) {
            const QString value = QString::fromLatin1(h->firstLine);
            // Only ISO-2022-JP words are counted, so a value without one goes to the ASCII kind.
            switch (WordCount(value)) {
            case 0:
                ascii.values << value;
                asciiParts << value;
                break;
            case 1:
                one.values << value;
                wordParts << value;
                break;
            default:
                several.values << value;
                wordParts << value;
                break;
            }
        }
    }
    // As many long values as there are of the rarest other kind, half ASCII, half words.
    for (int i = 0; i < qMin(several.values.size(), one.values.size()); ++i) {
        const QList<QString>& parts = i % 2 == 0 ? asciiParts : wordParts;
        // Starts at one of the first 50 parts in turn, so that the long values differ: i = 53
        // takes the encoded values from index 3 on.
        longValues.values << Long(parts.mid(i % 50), 400);
    }
    return {ascii, one, several, longValues};
}

QList<QByteArray> TopReplies(int messages)
{
    QList<QByteArray> replies;
    for (const GeneratedMessage& m : MessageFactory(11).MakeMany(messages)) {
        const qsizetype blank = m.raw.indexOf("\r\n\r\n");
        const qsizetype bodyStart = blank + 4;
        const qsizetype bodyEnd = m.raw.indexOf("\r\n", bodyStart);
        // The size is that of the whole message, although the reply carries only its header and
        // first body line.
        QByteArray reply = "+OK " + QByteArray::number(m.raw.size()) + " octets\r\n";
        // Keeps the CRLF of the body line, so that the terminating dot stands on a line of its
        // own.
        reply += m.raw.left(bodyEnd + 2);
        if (reply.contains("\r\n.")) // dot-stuffing, as the server sends it
            reply.replace("\r\n.", "\r\n..");
        // Added after the dot-stuffing, which would otherwise double this dot too.
        reply += ".\r\n";
        replies << reply;
    }
    return replies;
}

} // namespace HeaderCorpus
