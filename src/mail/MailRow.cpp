#include "mail/MailRow.h"

#include "decode/modDecode.h"

#include <QStringMatcher>
#include <QStringView>

namespace {

constexpr QStringView LineEnd = u"\r\n";

// The copy of the reply in which the keywords are looked for. The keywords are ASCII, so folding
// A-Z to a-z, one character for one, finds every match there is; the copy keeps the reply's
// length, so a position found in it is a position in the reply. QString::toUpper and toLower map
// some characters to several ("ß" to "SS"), which would shift every later position, and folding
// anything beyond ASCII could only make other characters pass for a keyword's letters (the
// dotted capital I lowers to an ASCII "i"). One copy serves all four keywords: "+OK " is looked
// for as "+ok ", which stands in it exactly where "+OK " would stand in an upper-case copy.
QString AsciiLower(QStringView text)
{
    QString copy(text.size(), Qt::Uninitialized);
    QChar* out = copy.data();
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= u'A' && u <= u'Z')
            *out++ = QChar(char16_t(u + (u'a' - u'A')));
        else
            *out++ = c;
    }
    return copy;
}

// A keyword with its matcher, whose skip table makes the search over a whole header a fraction
// of a plain search; every reply is searched four times.
struct Keyword
{
    explicit Keyword(QStringView text) : matcher(text), length(text.size()) {}
    QStringMatcher matcher;
    qsizetype length;
};

// Where the value after a keyword starts, or -1 when the keyword does not occur: its header is
// missing, and the cell stays empty rather than showing some other piece of the reply.
qsizetype ValueStart(const QString& folded, const Keyword& keyword)
{
    const qsizetype at = keyword.matcher.indexIn(folded);
    return at < 0 ? -1 : at + keyword.length;
}

// The value from start to the first CR LF at or after it. With no line end after it, a sender or
// date value takes the rest of the reply.
QStringView LineValue(QStringView reply, qsizetype start)
{
    if (start < 0)
        return {};
    const qsizetype end = reply.indexOf(LineEnd, start);
    return reply.sliced(start, (end < 0 ? reply.size() : end) - start);
}

// The number that the size text begins with, in decimal. The digits are kept as text, so a number
// of any length neither overflows nor changes; the first character that is no digit (the space
// after the size, a line end, the end of the reply) ends it.
QString SizeText(QStringView reply, qsizetype start)
{
    if (start < 0)
        return {};
    qsizetype first = start;
    while (first < reply.size() && reply[first] == u'0')
        ++first;
    qsizetype end = first;
    while (end < reply.size() && reply[end] >= u'0' && reply[end] <= u'9')
        ++end;
    if (end == first)
        return QStringLiteral("0");
    return reply.sliced(first, end - first).toString();
}

} // namespace

const QString& MailRow::Text(int column) const
{
    switch (column) {
    case 0: return Server;
    case 1: return Size;
    case 2: return Sender;
    case 3: return Subject;
    default: return Date;
    }
}

MailRow BuildMailRow(const QString& reply, const QString& host)
{
    static const Keyword status(u"+ok ");
    static const Keyword from(u"from:");
    static const Keyword subject(u"subject:");
    static const Keyword date(u"date:");
    const QString lower = AsciiLower(reply);

    MailRow row;
    row.Server = host;
    row.Size = SizeText(reply, ValueStart(lower, status));
    // Line ends that decoding puts into the sender stay in it.
    row.Sender = modDecode::DecodeHeader(LineValue(reply, ValueStart(lower, from)).toString());

    const qsizetype subjectStart = ValueStart(lower, subject);
    if (subjectStart >= 0) {
        // A subject with no line end after it stops before the reply's last character.
        const qsizetype end = reply.indexOf(LineEnd, subjectStart);
        const qsizetype length =
            end >= 0 ? end - subjectStart : qMax<qsizetype>(0, reply.size() - subjectStart - 1);
        row.Subject = modDecode::DecodeHeader(reply.sliced(subjectStart, length));
        row.Subject.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    }

    row.Date = LineValue(reply, ValueStart(lower, date)).toString();
    return row;
}
