#include "mail/Pop3Reader.h"

#include <cstring>

namespace {

// Where the terminator CR LF "." CR LF first begins at or after from, -1 when it is not there:
// each LF is found with memchr, which reads many bytes a step, and only there are the bytes
// around it compared. Replies are long runs of short lines; a generic search costs more per line.
qsizetype FindTerminator(QByteArrayView text, qsizetype from)
{
    const char* const data = text.data();
    const qsizetype size = text.size();
    // The LF of the terminator's first line end lies between from + 1 and size - 4.
    for (qsizetype pos = from + 1; pos + 3 < size;) {
        const void* lf = std::memchr(data + pos, '\n', size_t(size - 3 - pos));
        if (!lf)
            return -1;
        const qsizetype at = static_cast<const char*>(lf) - data;
        if (data[at - 1] == '\r' && data[at + 1] == '.' && data[at + 2] == '\r' &&
            data[at + 3] == '\n')
            return at - 1;
        pos = at + 1;
    }
    return -1;
}

} // namespace

void Pop3Reader::Expect(Shape shape, qsizetype limit)
{
    m_owed.push_back({shape, limit});
    m_idleLimit = limit;
    CheckLimit();
}

void Pop3Reader::Reset()
{
    m_owed.clear();
    m_buffer.clear();
    m_front = m_scanned = 0;
    m_lastPiece.clear();
}

void Pop3Reader::Feed(const QByteArray& piece)
{
    if (m_overflowed || piece.isEmpty())
        return;
    // The last piece shares the socket's bytes. It lets go of the one before first, so that the
    // buffer appended to below is no longer shared and grows in place.
    m_lastPiece = piece;
    if (m_front == m_buffer.size()) {
        m_buffer = piece;
        m_front = m_scanned = 0;
    } else {
        m_buffer.append(piece);
    }
    CheckLimit();
}

qsizetype Pop3Reader::FrontLength()
{
    const QByteArrayView queued = Partial();
    if (m_owed.empty())
        return -1;
    const bool status = m_owed.front().shape == Shape::Status;
    if (!status && queued.size() < NegativeHead.size())
        return -1;
    if (status || queued.startsWith(NegativeHead)) {
        const qsizetype end = queued.indexOf('\n', m_scanned);
        m_scanned = end < 0 ? queued.size() : end;
        return end < 0 ? -1 : end + 1;
    }
    // A multi-line reply ends at the first terminator, which may start with the status line's
    // own line end ("+OK\r\n.\r\n"); the dots of the lines within are doubled, so none ends
    // earlier. The search resumes where it left off, less what a split terminator may need.
    const qsizetype from = qMax<qsizetype>(0, m_scanned - (Terminator.size() - 1));
    const qsizetype end = FindTerminator(queued, from);
    m_scanned = end < 0 ? queued.size() : end;
    return end < 0 ? -1 : end + Terminator.size();
}

void Pop3Reader::CheckLimit()
{
    if (m_overflowed)
        return;
    // Only the reply owed first counts: those behind it count when their turn comes. Bytes that
    // nothing asked for count against the last cap.
    const qsizetype length = FrontLength();
    const qsizetype limit = m_owed.empty() ? m_idleLimit : m_owed.front().limit;
    const qsizetype size = length >= 0 ? length : Partial().size();
    if (size <= limit)
        return;
    m_overflowed = true;
    m_lastPiece.clear();
    m_buffer.clear();
    m_front = m_scanned = 0;
}

std::optional<Pop3Reader::Reply> Pop3Reader::Take()
{
    if (m_overflowed)
        return std::nullopt;
    const qsizetype length = FrontLength();
    if (length < 0)
        return std::nullopt;
    const Shape shape = m_owed.front().shape;
    Reply reply;
    reply.bytes = m_buffer.sliced(m_front, length);
    if (reply.bytes.startsWith(NegativeHead))
        reply.verdict = Verdict::Negative;
    else if (shape == Shape::Multiline || reply.bytes.startsWith(PositiveHead))
        reply.verdict = Verdict::Positive;
    m_front += length;
    m_scanned = 0;
    m_owed.pop_front();
    Compact();
    CheckLimit();
    return reply;
}

void Pop3Reader::Compact()
{
    // What has been taken is dropped once it is the larger part, so the queue costs no more than
    // one copy of each reply.
    if (m_front == m_buffer.size()) {
        m_buffer.clear();
        m_front = 0;
    } else if (m_front > m_buffer.size() / 2) {
        m_buffer.remove(0, m_front);
        m_front = 0;
    }
}
