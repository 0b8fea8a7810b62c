#include "decode/modDecode.h"

#include "decode/Charsets.h"
#include "decode/Cp932Codec.h"

#include <QByteArray>
#include <QStringView>

#include <algorithm>
#include <optional>

namespace modDecode {
namespace {

constexpr char16_t Esc = 27;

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

// Writes the payload's bytes from out on, room for three a group, and returns where they end.
template <class Byte> Byte* Base64Write(QStringView payload, Byte* out)
{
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
        *out++ = Byte(b1);
        if (p + 2 < n && payload[p + 2] != u'=') {
            *out++ = Byte(b2);
            if (p + 3 < n && payload[p + 3] != u'=')
                *out++ = Byte(b3);
        }
    }
    return out;
}

qsizetype Base64Room(QStringView payload) { return (payload.size() + 3) / 4 * 3; }

QString Base64DecodeView(QStringView payload)
{
    QString out(Base64Room(payload), Qt::Uninitialized);
    char16_t* const begin = reinterpret_cast<char16_t*>(out.data());
    out.truncate(Base64Write(payload, begin) - begin);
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

// The conversion itself; line ends are left as they stand.
QString ConvertJis(QStringView jis)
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
    return out;
}

QString JisToSjisView(QStringView jis)
{
    QString out = ConvertJis(jis);
    // Every LF becomes CR LF, also one that already follows a CR.
    out.replace(u'\n', QStringLiteral("\r\n"));
    return out;
}

enum class Encoding { B, Q };

// An encoded word "=?charset?encoding?payload?=", a RFC 2231 language after a "*" in the charset
// accepted and ignored.
struct Word
{
    qsizetype start;
    qsizetype end; // after the "?="
    QStringView charset;
    Encoding encoding;
    QStringView payload;
};

// Printable ASCII but "?": the characters of a charset name and of a payload. A word holds no
// white space, so a search never runs past the next "?" or space; the scan stays linear however
// the value is built.
bool IsWordChar(char16_t c) { return c > 0x20 && c < 0x7F && c != u'?'; }

std::optional<Word> ParseWord(QStringView text, qsizetype start)
{
    const qsizetype n = text.size();
    qsizetype p = start + 2; // after "=?"
    while (p < n && IsWordChar(text[p].unicode()))
        ++p;
    if (p >= n || text[p] != u'?')
        return std::nullopt;
    QStringView charset = text.sliced(start + 2, p - start - 2);
    if (const qsizetype star = charset.indexOf(u'*'); star >= 0)
        charset = charset.first(star);
    if (charset.isEmpty() || p + 2 >= n || text[p + 2] != u'?')
        return std::nullopt;
    Encoding encoding;
    switch (text[p + 1].unicode()) {
    case u'B':
    case u'b': encoding = Encoding::B; break;
    case u'Q':
    case u'q': encoding = Encoding::Q; break;
    default: return std::nullopt;
    }
    const qsizetype payloadStart = p + 3;
    p = payloadStart;
    while (p < n && IsWordChar(text[p].unicode()))
        ++p;
    if (p + 1 >= n || text[p] != u'?' || text[p + 1] != u'=')
        return std::nullopt;
    return Word{start, p + 2, charset, encoding, text.sliced(payloadStart, p - payloadStart)};
}

// The next "=?" at or after from, or -1. Looking for the "=" alone is several times as fast.
qsizetype FindWordStart(QStringView text, qsizetype from)
{
    for (qsizetype at = text.indexOf(u'=', from); at >= 0; at = text.indexOf(u'=', at + 1))
        if (at + 1 < text.size() && text[at + 1] == u'?')
            return at;
    return -1;
}

bool IsBase64Char(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
           c == u'+' || c == u'/';
}

// Alphabet characters, then the padding that a short last group takes: "=" or none after three
// characters of a group, "==", "=" or none after two. A missing padding is accepted, as mailers
// leave it out; the empty payload is accepted too and decodes to nothing.
bool IsValidBase64(QStringView payload)
{
    qsizetype data = payload.size();
    while (data > 0 && payload[data - 1] == u'=')
        --data;
    const qsizetype padding = payload.size() - data;
    const qsizetype last = data % 4;
    if (last == 1 || (last == 0 && padding > 0) || (last == 3 && padding > 1) || padding > 2)
        return false;
    for (qsizetype i = 0; i < data; ++i)
        if (!IsBase64Char(payload[i].unicode()))
            return false;
    return true;
}

int HexValue(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    return -1;
}

// "_" is a space, "=" and two hex digits a byte, any other character itself. A "=" without two
// hex digits makes the payload malformed.
std::optional<QByteArray> QDecode(QStringView payload)
{
    QByteArray bytes;
    bytes.reserve(payload.size());
    const qsizetype n = payload.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = payload[i].unicode();
        if (c == u'_') {
            bytes += ' ';
        } else if (c == u'=') {
            const int high = i + 2 < n ? HexValue(payload[i + 1].unicode()) : -1;
            const int low = high >= 0 ? HexValue(payload[i + 2].unicode()) : -1;
            if (low < 0)
                return std::nullopt;
            bytes += char(high * 16 + low);
            i += 2;
        } else {
            bytes += char(c);
        }
    }
    return bytes;
}

