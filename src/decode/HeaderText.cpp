#include "decode/HeaderText.h"

#include "decode/Cp932Codec.h"
#include "decode/modDecode.h"

#include <QStringDecoder>

#include <algorithm>

namespace HeaderText {
namespace {

bool IsControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool IsDirectionOverride(char16_t c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Whether the quoted string that ended just before pos is a display name: the next "<" comes
// before any "@" or "," (a quoted local part is followed by its "@").
bool IsDisplayName(QStringView value, qsizetype pos)
{
    for (; pos < value.size(); ++pos) {
        const QChar c = value[pos];
        if (c == u'<')
            return true;
        if (c == u'@' || c == u',')
            return false;
    }
    return false;
}

} // namespace

QString RawText(QByteArrayView bytes)
{
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return uchar(c) < 0x80; }))
        return QString::fromLatin1(bytes);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    return Cp932::Decode(bytes);
}

QString DecodeSender(const QString& value)
{
    if (!value.contains(u'"'))
        return modDecode::DecodeHeader(value);
    QString out;
    qsizetype pos = 0; // the value before pos is in out
    for (;;) {
        const qsizetype open = value.indexOf(u'"', pos);
        if (open < 0)
            break;
        QString name;
        qsizetype close = open + 1;
        for (; close < value.size() && value[close] != u'"'; ++close) {
            if (value[close] == u'\\' && close + 1 < value.size())
                ++close;
            name += value[close];
        }
        // A quote that is never closed stays as it stands, with what follows it.
        if (close >= value.size())
            break;
        out += modDecode::DecodeHeader(value.sliced(pos, open - pos));
        if (IsDisplayName(value, close + 1))
            out += modDecode::DecodeHeader(name);
        else // a quoted local part belongs to the address and is kept whole
            out += QStringView(value).sliced(open, close + 1 - open);
        pos = close + 1;
    }
    out += modDecode::DecodeHeader(value.sliced(pos));
    return out;
}

QString Shown(QStringView value)
{
    // Written in place: every value of every row passes through here.
    QString out(value.size(), Qt::Uninitialized);
    char16_t* const begin = reinterpret_cast<char16_t*>(out.data());
    char16_t* next = begin;
    const qsizetype n = value.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = value[i].unicode();
        if (!IsControl(c)) {
            if (!IsDirectionOverride(c))
                *next++ = c;
            continue;
        }
        if (c == u'\r' && i + 1 < n && value[i + 1] == u'\n')
            ++i;
        *next++ = u' ';
    }
    const char16_t* first = begin;
    while (first < next && *first == u' ')
        ++first;
    while (next > first && next[-1] == u' ')
        --next;
    if (first > begin)
        return QString(reinterpret_cast<const QChar*>(first), next - first);
    out.truncate(next - begin);
    return out;
}

} // namespace HeaderText
