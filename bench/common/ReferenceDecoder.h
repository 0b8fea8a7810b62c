#pragma once

#include <QString>

// A straightforward decoder of ISO-2022-JP B-encoded words built from what Qt offers:
// QByteArray::fromBase64 for the payload and the system's ISO-2022-JP converter (ICU) through
// QStringDecoder for the text. The yardstick for the program's own decoder.
class ReferenceDecoder
{
public:
    static bool IsAvailable();
    QString Decode(const QString& value);
};

// A straightforward decoder of encoded words in any charset and both encodings: each word found
// with a regular expression, its payload through QByteArray::fromBase64 or a plain Q decoding,
// its bytes through a new QStringDecoder for its charset, white space between adjacent words
// dropped. The yardstick for mixed-charset values.
class CharsetReferenceDecoder
{
public:
    QString Decode(const QString& value);
};
