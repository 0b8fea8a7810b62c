#include "decode/Charsets.h"

#include "decode/Cp932Codec.h"
#include "decode/modDecode.h"

#include <QHash>
#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace Charsets {
namespace {

struct Entry
{
    QLatin1StringView name;
    Kind kind;
};

// Names that are decoded here rather than by a system converter. Mailers label code-page-932
// text as Shift_JIS, and the code page's extra rows (circled numbers and the like) must come out
// as they do everywhere else in the program.
constexpr std::array Table{
    Entry{QLatin1StringView("iso-2022-jp"), Kind::Iso2022Jp},
    Entry{QLatin1StringView("utf-8"), Kind::Utf8},
    Entry{QLatin1StringView("utf8"), Kind::Utf8},
    Entry{QLatin1StringView("us-ascii"), Kind::Ascii},
    Entry{QLatin1StringView("ascii"), Kind::Ascii},
    Entry{QLatin1StringView("iso-8859-1"), Kind::Latin1},
    Entry{QLatin1StringView("latin1"), Kind::Latin1},
    Entry{QLatin1StringView("shift_jis"), Kind::Cp932},
    Entry{QLatin1StringView("shift-jis"), Kind::Cp932},
    Entry{QLatin1StringView("sjis"), Kind::Cp932},
    Entry{QLatin1StringView("x-sjis"), Kind::Cp932},
    Entry{QLatin1StringView("ms_kanji"), Kind::Cp932},
    Entry{QLatin1StringView("csshiftjis"), Kind::Cp932},
    Entry{QLatin1StringView("cp932"), Kind::Cp932},
    Entry{QLatin1StringView("ms932"), Kind::Cp932},
    Entry{QLatin1StringView("windows-31j"), Kind::Cp932},
    Entry{QLatin1StringView("cswindows31j"), Kind::Cp932},
};

// Opening a system converter costs about ten times what a short word's decoding does, so each
// name's converter is kept. A server could name any number of charsets; past this many the
// cache starts over.
constexpr qsizetype MaxCached = 64;

struct Cache
{
    // nullptr for a name that no converter knows.
    QHash<QString, std::shared_ptr<QStringDecoder>> decoders;
};

Cache& TheCache()
{
    thread_local Cache cache;
    return cache;
}

std::shared_ptr<QStringDecoder> SystemDecoder(QStringView name)
{
    Cache& cache = TheCache();
    const QString key = name.toString().toLower();
    const auto it = cache.decoders.constFind(key);
    if (it != cache.decoders.cend())
        return *it;
    if (cache.decoders.size() >= MaxCached)
        cache.decoders.clear();
    auto decoder = std::make_shared<QStringDecoder>(key.toLatin1().constData());
    if (!decoder->isValid())
        decoder.reset();
    cache.decoders.insert(key, decoder);
    return decoder;
}

// The UTF-16 and UTF-32 converters pass surrogate code units through as they come: half a pair
// would reach the list and the JSON output, which strict readers refuse. Each shows as U+FFFD.
void ReplaceLoneSurrogates(QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i; // a whole pair
        else if (c.isSurrogate())
            text[i] = QChar(Cp932::Replacement);
    }
}

} // namespace

Charset Find(QStringView name)
{
    // Words in a row mostly name the same charset: the last answer is kept.
    thread_local QString lastName;
    thread_local Charset lastCharset;
    if (!lastName.isNull() && name.compare(lastName, Qt::CaseInsensitive) == 0)
        return lastCharset;
    Charset found;
    for (const Entry& entry : Table) {
        if (name.compare(entry.name, Qt::CaseInsensitive) == 0) {
            found.kind = entry.kind;
            break;
        }
    }
    // Converter names are ASCII; anything else names no charset.
    const bool ascii = std::all_of(
        name.begin(), name.end(), [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7F; });
    if (found.kind == Kind::Unknown && ascii) {
        if (std::shared_ptr<QStringDecoder> decoder = SystemDecoder(name))
            found = {Kind::System, std::move(decoder)};
    }
    lastName = name.toString();
    lastCharset = found;
    return found;
}

QString Decode(const Charset& charset, QByteArrayView bytes)
{
    switch (charset.kind) {
    case Kind::Unknown: return {};
    case Kind::Iso2022Jp: return modDecode::JisToSjis(QString::fromLatin1(bytes));
    case Kind::Utf8: return QString::fromUtf8(bytes);
    case Kind::Latin1: return QString::fromLatin1(bytes);
    case Kind::Ascii: {
        QString text = QString::fromLatin1(bytes);
        for (QChar& c : text)
            if (c.unicode() >= 0x80)
                c = QChar(Cp932::Replacement);
        return text;
    }
    case Kind::Cp932: return Cp932::Decode(bytes);
    case Kind::System: {
        QStringDecoder& decoder = *charset.decoder;
        // Each run of bytes starts afresh; a sequence cut short at the end of the last one is
        // dropped.
        decoder.resetState();
        QString text = decoder.decode(bytes);
        // The converters mark bytes they cannot read with U+001A; a real SUB character has no
        // place in a header, so every one shows as the usual replacement character.
        text.replace(QChar(0x1A), QChar(Cp932::Replacement));
        ReplaceLoneSurrogates(text);
        return text;
    }
    }
    return {};
}

} // namespace Charsets
