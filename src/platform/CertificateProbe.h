#pragma once

#include "platform/ConnectionSecurity.h"

#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

// What a server shows of itself when the program connects as an account would, up to the end of
// the TLS handshake: nothing is sent but STLS (STARTTLS), and no certificate is accepted on the
// way.
struct CertificateReport
{
    QList<QSslCertificate> chain; // the server's own certificate first; empty when none came
    QList<QSslError> errors;      // verification against the system's CAs and the host name
    QString failure;              // why no certificate came
};

namespace CertificateProbe {

// How the server is asked for STARTTLS: STLS after a "+OK" greeting, or STARTTLS after "* OK".
enum class Protocol { Pop3, Imap };

// Connects to the host and port in the given mode (SSL/TLS or STARTTLS) and returns once the
// server has shown its certificate, the connection has failed, or timeoutMs have passed. Events
// other than the user's input run meanwhile.
CertificateReport Probe(const QString& host, quint16 port, ConnectionSecurity::Mode mode,
                        int timeoutMs = 60000, Protocol protocol = Protocol::Pop3);

} // namespace CertificateProbe
