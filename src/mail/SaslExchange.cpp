#include "mail/SaslExchange.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <utility>

namespace Sasl {

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int ValueOf(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The longest status the log takes from a server's error challenge.
constexpr qsizetype MaxStatus = 64;

// The "status" of an OAuth error challenge (RFC 7628 3.2.2; XOAUTH2 sends the same JSON), as a
// word of letters, digits, dots, hyphens and underscores: it goes into the log.
QString StatusOf(const QByteArray& challenge)
{
    const QJsonDocument document = QJsonDocument::fromJson(challenge);
    const QString status = document.object().value(QLatin1String("status")).toString();
    QString word;
    for (const QChar c : status) {
        if (word.size() == MaxStatus)
            break;
        if (c.unicode() < 0x80 && (c.isLetterOrNumber() || c == u'.' || c == u'-' || c == u'_'))
            word += c;
    }
    return word;
}

bool HasControls(const QString& text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x20; });
}

// A saslname of the GS2 header (RFC 5801): "," and "=" escaped.
QByteArray SaslName(const QString& user)
{
    QByteArray name = user.toUtf8();
    name.replace("=", "=3D");
    name.replace(",", "=2C");
    return name;
}

} // namespace

QByteArray ToBase64(QByteArrayView bytes)
{
    QByteArray text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (qsizetype i = 0; i < bytes.size(); i += 3) {
        const qsizetype left = bytes.size() - i;
        const quint32 group = quint32(uchar(bytes[i])) << 16 |
                              (left > 1 ? quint32(uchar(bytes[i + 1])) << 8 : 0) |
                              (left > 2 ? quint32(uchar(bytes[i + 2])) : 0);
        text += Alphabet[(group >> 18) & 63];
        text += Alphabet[(group >> 12) & 63];
        text += left > 1 ? Alphabet[(group >> 6) & 63] : '=';
        text += left > 2 ? Alphabet[group & 63] : '=';
    }
    return text;
}

std::optional<QByteArray> FromBase64(QByteArrayView text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    QByteArray bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (qsizetype i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const int padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        if (padding == 1 && text[i + 2] == '=')
            return std::nullopt; // "x=y=" or the like
        quint32 group = 0;
        for (int k = 0; k < 4 - padding; ++k) {
            const int value = ValueOf(text[i + k]);
            if (value < 0)
                return std::nullopt;
            group = group << 6 | quint32(value);
        }
        group <<= 6 * padding;
        // The bits the padding stands for are zero in a canonical encoding.
        if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0))
            return std::nullopt;
        bytes += char(group >> 16);
        if (padding < 2)
            bytes += char((group >> 8) & 0xFF);
        if (padding < 1)
            bytes += char(group & 0xFF);
    }
    return bytes;
}

bool IsBearerToken(QStringView token)
{
    // RFC 6750 has a b64token of letters, digits and "-._~+/" with "=" at its end; providers'
    // tokens keep to it, but one that strays within printable ASCII still cannot end a field
    // of the message or its line early, so it goes as it is.
    return !token.isEmpty() && std::all_of(token.begin(), token.end(), [](QChar c) {
        return c.unicode() > 0x20 && c.unicode() < 0x7F;
    });
}

QByteArray OAuthBearerMessage(const QString& user, const QString& host, quint16 port,
                              const QString& token)
{
    return "n,a=" + SaslName(user) + ",\x01host=" + host.toUtf8() +
           "\x01port=" + QByteArray::number(port) +
           "\x01"
           "auth=Bearer " +
           token.toLatin1() + "\x01\x01";
}

QByteArray XOAuth2Message(const QString& user, const QString& token)
{
    return "user=" + user.toUtf8() +
           "\x01"
           "auth=Bearer " +
           token.toLatin1() + "\x01\x01";
}

QString RefusalLine(const QString& status)
{
    return QStringLiteral("サーバーがアクセストークンを受け付けませんでした (status: %1)")
        .arg(status.isEmpty() ? QStringLiteral("不明") : status);
}

Exchange::Exchange(Mechanism mechanism, Credentials credentials)
    : m_mechanism(mechanism), m_credentials(std::move(credentials))
{}

QByteArray Exchange::Cancel(Failure failure, const QString& why)
{
    m_failure = failure;
    m_error = why;
    return "*";
}

