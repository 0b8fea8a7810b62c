#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>

// Text on the wire and in the decoder is code page 932 (the Windows form of Shift_JIS). The
// program holds text as QString; this is the one place where bytes and characters meet.
//
// Bytes that code page 932 does not assign decode to U+FFFD, one per bad byte (a valid lead byte
// with a valid trail byte that names no character gives one U+FFFD for the pair), so a broken
// server line stays visible instead of losing characters.
namespace Cp932 {

inline constexpr char16_t Replacement = u'\uFFFD';
// What Encode writes for a character code page 932 cannot hold.
inline constexpr char Unencodable = '?';

QString Decode(QByteArrayView bytes);
QByteArray Encode(QStringView text);
bool CanEncode(QStringView text);

// The character of a single-byte code (0-255) or a double-byte code (lead * 256 + trail);
// U+FFFD when the code names no character.
QChar CharFromCode(quint16 code);
// The code of one character, as CharFromCode takes it; nothing for a character code page 932
// cannot hold.
std::optional<quint16> CodeOf(QChar ch);

// Decodes a byte stream that arrives in pieces: a double-byte character whose bytes come in two
// pieces stays whole.
class StreamDecoder
{
public:
    QString Decode(QByteArrayView bytes);
    // Ends the stream: a lead byte still waiting for its trail byte becomes U+FFFD.
    QString Flush();
    void Reset() { m_pendingLead = -1; }

private:
    int m_pendingLead = -1;
};

} // namespace Cp932
