#pragma once

#include <QString>

// Decoding of RFC 2047 encoded words in ISO-2022-JP with the B encoding, the only kind Japanese
// mail uses in practice. Free functions without state; nothing here fails.
namespace modDecode {

// The value with every "=?ISO-2022-JP?B?...?=" word replaced by its text.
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