std::optional<QByteArray> Exchange::FirstMessage()
{
    const Credentials& c = m_credentials;
    switch (m_mechanism) {
    case Mechanism::ScramSha256: {
        m_scram.emplace(c.user, c.secret, c.nonce);
        const QByteArray first = m_scram->ClientFirst();
        if (first.isNull()) {
            Cancel(Failure::Unsendable, m_scram->Error());
            return std::nullopt;
        }
        return first;
    }
    case Mechanism::Plain:
        if (c.plainForm)
            return '\0' + c.plainForm->first + '\0' + c.plainForm->second;
        return PlainResponse(c.user, c.secret);
    case Mechanism::CramMd5:
    case Mechanism::SaslLogin: return QByteArray();
    case Mechanism::OAuthBearer:
    case Mechanism::XOAuth2:
        // A control character would end a field of the message early; the token's characters
        // are those a bearer token has, so that nothing else can ride along with it.
        if (HasControls(c.user) || HasControls(c.host) || !IsBearerToken(c.secret)) {
            Cancel(Failure::Unsendable,
                   QStringLiteral("ユーザー名かアクセストークンに送れない文字があります"));
            return std::nullopt;
        }
        return m_mechanism == Mechanism::OAuthBearer
                   ? OAuthBearerMessage(c.user, c.host, c.port, c.secret)
                   : XOAuth2Message(c.user, c.secret);
    case Mechanism::Apop:
    case Mechanism::Login: break;
    }
    Cancel(Failure::Unsendable, QStringLiteral("この方式は SASL ではありません"));
    return std::nullopt;
}

std::optional<QByteArray> Exchange::Initial()
{
    const std::optional<QByteArray> first = FirstMessage();
    if (!first)
        return std::nullopt;
    m_initialSent = true;
    // These begin with the server's challenge, and LOGIN has no initial response to send.
    if (m_mechanism == Mechanism::CramMd5 || m_mechanism == Mechanism::SaslLogin)
        return QByteArray("");
    return first->isEmpty() ? QByteArray("=") : ToBase64(*first);
}

QByteArray Exchange::Answer(QByteArrayView challenge)
{
    m_refusing = false;
    if (m_failure != Failure::None)
        return "*";
    const QString malformed = QStringLiteral("サーバーの認証チャレンジが正しくありません");
    if (challenge.size() > ChallengeLimit)
        return Cancel(Failure::Malformed, malformed);
    const std::optional<QByteArray> decoded = FromBase64(challenge);
    if (!decoded)
        return Cancel(Failure::Malformed, malformed);
    const int step = m_challenges++;
    switch (m_mechanism) {
    case Mechanism::CramMd5:
        if (step > 0 || decoded->isEmpty())
            return Cancel(Failure::Malformed, malformed);
        m_complete = true;
        return ToBase64(CramMd5Response(m_credentials.user, m_credentials.secret, *decoded));
    case Mechanism::ScramSha256:
        if (!m_scram || step > 1)
            return Cancel(Failure::Malformed, malformed);
        if (step == 0) {
            const QByteArray final = m_scram->ClientFinal(*decoded);
            return final.isNull() ? Cancel(Failure::Malformed, m_scram->Error()) : ToBase64(final);
        }
        // A server that refuses in its last message says so in the refusal that follows.
        if (decoded->startsWith("e="))
            return "*";
        if (!m_scram->ServerFinal(*decoded))
            return Cancel(Failure::Unproven, m_scram->Error());
        m_complete = true;
        return "";
    case Mechanism::OAuthBearer:
    case Mechanism::XOAuth2:
        // The one challenge after the token is the server's error; it ends with the refusal
        // once the client has answered: with 0x01 (RFC 7628 3.2.3), or an empty line.
        if (step > 0)
            return Cancel(Failure::Malformed, malformed);
        m_status = StatusOf(*decoded);
        m_refusing = true;
        return m_mechanism == Mechanism::OAuthBearer ? ToBase64("\x01") : QByteArray("");
    case Mechanism::SaslLogin: {
        // The server asks for the user name, then the password, in words of its own
        // ("Username:", "Password:" or nothing): only their order counts.
        if (step > 1)
            return Cancel(Failure::Malformed, malformed);
        const Credentials& c = m_credentials;
        if (step == 0)
            return ToBase64(c.plainForm ? c.plainForm->first : c.user.toUtf8());
        m_complete = true;
        return ToBase64(c.plainForm ? c.plainForm->second : c.secret.toUtf8());
    }
    case Mechanism::Plain:
    case Mechanism::Apop:
    case Mechanism::Login: break;
    }
    return Cancel(Failure::Malformed, malformed);
}

bool Exchange::Complete() const
{
    switch (m_mechanism) {
    case Mechanism::ScramSha256:
    case Mechanism::CramMd5: return m_complete;
    case Mechanism::Plain:
    case Mechanism::SaslLogin: // nothing for the server to prove
    case Mechanism::OAuthBearer:
    case Mechanism::XOAuth2: return m_initialSent;
    case Mechanism::Apop:
    case Mechanism::Login: break;
    }
    return false;
}

} // namespace Sasl
