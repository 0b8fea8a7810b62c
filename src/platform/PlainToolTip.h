#pragma once

#include <QString>

// A tooltip that shows the text as it is: Qt renders a tooltip that looks like markup as markup,
// so text from outside (a server, a file, the session bus) goes in escaped, in a paragraph that
// keeps its spaces.
inline QString PlainToolTip(const QString& text)
{
    return text.isEmpty() ? text
                          : QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() +
                                QStringLiteral("</p>");
}
