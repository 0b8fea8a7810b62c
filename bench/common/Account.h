#pragma once

#include <QString>

// The one account of a benchmark, as both clients log in with it.
struct Account
{
    QString host = QStringLiteral("127.0.0.1");
    QString user;
    QString password;
    // Security1 of the settings: 0 plain, 1 SSL/TLS, 2 STARTTLS.
    qint16 security = 0;
    // Protocol<n>: 0 POP3, 1 IMAP.
    qint16 protocol = 0;
    // For the reference client over TLS: the CA to verify the server against.
    QString caFile = {};
};
