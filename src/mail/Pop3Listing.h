#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <utility>

// Reading the replies to CAPA, LIST and UIDL, held as the server's bytes, which tell the
// conversation what the server can do, how large each message is and which messages it has seen
// before, and the response codes of negative replies.
namespace Pop3Listing {

struct Capabilities
{
    bool known = false; // the server answered CAPA; without it nothing is known
    bool pipelining = false;
    bool uidl = false;
    bool user = false;   // USER and PASS (RFC 2449 6.8)
    int loginDelay = -1; // the least number of seconds between two logins, -1 when not given
    QStringList sasl;    // the SASL mechanisms AUTH takes, as the server names them
};
// The capabilities of a complete positive CAPA reply.
Capabilities ParseCapabilities(QByteArrayView reply);

// The sizes of a complete positive LIST reply, by message number (index 0 is message 1), as
// decimal text. Empty unless the reply lists every message from 1 to count exactly once.
QStringList ParseSizes(QByteArrayView reply, int count);

// The unique ids of a complete positive UIDL reply, by message number (index 0 is message 1).
// Empty unless the reply lists every message from 1 to count exactly once, each with an id of 1 to
// 70 printable ASCII characters that no other message has: an answer that does not hold together
// cannot say which messages are the same.
QByteArrayList ParseUniqueIds(QByteArrayView reply, int count);

// Reads a UIDL reply while it arrives, so that little is left to do once it is complete: a long
// listing's lines are read while the server is still sending the rest. What it has read counts
// only in Finish(), so a reply that is cut off or never ends changes nothing; it holds what the
// lines read so far hold, which the reply's cap bounds.
//
// While the reply is the same, byte for byte, as `unread` (the listing of the pass before, whose
// ids the caller has), nothing is read: a listing that has not changed is not read at all.
class UniqueIdReader
{
public:
    explicit UniqueIdReader(QByteArray unread = {});
    // The reply so far, from its status line on; the lines read before are not read again.
    void Read(QByteArrayView partial);
    // ParseUniqueIds() of the complete reply, of which Read() may have seen the first part.
    QByteArrayList Finish(QByteArrayView reply, int count);

private:
    void ReadLines(QByteArrayView text);
    void ReadLine(QByteArrayView line);

    QByteArray m_unread;
    qsizetype m_matched = 0; // bytes of the reply that are those of m_unread
    qsizetype m_read = 0;    // where the first line not read yet starts
    bool m_statusRead = false;
    bool m_complete = false; // the terminator line has been read
    bool m_failed = false;   // a line that does not fit, or an id that came twice
    QList<std::pair<int, QByteArray>> m_listed; // message number and id, as listed
    QSet<QByteArray> m_distinct;
};

// What a negative status line's response code means and what the user can do, as one log line
// without its line end; empty when the line carries no code that the program knows. The least
// login interval of the server is named when its CAPA gave one (loginDelay >= 0).
QString ResponseCodeAdvice(QStringView statusLine, int loginDelay = -1);

// Whether the status line of a TOP reply gives the message's size after "+OK ".
bool StatusGivesSize(QByteArrayView reply);

} // namespace Pop3Listing
