/*
 * Scans views for characters that would break a command line, with the one-line rule written alike
 * for UTF-16 text and bytes.
 */
#include "decode/LineBreaks.h"

namespace LineBreaks {

bool HasBreakOrNul(QStringView text)
{
    for (const QChar c : text)
        if (c == u'\r' || c == u'\n' || c == u'\0')
            return true;
    return false;
}

bool IsOneLine(QStringView text)
{
    // Only one CR LF comes off the view: "QUIT\r\n" passes, "QUIT\r\n\r\n" and "QUIT\n" fail.
    if (text.endsWith(u"\r\n"))
        text.chop(2);
    return !text.contains(u'\r') && !text.contains(u'\n');
}

bool IsOneLine(QByteArrayView line)
{
    if (line.endsWith("\r\n"))
        line.chop(2);
    return !line.contains('\r') && !line.contains('\n');
}

} // namespace LineBreaks
