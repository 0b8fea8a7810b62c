#include "mail/MailRow.h"

#include "decode/HeaderText.h"
#include "decode/ShortText.h"
#include "decode/modDecode.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr QByteArrayView LineEnd("\r\n");

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

// Whether the reply has the keyword (written in small letters) at pos, in any case.
bool HasKeywordAt(QByteArrayView reply, qsizetype pos, QByteArrayView keyword)
{
    if (reply.size() - pos < keyword.size())
        return false;
    for (qsizetype i = 0; i < keyword.size(); ++i)
        if (AsciiLower(reply[pos + i]) != keyword[i])
            return false;
    return true;
}

// Where the size after the first "+OK " of the reply starts, in any case; -1 when there is none.
qsizetype SizeStart(QByteArrayView reply)
{
    constexpr QByteArrayView Status("+ok ");
    for (qsizetype at = reply.indexOf('+'); at >= 0; at = reply.indexOf('+', at + 1))
        if (HasKeywordAt(reply, at, Status))
            return at + Status.size();
    return -1;
}

// Where the values of From, Subject and Date start: after the first occurrence of each name and
// its colon at the start of a line of the header, in any case; -1 for a header that is missing,
// whose cell then stays empty rather than showing some other piece of the reply. The header ends
// at the first empty line after the status line: a body line "From: ceo@bank.example" in a
// message without a From field is the sender's text, not the sender.
struct FieldStarts
{
    qsizetype from = -1;
    qsizetype subject = -1;
    qsizetype date = -1;
};

// Where the next line end (CR LF) at or after from begins; -1 when there is none. A lone LF, as
// a lone CR, is part of its line. Looks for the LF with memchr, which reads many bytes a step:
// headers are mostly lines of a few dozen bytes, each searched once.
qsizetype NextLineEnd(QByteArrayView text, qsizetype from)
{
    const char* const data = text.data();
    for (qsizetype pos = from + 1; pos < text.size();) {
        const void* lf = std::memchr(data + pos, '\n', size_t(text.size() - pos));
        if (!lf)
            return -1;
        const qsizetype at = static_cast<const char*>(lf) - data;
        if (data[at - 1] == '\r')
            return at - 1;
        pos = at + 1;
    }
    return -1;
}

// One pass over the header's lines, from the status line to the empty line that ends it or to
// the last of the three fields, whichever comes first; each line start is told by its first
// letter before a name is compared.
FieldStarts FindFields(QByteArrayView reply)
{
    constexpr QByteArrayView From("from:");
    constexpr QByteArrayView Subject("subject:");
    constexpr QByteArrayView Date("date:");
    const char* const data = reply.data();
    const qsizetype size = reply.size();
    FieldStarts starts;
    int missing = 3;
    for (qsizetype line = 0; line >= 0 && line < size && missing > 0;) {
        if (line > 0 && data[line] == '\r' && line + 1 < size && data[line + 1] == '\n')
            break;
        QByteArrayView keyword;
        qsizetype* start = nullptr;
        switch (AsciiLower(data[line])) {
        case 'f': keyword = From, start = &starts.from; break;
        case 's': keyword = Subject, start = &starts.subject; break;
        case 'd': keyword = Date, start = &starts.date; break;
        default: break;
        }
        if (start && *start < 0 && HasKeywordAt(reply, line, keyword)) {
            *start = line + keyword.size();
            --missing;
        }
        const qsizetype end = NextLineEnd(reply, line);
        line = end < 0 ? -1 : end + LineEnd.size();
    }
    return starts;
}

// The whole field from start: every following line that begins with a space or a tab continues
// it, and the CR LF before each such line is removed. The field ends at the first other CR LF;
// without one it takes the rest of the reply, or, for the subject, the rest but its last byte.
QByteArray FieldValue(QByteArrayView reply, qsizetype start, bool dropLastWithoutLineEnd = false)
{
    if (start < 0)
        return {};
    QByteArray value;
    qsizetype pos = start;
    for (;;) {
        const qsizetype end = NextLineEnd(reply, pos);
        if (end < 0) {
            const qsizetype stop = dropLastWithoutLineEnd ? reply.size() - 1 : reply.size();
            if (stop > pos)
                value += reply.sliced(pos, stop - pos);
            return value;
        }
        value += reply.sliced(pos, end - pos);
        const qsizetype next = end + LineEnd.size();
        if (next >= reply.size() || (reply[next] != ' ' && reply[next] != '\t'))
            return value;
        pos = next;
    }
}

