/*
 * Holds the rules for connection modes, certificate fingerprints and the wording of verification
 * errors. A fingerprint is a SHA-256 digest kept as raw bytes; it is turned into text for storing
 * or showing, and ParsePin reads either form back. Verification errors are first grouped into a
 * few kinds, so that several errors with one cause give the user one phrase, and both describing
 * functions join those phrases.
 */
#include "platform/ConnectionSecurity.h"

#include <QCryptographicHash>
#include <QSslCertificate>
#include <QSslError>
#include <QStringList>

#include <algorithm>
#include <cctype>

namespace ConnectionSecurity {

namespace {

constexpr qsizetype DigestBytes = 32;

enum class Kind { Name, Dates, Issuer, Revoked, Other };

// Groups the errors by what the user needs to know; a value not listed falls to Other, whose text
// quotes the error itself.
Kind KindOf(QSslError::SslError error)
{
    switch (error) {
    case QSslError::HostNameMismatch: return Kind::Name;
    case QSslError::CertificateExpired:
    case QSslError::CertificateNotYetValid:
    case QSslError::InvalidNotBeforeField:
    case QSslError::InvalidNotAfterField: return Kind::Dates;
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::UnableToDecryptCertificateSignature:
    case QSslError::InvalidCaCertificate:
    case QSslError::CertificateUntrusted: return Kind::Issuer;
    case QSslError::CertificateRevoked: return Kind::Revoked;
    default: return Kind::Other;
    }
}

QString KindText(Kind kind, const QList<QSslError>& errors)
{
    // Tells apart causes that share a kind but need different words, such as a certificate not yet
    // valid and one expired.
    const auto has = [&errors](QSslError::SslError which) {
        return std::any_of(errors.cbegin(), errors.cend(),
                           [which](const QSslError& e) { return e.error() == which; });
    };
    switch (kind) {
    case Kind::Name: return QStringLiteral("証明書の名前がサーバー名と一致しません");
    case Kind::Dates:
        return has(QSslError::CertificateNotYetValid)
                   ? QStringLiteral("証明書はまだ有効になっていません")
                   : QStringLiteral("証明書の有効期限が切れています");
    case Kind::Issuer:
        return has(QSslError::SelfSignedCertificate)
                   ? QStringLiteral("証明書は自己署名です")
                   : QStringLiteral("証明書の発行元を確認できません");
    case Kind::Revoked: return QStringLiteral("証明書は失効しています");
    case Kind::Other: break;
    }
    for (const QSslError& e : errors) {
        if (KindOf(e.error()) == Kind::Other)
            return QStringLiteral("証明書を検証できません (%1)").arg(e.errorString());
    }
    return QStringLiteral("証明書を検証できません");
}

// Every kind of failure among the errors, each once, in a fixed order.
QStringList Kinds(const QList<QSslError>& errors)
{
    // A self-signed certificate that has also expired gives two phrases, dates before issuer,
    // whatever order the errors came in.
    QStringList texts;
    for (Kind kind : {Kind::Name, Kind::Dates, Kind::Issuer, Kind::Revoked, Kind::Other}) {
        if (std::any_of(errors.cbegin(), errors.cend(),
                        [kind](const QSslError& e) { return KindOf(e.error()) == kind; }))
            texts << KindText(kind, errors);
    }
    return texts;
}

} // namespace

// STARTTLS begins in the clear, so it shares the plain port with unencrypted connections.
quint16 UsualPort(Mode mode) { return mode == Mode::SslTls ? TlsPort : PlainPort; }

Mode FromStored(qint32 stored)
{
    switch (stored) {
    case 0: return Mode::None;
    case 2: return Mode::StartTls;
    // Any other stored number, known or not, means TLS from the start, so an unexpected value does
    // not switch encryption off.
    default: return Mode::SslTls;
    }
}

// Accepts upper or lower case, with or without colons, but needs exactly 64 hex digits, the length
// of 32 bytes. A shortened pin such as "AB:CD" gives nothing.
std::optional<QByteArray> ParsePin(const QString& text)
{
    QByteArray hex;
    hex.reserve(2 * DigestBytes);
    for (const QChar ch : text.trimmed()) {
        if (ch == QLatin1Char(':'))
            continue;
        // The range is tested first because isxdigit is undefined for values beyond an unsigned
        // char.
        if (ch.unicode() > 0x7f || !std::isxdigit(ch.unicode()))
            return std::nullopt;
        hex += char(ch.unicode());
    }
    if (hex.size() != 2 * DigestBytes)
        return std::nullopt;
    return QByteArray::fromHex(hex);
}

QString PinText(const QByteArray& digest) { return QString::fromLatin1(digest.toHex().toUpper()); }

QString ShownFingerprint(const QByteArray& digest)
{
    return QString::fromLatin1(digest.toHex(':').toUpper());
}

// A null certificate gives an empty array, which no parsed pin can equal.
QByteArray Fingerprint(const QSslCertificate& certificate)
{
    return certificate.isNull() ? QByteArray() : certificate.digest(QCryptographicHash::Sha256);
}

QString DescribeVerificationFailure(const QList<QSslError>& errors, const QString& host)
{
    // Both values go in with one arg call, so a percent sign in the host name is not taken for a
    // placeholder.
    return QStringLiteral("サーバー %1 の証明書を受け入れられません: %2")
        .arg(host, Kinds(errors).join(QStringLiteral("、")));
}

QString DescribeVerification(const QList<QSslError>& errors)
{
    if (errors.isEmpty())
        return QStringLiteral("検証に成功しました");
    return QStringLiteral("検証に失敗しました: ") + Kinds(errors).join(QStringLiteral("、"));
}

} // namespace ConnectionSecurity
