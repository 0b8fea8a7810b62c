#pragma once

#include <QByteArrayView>
#include <QString>

// Reading the parts of a server reply that the conversation looks at. A reply is held as the
// bytes the server sent.
namespace ReplyText {

// The message count of a STAT reply: the decimal digits that follow the first space. No digits
// there (a missing, negative or garbled count) gives 0; a count too large for an int gives the
// largest int, and the server then refuses the TOP commands past its real count.
int MessageCount(QByteArrayView reply);

// The status line of a reply as the log shows it: the reply up to and including its first line
// end, or all of it when it has none, in code page 932, cut at the 512 characters a status line
// may hold.
QString StatusLine(QByteArrayView reply);

// Server bytes as the log shows them: through code page 932.
QString LogText(QByteArrayView bytes);

} // namespace ReplyText
