#include "settings/PasswordScrambler.h"

#include "decode/Cp932Codec.h"

namespace PasswordScrambler {
namespace {

// The scrambling works on code-page-932 codes: a single-byte character gives 0-255, a double-byte
// character its two bytes as one 16-bit value. Sums wrap around in 16 bits. Each scrambled code is
// kept as the one UTF-16 unit of the same value; with a base of at most 32 these are never
// surrogates, so the settings file holds them as they are.
//
// A password that code page 932 cannot hold (the account dialog refuses one, but a store must
// never corrupt what it is given) is scrambled byte by byte in its UTF-8 form behind a marker.
// Scrambled code-page-932 text never holds the marker: its codes lie below 0x0110, between 0x8130
// and 0xFD0F, or above 0xFFEF.
constexpr char16_t Utf8Marker = u'\u3000';
static_assert(ScrambleBase > 0 && ScrambleBase <= 32);

quint16 Key(qsizetype length) { return quint16(length % ScrambleBase + 1); }

quint16 Scramble(quint16 code, qsizetype position, quint16 key)
{
    const quint16 mask = quint16(ScrambleBase - key);
    const quint16 shifted = position % 2 == 1 ? quint16(code + key) : quint16(code - key);
    return shifted ^ mask;
}

quint16 Unscramble(quint16 code, qsizetype position, quint16 key)
{
    const quint16 mask = quint16(ScrambleBase - key);
    const quint16 unmasked = code ^ mask;
    return position % 2 == 1 ? quint16(unmasked - key) : quint16(unmasked + key);
}

QString ScrambleUtf8(const QString& password)
{
    const QByteArray bytes = password.toUtf8();
    const quint16 key = Key(bytes.size());
    QString out(1, QChar(Utf8Marker));
    for (qsizetype p = 1; p <= bytes.size(); ++p)
        out.append(QChar(Scramble(uchar(bytes[p - 1]), p, key)));
    return out;
}

QString UnscrambleUtf8(QStringView scrambled)
{
    const quint16 key = Key(scrambled.size());
    QByteArray bytes;
    bytes.reserve(scrambled.size());
    for (qsizetype p = 1; p <= scrambled.size(); ++p)
        bytes.append(char(Unscramble(scrambled[p - 1].unicode(), p, key) & 0xFF));
    return QString::fromUtf8(bytes);
}

} // namespace

QString ScramblePassword(const QString& password)
{
    QString out;
    out.reserve(password.size());
    const quint16 key = Key(password.size());
    for (qsizetype p = 1; p <= password.size(); ++p) {
        const auto code = Cp932::CodeOf(password[p - 1]);
        if (!code)
            return ScrambleUtf8(password);
        out.append(QChar(Scramble(*code, p, key)));
    }
    return out;
}

QString UnscramblePassword(const QString& scrambled)
{
    if (scrambled.startsWith(QChar(Utf8Marker)))
        return UnscrambleUtf8(QStringView(scrambled).mid(1));
    QString out;
    out.reserve(scrambled.size());
    const quint16 key = Key(scrambled.size());
    for (qsizetype p = 1; p <= scrambled.size(); ++p)
        out.append(Cp932::CharFromCode(Unscramble(scrambled[p - 1].unicode(), p, key)));
    return out;
}

} // namespace PasswordScrambler
