#include "decode/modDecode.h"

#include "decode/AsciiCase.h"
#include "platform/Cp932Codec.h"

#include <QList>
#include <QSet>
#include <QStringView>

namespace modDecode {
namespace {

// The prefix is matched without regard to case on an ASCII-lower-cased copy of the value.
constexpr QLatin1StringView WordPrefixLower("=?iso-2022-jp?b?");
constexpr qsizetype WordPrefixLength = 16;
constexpr QStringView WordSuffix = u"?=";
constexpr qsizetype SuffixLength = 2;

constexpr char16_t Esc = 27;

// Replacing every occurrence of a word in the whole result costs one pass over the result per
// distinct word. Up to this many characters of such passes the words are replaced exactly that
// way; beyond it (only values far longer than any header line, full of different words) each word
// is replaced where it was found, in one pass. The two give the same text unless a word's text
// also stands where the search does not find it (inside another word) or a decoded text, with
// what stands around it, spells out a word; no real header does either.
constexpr qint64 ExactReplaceBudget = qint64(1) << 24;

qint16 ValueOf(QChar ch)
{
    const char16_t c = ch.unicode();
    if (c >= u'A' && c <= u'Z')
        return qint16(c - u'A');
    if (c >= u'a' && c <= u'z')
        return qint16(c - u'a' + 26);
    if (c >= u'0' && c <= u'9')
        return qint16(c - u'0' + 52);
    if (c == u'+')
        return 62;
    if (c == u'/')
        return 63;
    return 0;
}

QString Base64DecodeView(QStringView payload)
{
    QString out;
    out.reserve(payload.size() / 4 * 3 + 3);
    const qsizetype n = payload.size();
    for (qsizetype p = 0; p < n; p += 4) {
        // Characters outside the alphabet, "=" and places past the end all count 0 and keep
        // their place in the group.
        const qint32 x1 = ValueOf(payload[p]);
        const qint32 x2 = p + 1 < n ? ValueOf(payload[p + 1]) : 0;
        const qint32 x3 = p + 2 < n ? ValueOf(payload[p + 2]) : 0;
        const qint32 x4 = p + 3 < n ? ValueOf(payload[p + 3]) : 0;
        const qint32 b1 = (ShiftLeft(x1, 2) & 255) + (ShiftRight(x2, 4) & 255);
        const qint32 b2 = (ShiftLeft(x2, 4) & 255) + (ShiftRight(x3, 2) & 255);
        const qint32 b3 = (ShiftLeft(x3, 6) & 255) + (x4 & 255);
        out += QChar(char16_t(b1));
        if (p + 2 < n && payload[p + 2] != u'=') {
            out += QChar(char16_t(b2));
            if (p + 3 < n && payload[p + 3] != u'=')
                out += QChar(char16_t(b3));
        }
    }
    return out;
}

QChar PairChar(qint32 c1, qint32 c2)
{
    qint32 t = c1 % 2 != 0 ? c2 + 31 : c2 + 125;
    if (t >= 127)
        ++t;
    const qint32 trail = t % 256;
    qint32 h = (c1 - 1) / 2;
    h += h >= 47 ? 177 : 113;
    const qint32 code = ShiftLeft(h, 8) + trail;
    // Only a first character far outside JIS X 0208 gets a lead byte above 255.
    if (code > 0xFFFF)
        return QChar(Cp932::Replacement);
    return Cp932::CharFromCode(quint16(code));
}

bool IsEscape(QStringView jis, qsizetype i, char16_t second)
{
    return i + 2 < jis.size() && jis[i] == QChar(Esc) && jis[i + 1] == QChar(second) &&
           jis[i + 2] == u'B';
}

QString JisToSjisView(QStringView jis)
{
    QString out;
    out.reserve(jis.size());
    bool doubleByte = false;
    const qsizetype n = jis.size();
    qsizetype i = 0;
    while (i < n) {
        if (IsEscape(jis, i, u'$')) {
            doubleByte = true;
            i += 3;
            continue;
        }
        if (IsEscape(jis, i, u'(')) {
            doubleByte = false;
            i += 3;
            continue;
        }
        const QChar c = jis[i];
        const char16_t code = c.unicode();
        if (code < 33 || code > 126 || !doubleByte) {
            // A byte above 127 is never ISO-2022-JP; it is shown as its code-page-932 character
            // (half-width katakana, or the replacement character) so that it stays visible. A
            // character above 255 is no byte at all and is copied as it is.
            if (code > 127 && code < 256)
                out += Cp932::CharFromCode(code);
            else
                out += c;
            ++i;
            continue;
        }
        // An unpaired last character in double-byte mode is dropped.
        if (i + 1 >= n)
            break;
        out += PairChar(code, jis[i + 1].unicode());
        i += 2;
    }
    // Every LF becomes CR LF, also one that already follows a CR.
    out.replace(u'\n', QStringLiteral("\r\n"));
    return out;
}

// One encoded word of the value: the prefix starts at start, the suffix "?=" at suffix.
struct Word
{
    qsizetype start;
    qsizetype suffix;
};

QStringView TextOf(QStringView value, const Word& word)
{
    return value.sliced(word.start, word.suffix + SuffixLength - word.start);
}

// An empty payload decodes to nothing, so its word is removed from the value.
QString Decode(QStringView value, const Word& word)
{
    const qsizetype payloadStart = word.start + WordPrefixLength;
    return JisToSjisView(Base64DecodeView(value.sliced(payloadStart, word.suffix - payloadStart)));
}

// The encoded words of the value in the order the search meets them.
QList<Word> FindWords(QStringView value)
{
    const QString lower = AsciiLower(value);
    QList<Word> words;
    qsizetype pos = 0;
    for (;;) {
        const qsizetype start = lower.indexOf(WordPrefixLower, pos);
        if (start < 0)
            break;
        const qsizetype suffix = value.indexOf(WordSuffix, start);
        // A prefix without any "?=" after it ends the search: the rest of the value stands as
        // it is.
        if (suffix < 0)
            break;
        pos = suffix + SuffixLength;
        // A payload beginning with "=" makes the prefix's last "?" the first "?=": no word. It
        // stays as it stands and the search goes on after that "?=".
        if (suffix < start + WordPrefixLength)
            continue;
        words.append({start, suffix});
    }
    return words;
}

// Each distinct word replaces every occurrence of its text in the result, in the order the words
// were found. A repeated word is not replaced again: its occurrences went with the first one.
QString ReplaceEverywhere(const QString& value, const QList<Word>& words)
{
    QString result = value;
    QSet<QStringView> done;
    qint64 work = 0;
    for (const Word& word : words) {
        const QStringView text = TextOf(value, word);
        if (done.contains(text))
            continue;
        done.insert(text);
        // Decoded texts that spell out further words could make the result grow from pass to
        // pass; decoding ends once the passes have cost twice what the value allowed.
        work += result.size();
        if (work > 2 * ExactReplaceBudget)
            break;
        const QString replacement = Decode(value, word);
        result.replace(text.data(), text.size(), replacement.constData(), replacement.size());
    }
    return result;
}

QString ReplaceWhereFound(const QString& value, const QList<Word>& words)
{
    QString result;
    result.reserve(value.size());
    qsizetype pos = 0;
    for (const Word& word : words) {
        result += QStringView(value).sliced(pos, word.start - pos);
        result += Decode(value, word);
        pos = word.suffix + SuffixLength;
    }
    result += QStringView(value).sliced(pos);
    return result;
}

} // namespace

QString DecodeHeader(const QString& value)
{
    const QList<Word> words = FindWords(value);
    if (words.isEmpty())
        return value;
    QSet<QStringView> distinct;
    for (const Word& word : words)
        distinct.insert(TextOf(value, word));
    if (qint64(distinct.size()) * value.size() <= ExactReplaceBudget)
        return ReplaceEverywhere(value, words);
    return ReplaceWhereFound(value, words);
}

QString Base64Decode(const QString& payload) { return Base64DecodeView(payload); }

qint16 Base64Value(const QString& ch)
{
    // Only the first character counts; the empty text is worth 0.
    return ch.isEmpty() ? qint16(0) : ValueOf(ch.front());
}

QString JisToSjis(const QString& jis) { return JisToSjisView(jis); }

QString JisPairToSjis(const QString& first, const QString& second)
{
    // A missing character counts as code 0.
    const qint32 c1 = first.isEmpty() ? 0 : first.front().unicode();
    const qint32 c2 = second.isEmpty() ? 0 : second.front().unicode();
    return QString(PairChar(c1, c2));
}

qint32 ShiftLeft(qint32 value, qint16 count)
{
    if (count <= 0)
        return value;
    if (count >= 32)
        return 0;
    // Unsigned, so that bits shifted out of the top are lost instead of overflowing.
    return qint32(quint32(value) << count);
}

qint32 ShiftRight(qint32 value, qint16 count)
{
    if (count <= 0)
        return value;
    if (count >= 32)
        return 0;
    // Halving count times, each time toward zero, is one division toward zero.
    return qint32(qint64(value) / (qint64(1) << count));
}

} // namespace modDecode
