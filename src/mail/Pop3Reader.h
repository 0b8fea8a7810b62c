#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <deque>
#include <optional>

// Splits what a POP3 server sends into the replies the conversation has asked for, in the order
// it asked: a status line ("+OK ...", "-ERR ...") or a multi-line reply ending at "CRLF.CRLF".
// It only reads: no socket, no timer, so tests feed it bytes directly.
//
// Each reply owed has a cap: a reply that grows past it, or bytes that nothing asked for piling
// up past the last cap, stop the reader for good (a server that streams without end must not
// fill the memory). The search for a reply's end resumes where it left off, so a reply that
// arrives in many pieces costs time in proportion to its length.
class Pop3Reader
{
public:
    enum class Shape { Status, Multiline };
    // Positive: "+OK"; Negative: "-ER"; Other: a whole status line that is neither. A multi-line
    // reply is Negative only when it is a "-ER" status line; anything else that reaches the
    // terminator is Positive, as a reply that ends as it should is taken.
    enum class Verdict { Positive, Negative, Other };

    struct Reply
    {
        Verdict verdict = Verdict::Other;
        QByteArray bytes; // the whole reply as sent, terminator included
    };

    // A reply of this shape is owed next after those owed already.
    void Expect(Shape shape, qsizetype limit);
    // Forgets every reply owed and every byte not taken yet.
    void Reset();

    // What has arrived, in order. Nothing more is taken once the reader has overflowed. A piece
    // that comes when everything before it has been taken is kept as it is, not copied.
    void Feed(const QByteArray& piece);
    // The reply owed first, once it is complete.
    std::optional<Reply> Take();

    qsizetype Owed() const { return qsizetype(m_owed.size()); }
    bool Overflowed() const { return m_overflowed; }
    // What has come of the reply owed first (or, with none owed, of whatever came unasked).
    QByteArrayView Partial() const { return QByteArrayView(m_buffer).sliced(m_front); }
    // Whether that piece is a refusal: a "-ER" status line, whole or not.
    bool PartialIsNegative() const { return Partial().startsWith(NegativeHead); }
    // The piece that arrived last, as the socket gave it; empty once the reader overflowed.
    const QByteArray& LastPiece() const { return m_lastPiece; }

    static constexpr QByteArrayView PositiveHead{"+OK"};
    static constexpr QByteArrayView NegativeHead{"-ER"};
    static constexpr QByteArrayView Terminator{"\r\n.\r\n"};

private:
    struct Expected
    {
        Shape shape;
        qsizetype limit;
    };
    // The length of the front reply once it is complete, else -1.
    qsizetype FrontLength();
    void CheckLimit();
    void Compact();

    std::deque<Expected> m_owed;
    QByteArray m_buffer;
    qsizetype m_front = 0;   // where the front reply starts in m_buffer
    qsizetype m_scanned = 0; // how much of it has been searched for its end
    qsizetype m_idleLimit = 0;
    QByteArray m_lastPiece;
    bool m_overflowed = false;
};
