#pragma once

#include "mail/FoundAccount.h"

#include <QByteArray>
#include <QString>

#include <optional>

// A provider's autoconfiguration file (config-v1.1.xml): its POP3 and IMAP servers, those with
// implicit TLS first, then STARTTLS, each group in the file's order; one without encryption is
// never taken. The user name's
// placeholders %EMAILADDRESS%, %EMAILLOCALPART% and %EMAILDOMAIN% are filled from the address.
//
// The file comes from the network: a document type declaration is refused, so that no entity
// but the five predefined ones is ever expanded, and a server with a host that is no host name,
// a port out of range or a socket type it does not know is passed over.
namespace AutoconfigXml {

std::optional<FoundAccount> Parse(const QByteArray& xml, const MailAddress& address,
                                  QString* error = nullptr);

} // namespace AutoconfigXml
