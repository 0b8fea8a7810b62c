#pragma once

#include <QString>
#include <QStringView>

// A copy of the text with A-Z turned into a-z and nothing else changed. The keywords looked for in
// header values and replies are ASCII, so folding ASCII letters, one character for one, finds every
// match there is, and the copy keeps the text's length, so a position found in it is a position in
// the text. QString::toLower maps some characters to several, which would shift every later
// position, and folding anything beyond ASCII could only make other characters pass for a
// keyword's letters (the dotted capital I lowers to an ASCII "i").
inline QString AsciiLower(QStringView text)
{
    QString lower(text.size(), Qt::Uninitialized);
    QChar* out = lower.data();
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        *out++ = QChar(u >= u'A' && u <= u'Z' ? char16_t(u + (u'a' - u'A')) : u);
    }
    return lower;
}
