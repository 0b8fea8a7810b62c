#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The client side of the SASL mechanisms a mailbox may offer, without sockets: each turns what the
// server sent into what to answer. The protocol around them (POP3 AUTH, IMAP AUTHENTICATE) carries
// these bytes in base64.
namespace Sasl {

// RFC 4013 profile of stringprep for user names and passwords, as a query string: spaces of other
// scripts become U+0020, soft hyphens and other invisible characters go, the text is NFKC
// normalised, and a string with prohibited characters (controls, private use, surrogates...) or
// mixed directions is refused.
std::optional<QString> SaslPrep(const QString& text);

// The ways to sign in that the program speaks: with a password, or with an access token
// (OAuthBearer, XOAuth2). Login is the protocol's own plain login (POP3 USER/PASS, IMAP LOGIN);
// SaslLogin the SASL mechanism of that name, which sends the same two in base64.
enum class Mechanism { ScramSha256, Plain, CramMd5, Apop, Login, OAuthBearer, XOAuth2, SaslLogin };

// The name the server knows a mechanism by (APOP's is its command); empty for the protocol's own
// login, which has none of its own.
QString MechanismName(Mechanism mechanism);

// Whether the mechanism signs in with an access token rather than a password.
constexpr bool IsToken(Mechanism mechanism)
{
    return mechanism == Mechanism::OAuthBearer || mechanism == Mechanism::XOAuth2;
}

// The mechanisms to try with a password, strongest first, from what the server offers (its SASL
// names, case-insensitive), whether the connection is encrypted, and whether the server offers
// its own plain login (POP3: CAPA lists USER, or there was no CAPA; IMAP: no LOGINDISABLED).
// SCRAM-SHA-256 first, which never shows the password to the server. Inside TLS, then PLAIN,
// then the plain login, which is always last: the protocol's own, or SASL LOGIN where only that
// is offered (with neither, the protocol's own all the same). In the clear, a mechanism that
// hides the password (CRAM-MD5, APOP where the greeting offers a timestamp) takes the place of
// the plain ones altogether: the password is never sent readable while the server offers another
// way.
QList<Mechanism> Mechanisms(const QStringList& offered, bool encrypted, bool apopOffered,
                            bool loginOffered);

// PLAIN (RFC 4616): "\0user\0password", both as UTF-8.
QByteArray PlainResponse(const QString& user, const QString& password);

// CRAM-MD5 (RFC 2195): "user " followed by the HMAC-MD5 of the challenge in lower-case hex.
QByteArray CramMd5Response(const QString& user, const QString& password,
                           const QByteArray& challenge);

// APOP (RFC 1939): the MD5 of the greeting's timestamp followed by the password, in lower-case
// hex. The timestamp is the greeting's "<...>" part, brackets included.
QByteArray ApopDigest(const QByteArray& timestamp, const QString& password);
// The timestamp of a POP3 greeting, or an empty array when it has none.
QByteArray ApopTimestamp(const QByteArray& greeting);

// SCRAM-SHA-256 (RFC 5802, RFC 7677), without channel binding. A conversation is three steps:
// ClientFirst, then ClientFinal with the server's first message, then ServerFinal with its last,
// which proves that the server knows the password too.
class ScramSha256
{
public:
    // The iteration count of a server above this is refused: no server needs it, and a hostile
    // one could make the client spin on it.
    static constexpr int MaxIterations = 100000;

    // The nonce is drawn at random unless a generator is given (tests replay a known exchange).
    ScramSha256(QString user, QString password, std::function<QByteArray()> nonce = nullptr);

    // Null when the user name or the password cannot be prepared (see SaslPrep).
    QByteArray ClientFirst();
    // Null when the server's message is malformed, does not extend our nonce, or asks for an
    // extension or an iteration count the client does not take; Error() says why.
    QByteArray ClientFinal(const QByteArray& serverFirst);
    // True when the server's signature is the one the password gives.
    bool ServerFinal(const QByteArray& serverFinal);

    QString Error() const { return m_error; }

private:
    QByteArray Fail(const QString& why);

    QString m_user;
    QString m_password;
    std::function<QByteArray()> m_nonce;
    QByteArray m_clientNonce;
    QByteArray m_clientFirstBare;
    QByteArray m_serverSignature;
    QString m_error;
};

} // namespace Sasl
