#pragma once

#include "mail/Sasl.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <optional>

namespace Sasl {

// Base64 (RFC 4648) as SASL carries it: the standard alphabet, padded, no line breaks.
QByteArray ToBase64(QByteArrayView bytes);
// The bytes of a server's base64, or nothing when it is not exactly that: characters outside
// the alphabet, spaces, a missing or misplaced padding, or bits left over in the last group.
std::optional<QByteArray> FromBase64(QByteArrayView text);

// The longest challenge, as base64, the client reads from a server: a SCRAM server's messages
// and an OAuth error take a few hundred bytes.
constexpr qsizetype ChallengeLimit = 16 * 1024;

// What a mechanism signs in with.
struct Credentials
{
    QString user;
    QString secret; // the password, or the access token
    // PLAIN's and LOGIN's bytes of the two, where the login goes in another form than UTF-8.
    std::optional<std::pair<QByteArray, QByteArray>> plainForm;
    QString host; // OAUTHBEARER names the server it speaks to
    quint16 port = 0;
    std::function<QByteArray()> nonce; // SCRAM's, when a test replays a known exchange
};

// One SASL exchange as POP3 AUTH and IMAP AUTHENTICATE carry it, in their base64: the client's
// first message, sent with the command or after the server's first, empty challenge, then the
// answer to each challenge. It judges what the server sends, since a challenge is outside input.
class Exchange
{
public:
    enum class Failure {
        None,
        Malformed,  // a challenge that is not base64, or not what the mechanism expects
        Unproven,   // the server could not prove that it knows the password (SCRAM)
        Unsendable, // the credentials cannot go out in this mechanism
    };

    Exchange(Mechanism mechanism, Credentials credentials);

    Mechanism Kind() const { return m_mechanism; }
    // The client's first message in base64 ("=" when it is empty), or an empty array for a
    // mechanism that waits for the server's challenge (CRAM-MD5, LOGIN). Null when it cannot
    // be made: Error() says why.
    std::optional<QByteArray> Initial();
    // The line (without its end) that answers a challenge, its text as the server sent it;
    // "*" cancels the exchange, and Failed() then says why.
    QByteArray Answer(QByteArrayView challenge);
    // Whether the server, if it accepts now, has shown all the mechanism asks of it: a SCRAM
    // server its signature.
    bool Complete() const;

    Failure Failed() const { return m_failure; }
    QString Error() const { return m_error; }
    // Whether the challenge just answered was an OAuth server's error, which the refusal
    // follows; its status, cut to a safe word (empty when it gave none).
    bool Refusing() const { return m_refusing; }
    QString ServerStatus() const { return m_status; }

private:
    QByteArray Cancel(Failure failure, const QString& why);
    std::optional<QByteArray> FirstMessage();

    Mechanism m_mechanism;
    Credentials m_credentials;
    std::optional<ScramSha256> m_scram;
    int m_challenges = 0; // answered so far
    bool m_initialSent = false;
    bool m_complete = false;
    bool m_refusing = false;
    Failure m_failure = Failure::None;
    QString m_error;
    QString m_status;
};

// The log's line for an OAuth server's error challenge.
QString RefusalLine(const QString& status);

// The first message of the OAuth mechanisms. OAUTHBEARER (RFC 7628): the GS2 header with the user
// as authorisation identity, then host, port and the bearer token, each ended by 0x01.
// XOAUTH2: the user and the bearer token.
QByteArray OAuthBearerMessage(const QString& user, const QString& host, quint16 port,
                              const QString& token);
QByteArray XOAuth2Message(const QString& user, const QString& token);
// Whether a token can go into those messages: printable ASCII, no space.
bool IsBearerToken(QStringView token);

} // namespace Sasl
