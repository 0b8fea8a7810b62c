#pragma once

#include <QByteArrayList>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QStringView>

// Reading the replies to CAPA, LIST and UIDL, held as the server's bytes, which tell the
// conversation what the server can do, how large each message is and which messages it has seen
// before, and the response codes of negative replies.
namespace Pop3Listing {

struct Capabilities
{
    bool known = false; // the server answered CAPA; without it nothing is known
    bool pipelining = false;
    bool uidl = false;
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

// What a negative status line's response code means and what the user can do, as one log line
// without its line end; empty when the line carries no code that the program knows. The least
// login interval of the server is named when its CAPA gave one (loginDelay >= 0).
QString ResponseCodeAdvice(QStringView statusLine, int loginDelay = -1);

// Whether the status line of a TOP reply gives the message's size after "+OK ".
bool StatusGivesSize(QByteArrayView reply);

} // namespace Pop3Listing
