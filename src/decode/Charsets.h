#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <memory>

class QStringDecoder;

// The character sets a header may name, looked up by name without regard to case. A few are
// decoded here directly; every other one that the system's converters (ICU) know goes through
// QStringDecoder, one converter per name, kept for the next value.
namespace Charsets {

enum class Kind {
    Unknown,
    Iso2022Jp, // our own ISO-2022-JP path; each encoded word stands on its own
    Utf8,
    Ascii,
    Latin1,
    Cp932, // Shift_JIS and its Windows names: the program's own code-page-932 codec
    System,
};

struct Charset
{
    Kind kind = Kind::Unknown;
    std::shared_ptr<QStringDecoder> decoder; // for Kind::System
    bool IsKnown() const { return kind != Kind::Unknown; }
    bool operator==(const Charset&) const = default;
};

Charset Find(QStringView name);

// The text of bytes in the charset. Bytes the charset cannot read show as U+FFFD.
QString Decode(const Charset& charset, QByteArrayView bytes);

} // namespace Charsets
