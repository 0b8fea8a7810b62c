/*
 * Turns the first bytes of a raw mail message into a preview: an indented outline of its MIME
 * parts and a bounded piece of plain text that can be shown as it is. PreviewMessage() has GMime
 * parse the input into a tree, and Walk goes through that tree once to fill the outline and pick
 * the text part. The bytes of the picked part then go through DecodedContent() and PartText(),
 * through HtmlToText() if the part is HTML, and last through SafeText(). The picked parts are
 * borrowed from the parsed message, which must stay alive until their content has been copied out.
 */
#include "mail/MessagePreview.h"

#include "decode/Charsets.h"
#include "decode/HeaderText.h"

#include <QHash>

#include <gmime/gmime.h>

#include <memory>
#include <mutex>

namespace {

// Gives back one reference, so GObjectPtr may hold only objects whose reference the caller owns,
// such as new streams and the parsed message. Pointers got from inside the tree are borrowed and
// stay raw.
template <class T> struct GObjectDeleter
{
    void operator()(T* object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

void InitGMime()
{
    // Previews may be asked for repeatedly, even from several threads; call_once makes later
    // callers wait until the first initialisation is complete.
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

QString MimeType(GMimeObject* object)
{
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (!type)
        return QStringLiteral("text/plain");
    // GMime hands over a newly allocated string here, so it is copied into the QString and then
    // released with g_free.
    char* name = g_mime_content_type_get_mime_type(type);
    const QString text = QString::fromUtf8(name).toLower();
    g_free(name);
    return text;
}

bool IsType(GMimeObject* object, const char* type, const char* subtype)
{
    GMimeContentType* contentType = g_mime_object_get_content_type(object);
    return contentType && g_mime_content_type_is_type(contentType, type, subtype);
}

// What is shown of a part's header in the structure: its type, charset and file name.
QString StructureLine(GMimeObject* object, int depth)
{
    QString line = MimeType(object);
    if (const char* charset = g_mime_object_get_content_type_parameter(object, "charset"))
        line += QStringLiteral("; charset=") + QString::fromUtf8(charset);
    if (GMIME_IS_PART(object)) {
        GMimePart* part = GMIME_PART(object);
        if (const char* file = g_mime_part_get_filename(part))
            line += QStringLiteral(" (") + QString::fromUtf8(file) + u')';
        else if (g_mime_part_is_attachment(part))
            line += QStringLiteral(" (添付)");
    }
    // The indent is added after HeaderText::Shown() has had the line, so it is exactly two spaces
    // for each level: a part at depth 2 starts with four.
    return HeaderText::Shown(line).prepend(QString(depth * 2, u' '));
}

// Walks the parts depth first: records the structure, and keeps the first plain text part and
// the first HTML part that are not attachments.
struct Walk
{
    // Holds one line for each object visited, so its size also serves as the part count that
    // Visit() limits.
    QStringList structure;
    // Both pointers are borrowed from the parsed message and take no reference; null means no such
    // part has been met.
    GMimePart* plain = nullptr;
    GMimePart* html = nullptr;

    void Visit(GMimeObject* object, int depth)
    {
        // A message of many thousand parts (or nested ones) shows its first ones.
        if (structure.size() >= 200 || depth > 20)
            return;
        // The line is recorded before any test for attachments, so an attachment appears in the
        // outline although it is never picked as the text.
        structure.append(StructureLine(object, depth));
        if (GMIME_IS_MULTIPART(object)) {
            GMimeMultipart* multipart = GMIME_MULTIPART(object);
            const int count = g_mime_multipart_get_count(multipart);
            for (int i = 0; i < count; ++i)
                Visit(g_mime_multipart_get_part(multipart, i), depth + 1);
        } else if (GMIME_IS_MESSAGE_PART(object)) {
            // An enclosed message is entered through its own body, one level deeper, and its text
            // parts compete with the outer ones purely by the order of the walk.
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
            if (inner && g_mime_message_get_mime_part(inner))
                Visit(g_mime_message_get_mime_part(inner), depth + 1);
        } else if (GMIME_IS_PART(object)) {
            GMimePart* part = GMIME_PART(object);
            if (g_mime_part_is_attachment(part))
                return;
            if (!plain && IsType(object, "text", "plain"))
                plain = part;
            else if (!html && IsType(object, "text", "html"))
                html = part;
        }
    }
};

// The part's content with its transfer encoding (base64, quoted-printable) undone.
QByteArray DecodedContent(GMimePart* part)
{
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content)
        return {};
    // The memory stream owns the byte array, so the bytes are copied into the result before the
    // stream is released on return.
    GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, out.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    return QByteArray(reinterpret_cast<const char*>(bytes->data), qsizetype(bytes->len));
}

// The text of a part's bytes in the charset it names; without one (or with one no converter
// knows), ISO-2022-JP where its escapes are seen, else UTF-8 where the bytes are valid, else
// code page 932, as the headers are read.
QString PartText(GMimePart* part, const QByteArray& bytes)
{
    const char* name = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    Charsets::Charset charset = Charsets::Find(QString::fromUtf8(name ? name : ""));
    // This test has to come before the fallback: ISO-2022-JP uses only 7-bit bytes, which would
    // also pass as valid UTF-8 and show the escapes as text.
    if (!charset.IsKnown() && (bytes.contains("\x1b$B") || bytes.contains("\x1b$@")))
        charset = Charsets::Find(u"iso-2022-jp");
    if (charset.IsKnown())
        return Charsets::Decode(charset, bytes);
    return HeaderText::RawText(bytes);
}

// Text made safe to show: line breaks of any kind become new lines, other control characters
// spaces, and the characters that reorder text are removed.
QString SafeText(QStringView text)
{
    // Each step appends at most one UTF-16 unit, so the result is never longer than the input, and
    // a limit applied before the call still holds after it.
    QString safe;
    safe.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c == u'\r') {
            // CR LF, and CR CR LF as the ISO-2022-JP converter leaves it, is one line break.
            while (i + 1 < text.size() && text[i + 1] == u'\r')
                ++i;
            if (i + 1 < text.size() && text[i + 1] == u'\n')
                ++i;
            safe.append(u'\n');
        } else if (c == u'\n' || c == u'\t') {
            safe.append(QChar(c));
        } else if (c == 0x2028 || c == 0x2029) {
            safe.append(u'\n');
        } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
            safe.append(u' ');
        } else if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E ||
                   c == 0x200F || c == 0x061C) {
            // Dropped without a space in its place, since these characters have no width and may
            // stand inside a word.
            continue;
        } else if (QChar::isSurrogate(c) &&
                   !(QChar::isHighSurrogate(c) && i + 1 < text.size() &&
                     text[i + 1].isLowSurrogate()) &&
                   !(QChar::isLowSurrogate(c) && i > 0 && text[i - 1].isHighSurrogate())) {
            // Only half of a surrogate pair gets here: a high one with no low one after it, or a
            // low one with no high one before it. Cutting the text to a length can leave such a
            // half at the end.
            safe.append(QChar::ReplacementCharacter);
        } else {
            safe.append(QChar(c));
        }
    }
    return safe;
}

