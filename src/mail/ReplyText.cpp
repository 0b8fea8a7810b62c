#include "mail/ReplyText.h"

#include "decode/Cp932Codec.h"

#include <limits>

namespace ReplyText {

int MessageCount(QByteArrayView reply)
{
    const qsizetype start = reply.indexOf(' ') + 1; // the whole reply when there is no space
    qint64 count = 0;
    for (qsizetype p = start; p < reply.size(); ++p) {
        const char c = reply[p];
        if (c < '0' || c > '9')
            break;
        count = count * 10 + (c - '0');
        if (count > std::numeric_limits<int>::max())
            return std::numeric_limits<int>::max();
    }
    return int(count);
}

QString StatusLine(QByteArrayView reply)
{
    constexpr qsizetype MaxStatusLine = 512;
    const qsizetype end = reply.indexOf('\n');
    const qsizetype length = end < 0 ? reply.size() : end + 1;
    // A character takes one or two bytes, so twice the characters' number of bytes is enough.
    return LogText(reply.first(qMin(length, 2 * MaxStatusLine))).left(MaxStatusLine);
}

QString LogText(QByteArrayView bytes) { return Cp932::Decode(bytes); }

} // namespace ReplyText
