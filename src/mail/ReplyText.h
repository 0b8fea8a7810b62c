#pragma once

#include <QString>

// Reading the parts of a server reply that the conversation looks at.
namespace ReplyText {

// The message count of a STAT reply: the decimal digits that follow the first space. No digits
// there (a missing, negative or garbled count) gives 0; a count too large for an int gives the
// largest int, and the server then refuses the TOP commands past its real count.
int MessageCount(const QString& reply);

// The status line of a reply as the log shows it: the reply up to and including its first line
// end, or all of it when it has none, cut at the 512 characters a status line may hold.
QString StatusLine(const QString& reply);

} // namespace ReplyText
