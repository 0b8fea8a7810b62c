#include "decode/modDecode.h"

// Stub until the decoder lands.
namespace modDecode {
QString DecodeHeader(const QString& value) { return value; }
QString Base64Decode(const QString&) { return {}; }
qint16 Base64Value(const QString&) { return 0; }
QString JisToSjis(const QString& jis) { return jis; }
QString JisPairToSjis(const QString&, const QString&) { return {}; }
qint32 ShiftLeft(qint32 value, qint16) { return value; }
qint32 ShiftRight(qint32 value, qint16) { return value; }
} // namespace modDecode
