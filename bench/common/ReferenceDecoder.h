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
