#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

class QSslCertificate;
class QSslError;

// How an account's connection is protected, and the pieces of certificate checking that the
// socket, the mail check and the account dialog share.
namespace ConnectionSecurity {

// The values are those stored under Security<i>.
enum class Mode : qint16 {
    None = 0,     // plain text: the password crosses the network readable
    SslTls = 1,   // TLS from the first byte
    StartTls = 2, // plain connect, then STLS
};

inline constexpr quint16 PlainPort = 110;
inline constexpr quint16 TlsPort = 995;

// The port a mode usually uses: 995 for SSL/TLS, 110 for the others.
quint16 UsualPort(Mode mode);

// A stored value: 0, 1 or 2. A value that names no mode (a hand-edited file) reads as SSL/TLS,
// so that a damaged setting never sends a password in the clear.
Mode FromStored(qint32 stored);

// A certificate pin: the SHA-256 digest of the certificate, 32 bytes, read from 64 hexadecimal
// digits in either case, with or without colons between the pairs. Nothing when the text is not
// one.
std::optional<QByteArray> ParsePin(const QString& text);
// The digest as it is stored: 64 upper-case hexadecimal digits.
QString PinText(const QByteArray& digest);
// The digest as it is shown: upper-case pairs joined by colons.
QString ShownFingerprint(const QByteArray& digest);
QByteArray Fingerprint(const QSslCertificate& certificate);

// Why the certificate of `host` was refused, in the words of the log: which kinds of failure
// (name does not match, expired or not yet valid, self-signed or unknown issuer, revoked or
// other), with the host.
QString DescribeVerificationFailure(const QList<QSslError>& errors, const QString& host);

// The verification result as the certificate dialog shows it: "検証に成功しました" or the kinds
// of failure.
QString DescribeVerification(const QList<QSslError>& errors);

} // namespace ConnectionSecurity
