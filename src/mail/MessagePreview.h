#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

// The first part of a message as the preview shows it: the MIME structure parsed by GMime, the
// text part chosen (text/plain before HTML), its transfer encoding and charset decoded, HTML
// turned into plain text (never loaded or run), and the text made safe to show.
//
// The message is what the server sent for the preview, its header and the first lines of its
// body, so the last part is often cut short; what is there is shown.
struct MessagePreview
{
    QString text;
    // The structure, one line per part, indented by depth ("multipart/alternative",
    // "  text/plain; charset=iso-2022-jp", ...).
    QStringList structure;
    // The text came from an HTML part: the message has no plain text one.
    bool fromHtml = false;
    // The message has no part that is text.
    bool noText = false;
};

// No message needs more than this for a preview; what comes after is not parsed.
inline constexpr qsizetype MaxPreviewInput = 512 * 1024;
// Nor is more text than this shown.
inline constexpr qsizetype MaxPreviewText = 64 * 1024;

MessagePreview PreviewMessage(QByteArrayView message);

// HTML as the text a reader sees: tags dropped, scripts and styles with their content, block
// elements and line breaks as new lines, character references decoded.
QString HtmlToText(QStringView html);