QString Entity(QStringView name)
{
    static const QHash<QString, QString> named{
        {QStringLiteral("amp"), QStringLiteral("&")},
        {QStringLiteral("lt"), QStringLiteral("<")},
        {QStringLiteral("gt"), QStringLiteral(">")},
        {QStringLiteral("quot"), QStringLiteral("\"")},
        {QStringLiteral("apos"), QStringLiteral("'")},
        {QStringLiteral("nbsp"), QStringLiteral(" ")},
        {QStringLiteral("copy"), QStringLiteral("©")},
        {QStringLiteral("reg"), QStringLiteral("®")},
        {QStringLiteral("yen"), QStringLiteral("¥")},
        {QStringLiteral("hellip"), QStringLiteral("…")},
        {QStringLiteral("mdash"), QStringLiteral("—")},
        {QStringLiteral("ndash"), QStringLiteral("–")},
        {QStringLiteral("laquo"), QStringLiteral("«")},
        {QStringLiteral("raquo"), QStringLiteral("»")},
        {QStringLiteral("times"), QStringLiteral("×")},
        {QStringLiteral("zwnj"), QString()},
    };
    // Numeric references: "#65" is read as decimal from the second character and "#x41" as
    // hexadecimal from the third, both giving "A". A bare "#" or a number too large for uint fails
    // the conversion and ends as the replacement character.
    if (name.startsWith(u'#')) {
        bool ok = false;
        const uint code = name.size() > 1 && (name[1] == u'x' || name[1] == u'X')
                              ? name.mid(2).toUInt(&ok, 16)
                              : name.mid(1).toUInt(&ok, 10);
        if (!ok || code == 0 || code > 0x10FFFF || QChar::isSurrogate(code))
            return QString(QChar::ReplacementCharacter);
        // A code above 0xFFFF becomes two UTF-16 units, so callers must not expect a single QChar.
        return QString::fromUcs4(reinterpret_cast<const char32_t*>(&code), 1);
    }
    // Lower-casing makes "&AMP;" work like "&amp;". A name that is not in the table yields an
    // empty string, so the reference disappears from the text.
    return named.value(name.toString().toLower(), QString());
}