// Where the field from start ends: after the CR LF of its last line, or at the end of the reply.
qsizetype FieldEnd(QByteArrayView reply, qsizetype start)
{
    for (qsizetype pos = start;;) {
        const qsizetype end = NextLineEnd(reply, pos);
        if (end < 0)
            return reply.size();
        const qsizetype next = end + LineEnd.size();
        if (next >= reply.size() || (reply[next] != ' ' && reply[next] != '\t'))
            return next;
        pos = next;
    }
}

// The number that the size text begins with, in decimal. The digits are kept as text, so a number
// of any length neither overflows nor changes; the first character that is no digit (the space
// after the size, a line end, the end of the reply) ends it.
QString SizeText(QByteArrayView reply, qsizetype start)
{
    if (start < 0)
        return {};
    qsizetype first = start;
    while (first < reply.size() && reply[first] == '0')
        ++first;
    qsizetype end = first;
    while (end < reply.size() && reply[end] >= '0' && reply[end] <= '9')
        ++end;
    if (end == first)
        return QStringLiteral("0");
    return QString::fromLatin1(reply.sliced(first, end - first));
}

} // namespace

void CutLongValues(MailRow& row)
{
    for (QString* text : {&row.Server, &row.Size, &row.Sender, &row.Subject, &row.Date}) {
        // A new string of its own size: the long one goes as a whole.
        if (text->size() > MaxShownLength + 1)
            *text = ShortText(*text, MaxShownLength + 1);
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

qsizetype MailRow::TextSize() const
{
    return Server.size() + Size.size() + Sender.size() + Subject.size() + Date.size();
}

qsizetype TextSize(const QList<MailRow>& rows)
{
    qsizetype size = 0;
    for (const MailRow& row : rows)
        size += row.TextSize();
    return size;
}

QByteArray RowSource(QByteArrayView reply)
{
    const FieldStarts fields = FindFields(reply);
    // The status line and each field from the start of its line to the end of its last one, in
    // the order the reply has them; a field that begins on the status line takes its
    // continuation lines along.
    const qsizetype statusEnd = NextLineEnd(reply, 0);
    std::vector<std::pair<qsizetype, qsizetype>> spans{
        {0, statusEnd < 0 ? reply.size() : statusEnd + LineEnd.size()}};
    for (auto [start, keyword] : {std::pair{fields.from, QByteArrayView("from:")},
                                  std::pair{fields.subject, QByteArrayView("subject:")},
                                  std::pair{fields.date, QByteArrayView("date:")}}) {
        if (start >= 0)
            spans.emplace_back(start - keyword.size(), FieldEnd(reply, start));
    }
    std::sort(spans.begin(), spans.end());
    QByteArray source;
    qsizetype copied = 0;
    for (const auto& [from, to] : spans) {
        const qsizetype begin = qMax(from, copied);
        if (to > begin)
            source += reply.sliced(begin, to - begin);
        copied = qMax(copied, to);
    }
    // The empty line that ends the header, unless the reply ended in the middle of a line (a
    // subject without its line end reads differently).
    if (reply.first(copied).endsWith(LineEnd))
        source += LineEnd;
    return source;
}

MailRow BuildMailRow(QByteArrayView reply, const QString& host)
{
    using namespace HeaderText;
    const FieldStarts fields = FindFields(reply);
    MailRow row;
    row.Server = host;
    row.Size = SizeText(reply, SizeStart(reply));
    row.Sender = Shown(DecodeSender(RawText(FieldValue(reply, fields.from))));
    row.Subject = Shown(modDecode::DecodeHeader(RawText(FieldValue(reply, fields.subject, true))));
    row.Date = Shown(RawText(FieldValue(reply, fields.date)));
    return row;
}
