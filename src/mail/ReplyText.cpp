#include "mail/ReplyText.h"

#include <limits>

namespace ReplyText {

int MessageCount(const QString& reply)
{
    const qsizetype start = reply.indexOf(u' ') + 1; // the whole reply when there is no space
    qint64 count = 0;
    for (qsizetype p = start; p < reply.size(); ++p) {
        const char16_t c = reply[p].unicode();
        if (c < u'0' || c > u'9')
            break;
        count = count * 10 + (c - u'0');
        if (count > std::numeric_limits<int>::max())
            return std::numeric_limits<int>::max();
    }
    return int(count);
}

QString StatusLine(const QString& reply)
{
    constexpr qsizetype MaxStatusLine = 512;
    const qsizetype end = reply.indexOf(u'\n');
    const qsizetype length = end < 0 ? reply.size() : end + 1;
    return reply.left(qMin(length, MaxStatusLine));
}

} // namespace ReplyText