bool IsBlock(QStringView tag)
{
    // The comparison is exact, so the tag name must already be in lower case, as HtmlToText()
    // passes it.
    static const QStringList blocks{
        QStringLiteral("br"),     QStringLiteral("p"),      QStringLiteral("div"),
        QStringLiteral("tr"),     QStringLiteral("li"),     QStringLiteral("h1"),
        QStringLiteral("h2"),     QStringLiteral("h3"),     QStringLiteral("h4"),
        QStringLiteral("h5"),     QStringLiteral("h6"),     QStringLiteral("table"),
        QStringLiteral("ul"),     QStringLiteral("ol"),     QStringLiteral("blockquote"),
        QStringLiteral("hr"),     QStringLiteral("pre"),    QStringLiteral("section"),
        QStringLiteral("header"), QStringLiteral("footer"), QStringLiteral("article"),
    };
    return blocks.contains(tag.toString());
}

} // namespace

QString HtmlToText(QStringView html)
{
    QString text;
    text.reserve(html.size() / 2);
    bool inPre = false;
    // White space is only noted here and written when a visible character follows on the same
    // line. Runs thus shrink to one space and lines do not end in one: "a <b> b</b> " gives "a b".
    bool pendingSpace = false;
    // A block ends the line it is on; a line break also makes empty lines, at most one in a row.
    const auto endLine = [&text, &pendingSpace](bool lineBreak) {
        pendingSpace = false;
        if (text.isEmpty())
            return;
        // "a</p><p>b" gives "a", one new line and "b", as the second block finds the line already
        // ended. "a<br><br><br>b" gets two new lines, the third break being ignored.
        if (lineBreak ? !text.endsWith(QLatin1String("\n\n")) : !text.endsWith(u'\n'))
            text.append(u'\n');
    };
    qsizetype i = 0;
    while (i < html.size()) {
        const QChar c = html[i];
        if (c == u'<') {
            if (html.mid(i, 4) == QLatin1String("<!--")) {
                const qsizetype end = html.indexOf(QLatin1String("-->"), i + 4);
                // A comment that is never closed takes the rest of the input with it.
                i = end < 0 ? html.size() : end + 3;
                continue;
            }
            const qsizetype end = html.indexOf(u'>', i + 1);
            if (end < 0)
                break; // a tag cut off by the end of what was fetched
            QStringView tag = html.mid(i + 1, end - i - 1).trimmed();
            const bool closing = tag.startsWith(u'/');
            if (closing)
                tag = tag.mid(1);
            // The name ends at the first character that is not a letter or digit, so "br/" and "p
            // class=x" yield "br" and "p". A declaration such as "!DOCTYPE html" yields an empty
            // name and has no effect.
            qsizetype nameEnd = 0;
            while (nameEnd < tag.size() && (tag[nameEnd].isLetterOrNumber()))
                ++nameEnd;
            const QString name = tag.left(nameEnd).toString().toLower();
            i = end + 1;
            if (!closing && (name == QLatin1String("script") || name == QLatin1String("style") ||
                             name == QLatin1String("head"))) {
                // Their content is never text to read.
                const qsizetype close =
                    html.indexOf(QStringLiteral("</") + name, i, Qt::CaseInsensitive);
                const qsizetype closeEnd = close < 0 ? -1 : html.indexOf(u'>', close);
                i = closeEnd < 0 ? html.size() : closeEnd + 1;
                continue;
            }
            if (name == QLatin1String("pre"))
                inPre = !closing;
            if (name == QLatin1String("br"))
                endLine(true);
            else if (IsBlock(name))
                endLine(false);
            else
                pendingSpace = pendingSpace || name == QLatin1String("td");
            continue;
        }
        QString piece;
        if (c == u'&') {
            const qsizetype semicolon = html.indexOf(u';', i + 1);
            // Only a semicolon at most 12 characters on makes this a reference; otherwise the "&"
            // is kept as text. Scanning resumes after the semicolon, so "&amp;lt;" becomes "&lt;"
            // and is not decoded a second time.
            if (semicolon > i + 1 && semicolon - i <= 12) {
                piece = Entity(html.mid(i + 1, semicolon - i - 1));
                i = semicolon + 1;
            } else {
                piece = c;
                ++i;
            }
        } else {
            piece = c;
            ++i;
        }
        for (const QChar ch : std::as_const(piece)) {
            if (!inPre && ch.isSpace()) {
                pendingSpace = !text.isEmpty() && !text.endsWith(u'\n');
                continue;
            }
            // The position is tested again because a table cell notes a space without looking at
            // the text, and none may begin the text or a line.
            if (pendingSpace && !text.isEmpty() && !text.endsWith(u'\n'))
                text.append(u' ');
            pendingSpace = false;
            text.append(ch);
        }
    }
    while (text.endsWith(u'\n'))
        text.chop(1);
    return text;
}

