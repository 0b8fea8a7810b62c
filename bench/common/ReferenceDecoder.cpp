/*
 * Decodes encoded words in header values with Qt's own converters, in two variants. Both walk the
 * value from left to right, with pos marking the end of what has been emitted, and copy the
 * remainder unchanged at the end. The first handles one charset in B encoding and keeps all text
 * between words; the second takes the charset and encoding from each word and drops blank gaps
 * between decoded ones.
 */
#include "common/ReferenceDecoder.h"

#include <QByteArray>
#include <QStringDecoder>

namespace {

const QString Prefix = QStringLiteral("=?ISO-2022-JP?B?");
constexpr QStringView Suffix = u"?=";

} // namespace

bool ReferenceDecoder::IsAvailable() { return QStringDecoder("ISO-2022-JP").isValid(); }

QString ReferenceDecoder::Decode(const QString& value)
{
    QString out;
    qsizetype pos = 0;
    for (;;) {
        const qsizetype start = value.indexOf(Prefix, pos, Qt::CaseInsensitive);
        if (start < 0)
            break;
        const qsizetype payload = start + Prefix.size();
        const qsizetype end = value.indexOf(Suffix, payload);
        // A word without its end stops the search, and it is copied as it stands with the rest.
        if (end < 0)
            break;
        out += QStringView(value).sliced(pos, start - pos);
        // Each word stands on its own, so each gets a converter in its first state.
        QStringDecoder jis("ISO-2022-JP");
        out += jis.decode(QByteArray::fromBase64(value.sliced(payload, end - payload).toLatin1()));
        pos = end + Suffix.size();
    }
    out += QStringView(value).sliced(pos);
    return out;
}

namespace {

QByteArray QDecoded(const QString& payload)
{
    QByteArray bytes;
    for (qsizetype i = 0; i < payload.size(); ++i) {
        if (payload[i] == u'_') {
            bytes += ' ';
        } else if (payload[i] == u'=' && i + 2 < payload.size()) {
            // Two hex digits make one byte: "=41" gives 0x41, the letter A. Charset conversion
            // comes later, because one character may span several of these bytes.
            bytes += char(payload.mid(i + 1, 2).toInt(nullptr, 16));
            i += 2;
        } else {
            bytes += char(payload[i].unicode());
        }
    }
    return bytes;
}

} // namespace

QString CharsetReferenceDecoder::Decode(const QString& value)
{
    QString out;
    qsizetype pos = 0;
    bool afterWord = false;
    for (qsizetype start = value.indexOf(QLatin1StringView("=?")); start >= 0;
         start = value.indexOf(QLatin1StringView("=?"), start + 2)) {
        const qsizetype charsetEnd = value.indexOf(u'?', start + 2);
        // Skipping a malformed or unknown word leaves pos where it was, so its text is emitted
        // verbatim later.
        if (charsetEnd < 0 || charsetEnd + 2 >= value.size() || value[charsetEnd + 2] != u'?')
            continue;
        const QChar encoding = value[charsetEnd + 1].toUpper();
        // The search starts behind the delimiter: in "?Q?=41?=" the delimiter and the first "="
        // would otherwise pass for the end mark.
        const qsizetype end = value.indexOf(Suffix, charsetEnd + 3);
        if (end < 0 || (encoding != u'B' && encoding != u'Q'))
            continue;
        QString charset = value.sliced(start + 2, charsetEnd - start - 2);
        if (const qsizetype star = charset.indexOf(u'*'); star >= 0)
            charset.truncate(star); // the language
        QStringDecoder decoder(charset.toLatin1().constData());
        if (!decoder.isValid())
            continue;
        const QString payload = value.sliced(charsetEnd + 3, end - charsetEnd - 3);
        const QByteArray bytes =
            encoding == u'B' ? QByteArray::fromBase64(payload.toLatin1()) : QDecoded(payload);
        const QStringView between = QStringView(value).sliced(pos, start - pos);
        // A skipped word counts as text in the gap, so the white space around it survives.
        if (!afterWord || !between.trimmed().isEmpty())
            out += between;
        out += decoder.decode(bytes);
        pos = end + Suffix.size();
        // The loop's step adds 2, so the next search begins exactly at pos.
        start = pos - 2;
        afterWord = true;
    }
    out += QStringView(value).sliced(pos);
    return out;
}