QByteArray Base64Bytes(QStringView payload)
{
    QByteArray out(Base64Room(payload), Qt::Uninitialized);
    char* const begin = out.data();
    out.truncate(Base64Write(payload, begin) - begin);
    return out;
}

bool IsWhiteSpace(QStringView text)
{
    for (QChar c : text)
        if (c != u' ' && c != u'\t' && c != u'\r' && c != u'\n')
            return false;
    return true;
}

// Text between words as it stands; ISO-2022-JP written without encoded words (older Japanese
// mailers do) goes through the same JIS conversion as a word. Only 7-bit text can be that: a
// value read as UTF-8 or code page 932 keeps its characters.
void AppendText(QString& out, QStringView text)
{
    if (!text.contains(QLatin1StringView("\x1b$")) ||
        !std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; })) {
        out += text;
        return;
    }
    // The escapes of the older JIS standards switch to what our conversion knows: JIS X 0201
    // Roman and JIS C 6226 differ from ASCII and JIS X 0208 in a handful of characters only.
    QString jis = text.toString();
    jis.replace(QLatin1StringView("\x1b(J"), QLatin1StringView("\x1b(B"));
    jis.replace(QLatin1StringView("\x1b$@"), QLatin1StringView("\x1b$B"));
    // Raw text keeps its line ends: a CR LF in the value stays one CR LF.
    out += ConvertJis(jis);
}

// What one word gives: the text of an ISO-2022-JP word, which is converted on its own with its
// mode starting single-byte, or the bytes of a word in another charset.
struct Piece
{
    bool standsAlone = false;
    QString text;
    QByteArray bytes;
};

std::optional<Piece> Decode(const Word& word, const Charsets::Charset& charset)
{
    const bool jis = charset.kind == Charsets::Kind::Iso2022Jp;
    if (word.encoding == Encoding::Q) {
        std::optional<QByteArray> bytes = QDecode(word.payload);
        if (!bytes)
            return std::nullopt;
        if (jis)
            return Piece{true, Charsets::Decode(charset, *bytes), {}};
        return Piece{false, {}, std::move(*bytes)};
    }
    if (!IsValidBase64(word.payload))
        return std::nullopt;
    // The words of Japanese mail go from the payload to the text the way they always have.
    if (jis)
        return Piece{true, JisToSjisView(Base64DecodeView(word.payload)), {}};
    return Piece{false, {}, Base64Bytes(word.payload)};
}

// The bytes of adjacent words in one charset, decoded together so that a character split
// between two words comes out whole.
struct Run
{
    Charsets::Charset charset;
    QByteArray bytes;
};

void Flush(QString& out, std::optional<Run>& run)
{
    if (!run)
        return;
    out += Charsets::Decode(run->charset, run->bytes);
    run.reset();
}

} // namespace

QString DecodeHeader(const QString& value)
{
    qsizetype at = FindWordStart(value, 0);
    if (at < 0 && !value.contains(QChar(Esc)))
        return value;
    QString out;
    out.reserve(value.size());
    qsizetype copied = 0;   // the value before this is in out or in the run
    bool afterWord = false; // a decoded word ends at copied
    std::optional<Run> run;
    for (; at >= 0; at = FindWordStart(value, at)) {
        const std::optional<Word> word = ParseWord(value, at);
        if (!word) {
            at += 2;
            continue;
        }
        at = word->end; // a word that is not decoded stays as it stands
        const Charsets::Charset charset = Charsets::Find(word->charset);
        if (!charset.IsKnown())
            continue;
        std::optional<Piece> piece = Decode(*word, charset);
        if (!piece)
            continue;

        // White space between two adjacent words is dropped; any other text ends the run.
        const QStringView between = QStringView(value).sliced(copied, word->start - copied);
        if (!afterWord || !IsWhiteSpace(between)) {
            Flush(out, run);
            AppendText(out, between);
        }
        copied = word->end;
        afterWord = true;

        if (piece->standsAlone) {
            Flush(out, run);
            out += piece->text;
        } else if (run && run->charset == charset) {
            run->bytes += piece->bytes;
        } else {
            Flush(out, run);
            run = Run{charset, std::move(piece->bytes)};
        }
    }
    Flush(out, run);
    AppendText(out, QStringView(value).sliced(copied));
    return out;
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
