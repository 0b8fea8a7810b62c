#include "mail/MailRow.h"

#include "decode/AsciiCase.h"
#include "decode/modDecode.h"
#include "platform/Cp932Codec.h"

#include <QStringMatcher>
#include <QStringView>

namespace {

constexpr QStringView LineEnd = u"\r\n";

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

void CutLongValues(MailRow& row)
{
    for (QString* text : {&row.Server, &row.Size, &row.Sender, &row.Subject, &row.Date}) {
        if (text->size() <= MaxShownLength)
            continue;
        qsizetype keep = MaxShownLength;
        if (text->at(keep - 1).isHighSurrogate()) // a character is never cut in two
            --keep;
        // A new string of its own size: the long one goes as a whole.
        *text = QStringView(*text).first(keep).toString() + QChar(0x2026);
    }
}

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

MailRow BuildMailRow(QByteArrayView replyBytes, const QString& host)
{
    const QString reply = Cp932::Decode(replyBytes);
    static const Keyword status(u"+ok ");
    static const Keyword from(u"from:");
    static const Keyword subject(u"subject:");
    static const Keyword date(u"date:");
    // One lower-case copy serves all four keywords: "+OK " is looked for as "+ok ", which stands
    // in it exactly where "+OK " would stand in an upper-case copy.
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
