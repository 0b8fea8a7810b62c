#pragma once

#include <QString>

// Decoding of RFC 2047 encoded words in header values: any charset the system knows, B and Q.
// ISO-2022-JP, the charset of Japanese mail, goes through our own Base64 and JIS conversion below.
// Free functions; nothing here fails.
namespace modDecode {

// The value with every encoded word replaced by its text. White space between two adjacent words
// is dropped, and the bytes of adjacent words in one charset are decoded together (each
// ISO-2022-JP word on its own). A word in a charset no converter knows, or whose payload is
// malformed, stays as it stands; decoded text is never searched for words again. ISO-2022-JP
// written without encoded words is converted too.
QString DecodeHeader(const QString& value);

// Base64 payload to text of byte characters (U+0000-U+00FF), one per decoded byte.
QString Base64Decode(const QString& payload);
// The value 0-63 of one Base64 character; 0 for "=", the empty text and anything else.
qint16 Base64Value(const QString& ch);

// ISO-2022-JP text of byte characters to text in code page 932.
QString JisToSjis(const QString& jis);
// The code-page-932 character of one JIS X 0208 pair.
QString JisPairToSjis(const QString& first, const QString& second);

qint32 ShiftLeft(qint32 value, qint16 count);
qint32 ShiftRight(qint32 value, qint16 count);

} // namespace modDecode
