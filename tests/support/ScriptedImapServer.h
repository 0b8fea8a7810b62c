#pragma once

#include "support/ScriptedPop3Server.h"

#include <QByteArray>

// The scripted server plays whatever lines its script holds, so an IMAP conversation is a
// transcript of the same steps, tags and all:
//
//     server.Script().Then(ImapScript::Greeting).Expect("A1 LOGIN \"alice\" \"secret\"\r\n")
//         .Send("A1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
using ScriptedImapServer = ScriptedPop3Server;

namespace ImapScript {

using Steps = ScriptedPop3Server::Steps;

// The greeting of a server that names its capabilities in it, as most do.
inline Steps& Greeting(Steps& s)
{
    return s.Send("* OK [CAPABILITY IMAP4rev1 SASL-IR ID ENABLE IDLE AUTH=PLAIN] ready\r\n");
}

// The untagged and tagged responses of EXAMINE for a folder of `exists` messages.
inline QByteArray Examined(const QByteArray& tag, int exists, quint32 validity)
{
    return "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
           "* OK [PERMANENTFLAGS ()] Read-only mailbox.\r\n* " +
           QByteArray::number(exists) + " EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY " +
           QByteArray::number(validity) +
           "] UIDs valid\r\n* OK [UIDNEXT 9000] Predicted next UID\r\n" + tag +
           " OK [READ-ONLY] Examine completed.\r\n";
}

// The FETCH response of one message's size and header, the header as a literal.
inline QByteArray FetchedHeader(int number, quint32 uid, int size, const QByteArray& header)
{
    return "* " + QByteArray::number(number) + " FETCH (UID " + QByteArray::number(uid) +
           " RFC822.SIZE " + QByteArray::number(size) +
           " BODY[HEADER.FIELDS (FROM SUBJECT DATE)] {" + QByteArray::number(header.size()) +
           "}\r\n" + header + ")\r\n";
}

} // namespace ImapScript
