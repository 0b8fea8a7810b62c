#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>

// One value of an IMAP response: an atom (numbers and flags included), a string (quoted or
// literal, as its contents), NIL, or a parenthesised list of values.
struct ImapValue
{
    enum class Kind { Atom, String, Nil, List };
    Kind kind = Kind::Atom;
    QByteArray text;        // an atom's or a string's bytes
    QList<ImapValue> items; // a list's values

    // An atom spelled so, in any case.
    bool IsAtom(QByteArrayView name) const;
    // An atom of decimal digits that fits 32 bits unsigned, as every IMAP number does.
    std::optional<quint32> Number() const;
    // A string or an atom as text; NIL and lists are empty.
    QByteArray Text() const
    {
        return kind == Kind::String || kind == Kind::Atom ? text : QByteArray();
    }
};

// One response of the server as it came: a tagged status ("A1 OK ..."), untagged data or status
// ("* 3 EXISTS", "* OK [UIDVALIDITY 7] ...", "* SEARCH 1 2") or a continuation request ("+ ...").
struct ImapResponse
{
    enum class Kind { Tagged, Untagged, Continuation };
    enum class Status { None, Ok, No, Bad, Bye, Preauth };

    Kind kind = Kind::Untagged;
    QByteArray tag; // of a tagged response
    Status status = Status::None;
    // The response code of a status response, its name in capitals ("UIDVALIDITY", "ALERT") and
    // what follows the name up to the "]", as sent.
    QByteArray code;
    QByteArray codeArguments;
    QByteArray text; // the human-readable text of a status response or a continuation
    // Untagged data: "* 3 FETCH (...)" has the number 3, the name FETCH and the list as its one
    // value; "* CAPABILITY IMAP4rev1 IDLE" has no number and the atoms as values.
    std::optional<quint32> number;
    QByteArray name; // in capitals
    QList<ImapValue> values;
    // Untagged data whose values do not follow the grammar: only its number and name hold.
    bool malformed = false;
    QByteArray line; // the first line as sent, without its line end: what the log shows

    bool IsStatus() const { return status != Status::None; }
};

// Splits what an IMAP server sends into responses and reads each into values (RFC 3501/9051
// grammar, read leniently where servers stray). It only reads: no socket, no timer, so tests
// feed it bytes directly, in pieces of any size.
//
// A response is lines joined by the literals that end them ("{n}", "{n+}"). A line, a literal or
// a whole response that grows past its cap stops the reader for good (a server that streams
// without end must not fill the memory); so does framing that cannot be read.
class ImapReader
{
public:
    struct Limits
    {
        qsizetype line = 4 * 1024 * 1024;
        qsizetype literal = 4 * 1024 * 1024;
        qsizetype response = 16 * 1024 * 1024;
        int depth = 32; // nested lists: a deep nest must not exhaust the stack
    };
    enum class Failure { None, LineTooLong, LiteralTooLarge, ResponseTooLarge, Malformed };

    ImapReader() = default;
    explicit ImapReader(const Limits& limits) : m_limits(limits) {}
    void SetLimits(const Limits& limits) { m_limits = limits; }

    // What has arrived, in order. Nothing more is taken once the reader has failed.
    void Feed(QByteArrayView piece);
    // The next whole response, read.
    std::optional<ImapResponse> Take();
    // Forgets every byte not taken yet, and a failure.
    void Reset();

    Failure Failed() const { return m_failure; }
    // What has come of the response not complete yet.
    QByteArrayView Partial() const { return QByteArrayView(m_buffer).sliced(m_front); }

    // Reads one whole response, as framed above; for tests of the grammar alone.
    static std::optional<ImapResponse> Parse(QByteArrayView bytes, int depth = 32);

private:
    // The length of the front response once it is complete, else -1.
    qsizetype FrontLength();
    void Fail(Failure failure);

    Limits m_limits;
    QByteArray m_buffer;
    qsizetype m_front = 0;       // where the front response starts
    qsizetype m_scanned = 0;     // how far it has been framed
    qsizetype m_lineStart = 0;   // where its current line starts
    qsizetype m_literalLeft = 0; // bytes of a literal still to come
    bool m_statusLine = false;   // the front response is a one-line status: no literals in it
    Failure m_failure = Failure::None;
};
