/*
 * Turns the server's byte stream into responses in two passes: framing, then grammar. Feed appends
 * to m_buffer, and Take asks FrontLength whether the response at m_front is whole before Parser
 * reads exactly those bytes. The framing offsets index m_buffer and keep the order m_front <=
 * m_lineStart <= m_scanned, so whatever clears or shortens the buffer must move them too. A
 * failure empties the buffer and lasts until Reset. Values that cannot be read only mark their
 * response malformed, while a response without a usable start fails the reader.
 */
#include "mail/ImapReader.h"

#include <algorithm>
#include <limits>

namespace {

using Status = ImapResponse::Status;

// Maps a to z alone, so neither the locale nor a byte outside ASCII affects a comparison.
char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - ('a' - 'A')) : c; }

QByteArray Capitals(QByteArrayView text)
{
    QByteArray upper(text.size(), Qt::Uninitialized);
    std::transform(text.begin(), text.end(), upper.begin(), Upper);
    return upper;
}

bool SameWord(QByteArrayView a, QByteArrayView b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Upper(x) == Upper(y); });
}

bool AllDigits(QByteArrayView text)
{
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Status StatusOf(QByteArrayView word)
{
    for (auto [name, status] :
         {std::pair{"OK", Status::Ok}, std::pair{"NO", Status::No}, std::pair{"BAD", Status::Bad},
          std::pair{"BYE", Status::Bye}, std::pair{"PREAUTH", Status::Preauth}})
        if (SameWord(word, QByteArrayView(name)))
            return status;
    return Status::None;
}

// The line without its line end.
QByteArrayView Chomp(QByteArrayView line)
{
    // The LF goes before the CR, as "\r\n" ends in LF; one of each at most is removed.
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

// A continuation request or a status response, which is one line whatever its text ends with.
bool IsStatusLine(QByteArrayView line)
{
    if (line.startsWith('+'))
        return true;
    // The status is the second word, after the tag or "*". Without this test "A1 OK see {12}"
    // would leave FrontLength waiting for 12 bytes that are not a literal.
    const qsizetype space = line.indexOf(' ');
    if (space <= 0)
        return false;
    QByteArrayView word = line.sliced(space + 1);
    const qsizetype end = word.indexOf(' ');
    if (end >= 0)
        word.truncate(end);
    return StatusOf(word) != Status::None;
}

// The length of the literal whose announcement ends the line ("{12}", "{12+}", "~{12}"), -1 for
// none. A length of more than ten digits is larger than any cap.
qint64 LiteralAtEnd(QByteArrayView line)
{
    if (!line.endsWith('}'))
        return -1;
    const qsizetype open = line.lastIndexOf('{');
    if (open < 0)
        return -1;
    // The 2 leaves out both braces: "{12+}" gives "12+", then "12". An empty "{}" fails AllDigits
    // and so announces nothing.
    QByteArrayView digits = line.sliced(open + 1, line.size() - open - 2);
    if (digits.endsWith('+'))
        digits.chop(1);
    if (!AllDigits(digits))
        return -1;
    // toLongLong gives 0 for a number it cannot hold, which would pass for an empty literal; the
    // maximum runs into the literal cap in FrontLength instead.
    if (digits.size() > 10)
        return std::numeric_limits<qint64>::max();
    return digits.toLongLong();
}

class Parser
{
public:
    Parser(QByteArrayView bytes, int depth) : m_s(bytes), m_depth(depth) {}

    // Returns nothing when the tag is missing, a tagged line has no status or untagged data has no
    // first word; Take makes that a Malformed failure.
    std::optional<ImapResponse> Response()
    {
        ImapResponse response;
        const qsizetype lineEnd = m_s.indexOf('\n');
        response.line = Chomp(lineEnd < 0 ? m_s : m_s.first(lineEnd + 1)).toByteArray();
        if (m_s.startsWith('+')) {
            response.kind = ImapResponse::Kind::Continuation;
            m_pos = 1;
            SkipSpace();
            response.text = RestOfLine();
            return response;
        }
        const QByteArrayView tag = Word();
        if (tag.isEmpty() || !SkipSpace())
            return std::nullopt;
        response.kind = tag == "*" ? ImapResponse::Kind::Untagged : ImapResponse::Kind::Tagged;
        if (response.kind == ImapResponse::Kind::Tagged)
            response.tag = tag.toByteArray();
        const QByteArrayView first = Word();
        response.status = StatusOf(first);
        if (response.IsStatus()) {
            ResponseText(response);
            return response;
        }
        if (response.kind == ImapResponse::Kind::Tagged || first.isEmpty())
            return std::nullopt;
        // Ten digits fit 64 bits, so the range test is exact. "* 4294967296 EXISTS" falls to the
        // other branch, with the digits as its name and EXISTS as a value.
        if (AllDigits(first) && first.size() <= 10 && first.toULongLong() <= 0xFFFFFFFFu) {
            response.number = quint32(first.toULongLong());
            SkipSpace();
            response.name = Capitals(Word());
        } else {
            response.name = Capitals(first);
        }
        // On failure the values read before the bad one stay in the list, so callers must look at
        // malformed before relying on them.
        response.malformed = !Values(response.values, 0, false);
        return response;
    }

private:
    // Also true at the end of the bytes, so m_s[m_pos] may be read whenever this is false.
    bool AtLineEnd() const
    {
        return m_pos >= m_s.size() || m_s[m_pos] == '\r' || m_s[m_pos] == '\n';
    }
    bool SkipSpace()
    {
        if (m_pos < m_s.size() && m_s[m_pos] == ' ') {
            ++m_pos;
            return true;
        }
        return false;
    }
    QByteArrayView Word()
    {
        const qsizetype start = m_pos;
        while (!AtLineEnd() && m_s[m_pos] != ' ')
            ++m_pos;
        return m_s.sliced(start, m_pos - start);
    }
    QByteArray RestOfLine()
    {
        const qsizetype start = m_pos;
        while (!AtLineEnd())
            ++m_pos;
        return m_s.sliced(start, m_pos - start).toByteArray();
    }

    // "[CODE arguments] text", the code optional.
    void ResponseText(ImapResponse& response)
    {
        SkipSpace();
        if (m_pos < m_s.size() && m_s[m_pos] == '[') {
            const QByteArrayView rest = m_s.sliced(m_pos + 1);
            const qsizetype close = rest.indexOf(']');
            const qsizetype lineEnd = rest.indexOf('\n');
            // The "]" must be on this line. Otherwise there is no code, and the text keeps its
            // "[".
            if (close >= 0 && (lineEnd < 0 || close < lineEnd)) {
                QByteArrayView inside = rest.first(close);
                const qsizetype space = inside.indexOf(' ');
                response.code = Capitals(space < 0 ? inside : inside.first(space));
                if (space >= 0)
                    response.codeArguments = inside.sliced(space + 1).toByteArray();
                // close counts from the byte after "[", so 2 more steps over both brackets: in
                // "[ALERT] x" close is 5 and the position moves on by 7, to the space.
                m_pos += close + 2;
                SkipSpace();
            }
        }
        response.text = RestOfLine();
    }

    // Reads values until the line end at the top level, or until ")" in a list; either end in the
    // wrong place is an error. Value and Values call each other for nested lists, with depth
    // counting the lists now open.
    bool Values(QList<ImapValue>& values, int depth, bool inList)
    {
        for (;;) {
            while (SkipSpace()) {
            }
            if (AtLineEnd())
                return !inList; // a list must be closed on the line it ends on
            if (m_s[m_pos] == ')') {
                ++m_pos;
                return inList;
            }
            ImapValue value;
            if (!Value(value, depth))
                return false;
            values.append(std::move(value));
        }
    }

    bool Value(ImapValue& value, int depth)
    {
        const char c = m_s[m_pos];
        if (c == '(') {
            // Checked before descending, as each level is a recursive call. With a limit of 1,
            // "(a)" is read and "((a))" is refused.
            if (depth + 1 > m_depth)
                return false;
            ++m_pos;
            value.kind = ImapValue::Kind::List;
            return Values(value.items, depth + 1, true);
        }
        if (c == '"')
            return Quoted(value);
        // "~" opens a literal only when "{" follows; otherwise it begins an atom.
        if (c == '{' || (c == '~' && m_pos + 1 < m_s.size() && m_s[m_pos + 1] == '{'))
            return Literal(value);
        return Atom(value);
    }

    bool Quoted(ImapValue& value)
    {
        value.kind = ImapValue::Kind::String;
        for (++m_pos; m_pos < m_s.size(); ++m_pos) {
            char c = m_s[m_pos];
            if (c == '\r' || c == '\n')
                return false;
            if (c == '"') {
                ++m_pos;
                return true;
            }
            // The byte after a backslash is taken as it is, so an escaped quote does not end the
            // string.
            if (c == '\\') {
                if (++m_pos >= m_s.size())
                    return false;
                c = m_s[m_pos];
            }
            value.text += c;
        }
        return false;
    }

    bool Literal(ImapValue& value)
    {
        value.kind = ImapValue::Kind::String;
        if (m_s[m_pos] == '~')
            ++m_pos;
        // This may find a "}" far beyond the announcement; the digit test below then refuses what
        // lies between.
        const qsizetype close = m_s.indexOf('}', m_pos);
        if (close < 0)
            return false;
        QByteArrayView digits = m_s.sliced(m_pos + 1, close - m_pos - 1);
        if (digits.endsWith('+'))
            digits.chop(1);
        if (!AllDigits(digits) || digits.size() > 10)
            return false;
        const qint64 length = digits.toLongLong();
        m_pos = close + 1;
        if (m_pos < m_s.size() && m_s[m_pos] == '\r')
            ++m_pos;
        if (m_pos >= m_s.size() || m_s[m_pos] != '\n')
            return false;
        ++m_pos;
        // Must come before the slice, which needs the whole length to be there. Parse can be
        // called directly with bytes that FrontLength has not framed.
        if (m_s.size() - m_pos < length)
            return false;
        // Taken by count, so line ends, quotes and parentheses inside are plain content. After
        // "{3}\r\nabc)" the text is "abc" and reading goes on at ")".
        value.text = m_s.sliced(m_pos, qsizetype(length)).toByteArray();
        m_pos += qsizetype(length);
        return true;
    }

    // An atom, read widely: anything up to a space, a parenthesis or the line end, with a
    // bracketed part taken whole, so that BODY[HEADER.FIELDS (FROM DATE)]<0> and \Seen are one
    // atom each.
    bool Atom(ImapValue& value)
    {
        const qsizetype start = m_pos;
        int brackets = 0;
        for (; !AtLineEnd(); ++m_pos) {
            const char c = m_s[m_pos];
            // Inside brackets, spaces and parentheses belong to the atom, and nested brackets are
            // counted. A line end still stops the loop, and the open bracket then fails the atom.
            if (brackets > 0) {
                brackets += c == '[' ? 1 : c == ']' ? -1 : 0;
                continue;
            }
            if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{')
                break;
            if (c == '[')
                ++brackets;
        }
        if (brackets > 0 || m_pos == start)
            return false;
        value.text = m_s.sliced(start, m_pos - start).toByteArray();
        // Only a bare NIL counts, in any case; a quoted "NIL" went through Quoted and stays a
        // string.
        value.kind = SameWord(value.text, "NIL") ? ImapValue::Kind::Nil : ImapValue::Kind::Atom;
        return true;
    }

    // A view, not a copy: the bytes must outlive the parser. What goes into the response is copied
    // out, so the response may outlive them.
    QByteArrayView m_s;
    qsizetype m_pos = 0;
    int m_depth;
};

} // namespace

bool ImapValue::IsAtom(QByteArrayView name) const
{
    return kind == Kind::Atom && SameWord(text, name);
}

std::optional<quint32> ImapValue::Number() const
{
    // A quoted "5" is a string and gives no number. 4294967295 is the largest value accepted.
    if (kind != Kind::Atom || !AllDigits(text) || text.size() > 10)
        return std::nullopt;
    const qulonglong number = text.toULongLong();
    if (number > 0xFFFFFFFFu)
        return std::nullopt;
    return quint32(number);
}

std::optional<ImapResponse> ImapReader::Parse(QByteArrayView bytes, int depth)
{
    return Parser(bytes, depth).Response();
}

void ImapReader::Feed(QByteArrayView piece)
{
    if (m_failure == Failure::None)
        m_buffer.append(piece);
}

// The limits are kept.
void ImapReader::Reset()
{
    m_buffer.clear();
    m_front = m_scanned = m_lineStart = m_literalLeft = 0;
    m_failure = Failure::None;
}

void ImapReader::Fail(Failure failure)
{
    // The offsets return to 0 along with the buffer, since Partial slices from m_front and must
    // not start past the end.
    m_failure = failure;
    m_buffer.clear();
    m_front = m_scanned = m_lineStart = m_literalLeft = 0;
}

std::optional<ImapResponse> ImapReader::Take()
{
    for (;;) {
        if (m_failure != Failure::None)
            return std::nullopt;
        // -1 means either that more bytes are needed or that framing has failed; Failed tells
        // which.
        const qsizetype length = FrontLength();
        if (length < 0)
            return std::nullopt;
        // This view points into m_buffer, so parsing must be over before Fail clears the buffer or
        // the removal below shifts it.
        const QByteArrayView bytes = QByteArrayView(m_buffer).sliced(m_front, length);
        m_front += length;
        m_scanned = m_lineStart = m_front;
        // What was read goes once it is half the buffer, so a long pass costs no copies per
        // response and no memory for what is done with.
        std::optional<ImapResponse> response;
        if (!Chomp(bytes).isEmpty()) { // blank lines between responses are no response
            response = Parse(bytes, m_limits.depth);
            if (!response)
                Fail(Failure::Malformed);
        }
        if (m_front > m_buffer.size() / 2) {
            m_buffer.remove(0, m_front);
            m_front = m_scanned = m_lineStart = 0;
        }
        if (response || m_failure != Failure::None)
            return response;
    }
}

// Resumes where the last call stopped. For "* 1 FETCH (BODY[] {3}\r\nabc)\r\n" the first line
// takes 23 bytes and announces 3 more, the scan moves to 26, and the closing line makes the length
// 29.
qsizetype ImapReader::FrontLength()
{
    for (;;) {
        if (m_literalLeft > 0) {
            const qsizetype available = m_buffer.size() - m_scanned;
            // With 5 bytes of a 12-byte literal here, 7 stay owed and the scan moves past the 5,
            // so they are not counted again.
            if (available < m_literalLeft) {
                m_literalLeft -= available;
                m_scanned = m_buffer.size();
                return -1;
            }
            m_scanned += m_literalLeft;
            m_literalLeft = 0;
            m_lineStart = m_scanned;
        }
        const qsizetype lineEnd = m_buffer.indexOf('\n', m_scanned);
        if (lineEnd < 0) {
            // The next call searches only new bytes for the LF. The caps are tested on the
            // unfinished line too, or a line that never ends would grow without bound.
            m_scanned = m_buffer.size();
            if (m_buffer.size() - m_lineStart > m_limits.line)
                Fail(Failure::LineTooLong);
            else if (m_buffer.size() - m_front > m_limits.response)
                Fail(Failure::ResponseTooLarge);
            return -1;
        }
        if (lineEnd + 1 - m_lineStart > m_limits.line) {
            Fail(Failure::LineTooLong);
            return -1;
        }
        m_scanned = lineEnd + 1;
        const QByteArrayView line =
            Chomp(QByteArrayView(m_buffer).sliced(m_lineStart, m_scanned - m_lineStart));
        // Only the front line can be a status; a line that follows a literal continues the same
        // response.
        const qint64 literal =
            m_lineStart == m_front && IsStatusLine(line) ? -1 : LiteralAtEnd(line);
        if (literal < 0)
            return m_scanned - m_front;
        if (literal > m_limits.literal) {
            Fail(Failure::LiteralTooLarge);
            return -1;
        }
        // Tested on the announced length, before the literal is waited for. The literal is within
        // its own cap by now, which keeps the sum small.
        if (m_scanned - m_front + literal > m_limits.response) {
            Fail(Failure::ResponseTooLarge);
            return -1;
        }
        m_literalLeft = qsizetype(literal);
        m_lineStart = m_scanned;
    }
}
