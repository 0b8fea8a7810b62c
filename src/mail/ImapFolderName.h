#pragma once

#include <QByteArray>
#include <QString>

// A folder name as IMAP sends it: modified UTF-7 (RFC 3501 §5.1.3). Printable ASCII stands for
// itself, "&" is "&-", and every other run of characters is "&", its UTF-16 in base64 with ","
// for "/" and no padding, then "-".
namespace ImapFolderName {

QByteArray Encode(const QString& name);

} // namespace ImapFolderName
