/*
 * Computes the client's sign-in messages for PLAIN, CRAM-MD5, APOP and SCRAM-SHA-256, and ranks
 * which mechanisms to try with a password. The one-shot responses depend on their arguments alone;
 * SCRAM is the part that keeps state between calls. ClientFirst stores the prepared password, the
 * nonce and its own message; ClientFinal derives the keys from these and the server's reply and
 * stores the signature to expect; ServerFinal compares the server's signature with it. A later
 * step fails while the value it needs from the earlier one is empty. Messages go in and out as raw
 * bytes, and the caller applies base64 to the whole.
 */
#include "mail/Sasl.h"

#include "mail/SaslExchange.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>
#include <QRandomGenerator>

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace Sasl {

namespace {

// Both ends belong to the range, so a lone character has first equal to last, as in {0x00AD,
// 0x00AD}.
struct Range
{
    char32_t first;
    char32_t last;
};

bool InRanges(char32_t c, std::initializer_list<Range> ranges)
{
    return std::any_of(ranges.begin(), ranges.end(),
                       [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// RFC 3454 table C.1.2, spaces other than U+0020: mapped to a space, then prohibited.
bool IsNonAsciiSpace(char32_t c)
{
    return InRanges(c, {{0x00A0, 0x00A0},
                        {0x1680, 0x1680},
                        {0x2000, 0x200B},
                        {0x202F, 0x202F},
                        {0x205F, 0x205F},
                        {0x3000, 0x3000}});
}

// Table B.1: characters commonly mapped to nothing.
bool IsMappedToNothing(char32_t c)
{
    return InRanges(c, {{0x00AD, 0x00AD},
                        {0x034F, 0x034F},
                        {0x1806, 0x1806},
                        {0x180B, 0x180D},
                        {0x200B, 0x200D},
                        {0x2060, 0x2060},
                        {0xFE00, 0xFE0F},
                        {0xFEFF, 0xFEFF}});
}

// Tables C.1.2 and C.2.1 to C.9, which SASLprep prohibits in its output.
bool IsProhibited(char32_t c)
{
    if (IsNonAsciiSpace(c))
        return true;
    // The mask ignores the plane and the lowest bit: U+1FFFF gives 0xFFFE, and so does U+FFFE.
    if ((c & 0xFFFE) == 0xFFFE) // C.4: the last two code points of every plane
        return true;
    return InRanges(
        c, {{0x0000, 0x001F},   {0x007F, 0x009F},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
            {0x180E, 0x180E},   {0x200C, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2063},
            {0x206A, 0x206F},   {0x2FF0, 0x2FFB},   {0xD800, 0xDFFF},   {0xE000, 0xF8FF},
            {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFD},   {0x1D173, 0x1D17A},
            {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD}});
}

// The code points of a text; an unpaired surrogate stays as it is, to be refused.
QList<char32_t> CodePoints(const QString& text)
{
    QList<char32_t> points;
    points.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A valid pair must become one code point, or its halves would fall in the prohibited
        // range D800 to DFFF: D834 DD73 is joined to U+1D173. The bounds test comes before the
        // look at i + 1, so a high surrogate at the end of the text is kept alone.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            points.append(QChar::surrogateToUcs4(c, text.at(i + 1)));
            ++i;
        } else {
            points.append(c.unicode());
        }
    }
    return points;
}

QString FromCodePoints(const QList<char32_t>& points)
{
    QString text;
    text.reserve(points.size());
    for (const char32_t c : points) {
        if (QChar::requiresSurrogates(c)) {
            text.append(QChar::highSurrogate(c));
            text.append(QChar::lowSurrogate(c));
        } else {
            text.append(QChar(char16_t(c)));
        }
    }
    return text;
}

QByteArray Hmac(QCryptographicHash::Algorithm algorithm, const QByteArray& key,
                const QByteArray& message)
{
    // Qt takes the message before the key, the reverse of this function's order. Both are byte
    // arrays, so a swap would compile and give a wrong digest.
    return QMessageAuthenticationCode::hash(message, key, algorithm);
}

// The result has the length of a; bytes of a beyond the end of b stay unchanged. The SCRAM proof
// passes two SHA-256 values of 32 bytes each.
QByteArray Xor(QByteArray a, const QByteArray& b)
{
    for (qsizetype i = 0; i < a.size() && i < b.size(); ++i)
        a[i] = char(a[i] ^ b[i]);
    return a;
}

// Compares in time that does not depend on where the first difference lies.
bool SameBytes(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    // Differing bits are gathered over the whole length instead of returning at the first
    // mismatch: 0x41 against 0x43 leaves 0x02 set, and no later byte can clear it.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// A SCRAM nonce: printable ASCII without a comma.
bool IsNonce(const QByteArray& nonce)
{
    // A comma would split the nonce in two when a message is cut into its attributes. Bytes from
    // 0x80 up fail the range test whether char is signed or not.
    return !nonce.isEmpty() && std::all_of(nonce.begin(), nonce.end(), [](char c) {
        return c >= 0x21 && c <= 0x7E && c != ',';
    });
}

QByteArray RandomNonce()
{
    quint32 words[6];
    QRandomGenerator::system()->fillRange(words);
    // 24 bytes are 32 base64 characters, none of them a comma.
    return ToBase64(QByteArrayView(reinterpret_cast<const char*>(words), sizeof words));
}

// "=" and "," are escaped in a SCRAM user name (RFC 5802, 5.1).
QByteArray EscapedName(const QString& user)
{
    QByteArray name = user.toUtf8();
    // "=" has to go first: "a,b=c" becomes "a,b=3Dc" and then "a=2Cb=3Dc". In the other order the
    // "=" of each "=2C" would itself be escaped.
    name.replace("=", "=3D");
    name.replace(",", "=2C");
    return name;
}

} // namespace

std::optional<QString> SaslPrep(const QString& text)
{
    QList<char32_t> mapped;
    mapped.reserve(text.size());
    for (const char32_t c : CodePoints(text)) {
        // U+200B is in both tables; testing this one first removes it instead of turning it into a
        // space.
        if (IsMappedToNothing(c))
            continue;
        mapped.append(IsNonAsciiSpace(c) ? U' ' : c);
    }
    const QString normalised = FromCodePoints(mapped).normalized(QString::NormalizationForm_KC);
    // The checks run on the normalised text, because that is what is returned and NFKC can replace
    // characters.
    const QList<char32_t> points = CodePoints(normalised);
    bool rightToLeft = false;
    bool leftToRight = false;
    for (const char32_t c : points) {
        if (IsProhibited(c))
            return std::nullopt;
        const QChar::Direction direction = QChar::direction(c);
        rightToLeft |= direction == QChar::DirR || direction == QChar::DirAL;
        leftToRight |= direction == QChar::DirL;
    }
    // RFC 3454, 6: a right-to-left string holds no left-to-right character and begins and ends
    // with a right-to-left one.
    if (rightToLeft) {
        const auto isRightToLeft = [](char32_t c) {
            const QChar::Direction direction = QChar::direction(c);
            return direction == QChar::DirR || direction == QChar::DirAL;
        };
        // At least one right-to-left character was found, so points is not empty and first() and
        // last() exist. Digits count as neither direction: U+0627 followed by "1" is refused for
        // its end, while U+0627, "1", U+0628 passes.
        if (leftToRight || !isRightToLeft(points.first()) || !isRightToLeft(points.last()))
            return std::nullopt;
    }
    return normalised;
}

QString MechanismName(Mechanism mechanism)
{
    switch (mechanism) {
    case Mechanism::ScramSha256: return QStringLiteral("SCRAM-SHA-256");
    case Mechanism::Plain: return QStringLiteral("PLAIN");
    case Mechanism::CramMd5: return QStringLiteral("CRAM-MD5");
    case Mechanism::Apop: return QStringLiteral("APOP");
    case Mechanism::OAuthBearer: return QStringLiteral("OAUTHBEARER");
    case Mechanism::XOAuth2: return QStringLiteral("XOAUTH2");
    case Mechanism::SaslLogin: return QStringLiteral("LOGIN");
    case Mechanism::Login: break;
    }
    return {};
}

QList<Mechanism> Mechanisms(const QStringList& offered, bool encrypted, bool apopOffered,
                            bool loginOffered)
{
    const auto offers = [&offered](const char* name) {
        return offered.contains(QLatin1String(name), Qt::CaseInsensitive);
    };
    // SASL LOGIN stands in only when the protocol's own login is not offered and the server lists
    // LOGIN.
    const Mechanism plainLogin =
        !loginOffered && offers("LOGIN") ? Mechanism::SaslLogin : Mechanism::Login;
    QList<Mechanism> mechanisms;
    if (offers("SCRAM-SHA-256"))
        mechanisms.append(Mechanism::ScramSha256);
    // Under encryption CRAM-MD5 and APOP are not considered even when offered: PLAIN and CRAM-MD5
    // on offer, with the protocol's login, give Plain, then Login. The list is never empty, as the
    // plain login always closes it here.
    if (encrypted) {
        if (offers("PLAIN"))
            mechanisms.append(Mechanism::Plain);
        mechanisms.append(plainLogin);
        return mechanisms;
    }
    if (offers("CRAM-MD5"))
        mechanisms.append(Mechanism::CramMd5);
    if (apopOffered)
        mechanisms.append(Mechanism::Apop);
    if (!mechanisms.contains(Mechanism::CramMd5) && !mechanisms.contains(Mechanism::Apop))
        mechanisms.append(plainLogin);
    return mechanisms;
}

QByteArray PlainResponse(const QString& user, const QString& password)
{
    // The leading zero byte leaves the authorisation identity empty. It is a char, not the literal
    // "\0", which would be read as an empty C string and add nothing.
    return '\0' + user.toUtf8() + '\0' + password.toUtf8();
}

QByteArray CramMd5Response(const QString& user, const QString& password,
                           const QByteArray& challenge)
{
    // The password is the HMAC key and the challenge the message; the challenge must already be
    // decoded from base64.
    return user.toUtf8() + ' ' +
           Hmac(QCryptographicHash::Md5, password.toUtf8(), challenge).toHex();
}

QByteArray ApopDigest(const QByteArray& timestamp, const QString& password)
{
    return QCryptographicHash::hash(timestamp + password.toUtf8(), QCryptographicHash::Md5).toHex();
}

QByteArray ApopTimestamp(const QByteArray& greeting)
{
    // A msg-id: "<", printable characters with an "@" among them, ">".
    const qsizetype open = greeting.indexOf('<');
    if (open < 0)
        return {};
    const qsizetype close = greeting.indexOf('>', open);
    if (close < 0)
        return {};
    const QByteArray stamp = greeting.mid(open, close - open + 1);
    const bool printable =
        std::all_of(stamp.begin(), stamp.end(), [](char c) { return c > 0x20 && c < 0x7F; });
    // The shortest stamp accepted has five characters, as "<a@b>". A greeting such as "+OK ready
    // <12.34@host>" yields "<12.34@host>", while a space or control character between the brackets
    // yields nothing.
    if (!printable || !stamp.contains('@') || stamp.size() < 5)
        return {};
    return stamp;
}

ScramSha256::ScramSha256(QString user, QString password, std::function<QByteArray()> nonce)
    : m_user(std::move(user)), m_password(std::move(password)), m_nonce(std::move(nonce))
{}

// Records the reason and returns the null array that callers pass on as their own failure.
// Clearing the expected signature makes a later ServerFinal return false.
QByteArray ScramSha256::Fail(const QString& why)
{
    m_error = why;
    m_serverSignature.clear();
    return {};
}

QByteArray ScramSha256::ClientFirst()
{
    const std::optional<QString> user = SaslPrep(m_user);
    const std::optional<QString> password = SaslPrep(m_password);
    if (!user || !password || user->isEmpty())
        return Fail(QStringLiteral("ユーザー名かパスワードに使えない文字があります"));
    // ClientFinal derives the key from this prepared form, so the typed one is replaced. An empty
    // password is let through, an empty user name is not.
    m_password = *password;
    m_clientNonce = m_nonce ? m_nonce() : RandomNonce();
    if (!IsNonce(m_clientNonce))
        return Fail(QStringLiteral("ノンスを作れません"));
    // The bare message is kept without the "n,," header because the signed text in ClientFinal
    // starts with it. User "user" and nonce "abc" store "n=user,r=abc" and send "n,,n=user,r=abc".
    m_clientFirstBare = "n=" + EscapedName(*user) + ",r=" + m_clientNonce;
    return "n,," + m_clientFirstBare;
}

QByteArray ScramSha256::ClientFinal(const QByteArray& serverFirst)
{
    const QString malformed = QStringLiteral("サーバーの SCRAM 応答が正しくありません");
    if (m_clientFirstBare.isEmpty())
        return Fail(malformed);
    // Splitting gives at least one element even for an empty message, so first() is valid before
    // the size is checked.
    const QList<QByteArray> attributes = serverFirst.split(',');
    if (attributes.first().startsWith("e="))
        return Fail(QStringLiteral("サーバーが SCRAM を拒否しました: ") +
                    QString::fromUtf8(attributes.first().mid(2)));
    // A mandatory extension ("m=") is one the client cannot know.
    if (attributes.size() < 3 || !attributes[0].startsWith("r=") ||
        !attributes[1].startsWith("s=") || !attributes[2].startsWith("i="))
        return Fail(malformed);
    const QByteArray nonce = attributes[0].mid(2);
    // The server must repeat our nonce and add to it: for "abc", "abcXYZ" passes, but "abc" alone
    // or "abX" does not.
    if (!IsNonce(nonce) || !nonce.startsWith(m_clientNonce) || nonce.size() == m_clientNonce.size())
        return Fail(malformed);
    const std::optional<QByteArray> salt = FromBase64(attributes[1].mid(2));
    if (!salt || salt->isEmpty())
        return Fail(malformed);
    bool numeric = false;
    const int iterations = attributes[2].mid(2).toInt(&numeric);
    // A number too large for an int also fails the conversion, so it is reported as malformed and
    // not as too high a count.
    if (!numeric || iterations < 1)
        return Fail(malformed);
    // This has to come before the key derivation, whose work grows with the count. MaxIterations
    // itself is still accepted.
    if (iterations > MaxIterations)
        return Fail(QStringLiteral("サーバーの SCRAM 反復回数が大きすぎます(%1)").arg(iterations));

    const QByteArray salted = QPasswordDigestor::deriveKeyPbkdf2(
        QCryptographicHash::Sha256, m_password.toUtf8(), *salt, iterations, 32);
    const QByteArray clientKey = Hmac(QCryptographicHash::Sha256, salted, "Client Key");
    const QByteArray storedKey = QCryptographicHash::hash(clientKey, QCryptographicHash::Sha256);
    // "biws" is the base64 of the header "n,,": no channel binding, no authorisation identity.
    const QByteArray withoutProof = "c=biws,r=" + nonce;
    // Both sides sign this text, so serverFirst goes in byte for byte, including attributes after
    // the third that are not read here.
    const QByteArray authMessage = m_clientFirstBare + ',' + serverFirst + ',' + withoutProof;
    const QByteArray clientSignature = Hmac(QCryptographicHash::Sha256, storedKey, authMessage);
    const QByteArray serverKey = Hmac(QCryptographicHash::Sha256, salted, "Server Key");
    m_serverSignature = Hmac(QCryptographicHash::Sha256, serverKey, authMessage);
    // The server can compute the client signature from the stored key, XOR it out of the proof to
    // recover the client key, and check that its hash is the stored key. The password itself is
    // not sent.
    return withoutProof + ",p=" + ToBase64(Xor(clientKey, clientSignature));
}

bool ScramSha256::ServerFinal(const QByteArray& serverFinal)
{
    // No signature is expected before ClientFinal has succeeded or after a failure; Error() keeps
    // what it held.
    if (m_serverSignature.isEmpty())
        return false;
    const QByteArray verifier = serverFinal.split(',').first();
    if (verifier.startsWith("e=")) {
        Fail(QStringLiteral("サーバーが SCRAM を拒否しました: ") +
             QString::fromUtf8(verifier.mid(2)));
        return false;
    }
    const std::optional<QByteArray> signature = FromBase64(verifier.mid(2));
    // A bare "v=" decodes to an empty array, which fails on length against the 32 bytes expected.
    if (!verifier.startsWith("v=") || !signature || !SameBytes(*signature, m_serverSignature)) {
        Fail(QStringLiteral("サーバーの署名が一致しません"));
        return false;
    }
    return true;
}

} // namespace Sasl
