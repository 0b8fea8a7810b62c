#pragma once

#include <QByteArrayView>
#include <QStringView>

// Line breaks where a POP3 command must have none. A CR or LF inside a user name or password would
// end its command early and make the rest a command of its own; a NUL cuts it short on many
// servers.
namespace LineBreaks {

// Whether the text holds a CR, an LF or a NUL anywhere.
bool HasBreakOrNul(QStringView text);

// Whether the text is one command line: no CR or LF anywhere but a CR LF at its very end.
bool IsOneLine(QStringView text);
// The same for a line already in bytes.
bool IsOneLine(QByteArrayView line);

} // namespace LineBreaks