MessagePreview PreviewMessage(QByteArrayView message)
{
    InitGMime();
    MessagePreview preview;
    // A message longer than the limit is parsed as if it ended there, so its last part may be
    // incomplete.
    const QByteArrayView input = message.first(qMin(message.size(), MaxPreviewInput));
    if (input.isEmpty()) {
        preview.noText = true;
        return preview;
    }
    GObjectPtr<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(input.data(), size_t(input.size())));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GObjectPtr<GMimeMessage> parsed(g_mime_parser_construct_message(parser.get(), nullptr));
    GMimeObject* body = parsed ? g_mime_message_get_mime_part(parsed.get()) : nullptr;
    if (!body) {
        preview.noText = true;
        return preview;
    }
    Walk walk;
    walk.Visit(body, 0);
    // Set before the search for text can give up, so a message made only of attachments still
    // shows its outline.
    preview.structure = walk.structure;
    // Plain text wins wherever it stands in the message; HTML is used only when the walk found no
    // plain part.
    GMimePart* chosen = walk.plain ? walk.plain : walk.html;
    if (!chosen) {
        preview.noText = true;
        return preview;
    }
    QString text = PartText(chosen, DecodedContent(chosen));
    if (!walk.plain) {
        preview.fromHtml = true;
        text = HtmlToText(text);
    }
    // The cut comes after the HTML conversion, so the limit counts readable text and not markup.
    // SafeText() must come last because entities can bring in control characters: "&#8238;"
    // becomes U+202E, which is removed only here.
    preview.text = SafeText(QStringView(text).first(qMin(text.size(), MaxPreviewText)));
    return preview;
}
