/*
 * Turns the bytes of an autoconfiguration file into one account with a list of servers. Parse
 * walks the XML once; ReadIncoming collects the raw texts of each server entry, and Accepted turns
 * them into a Candidate or drops the entry. A bad entry costs only itself, while a document type
 * declaration or an XML error met on the way fails the whole file. At the end the candidates are
 * sorted, the first one fixes user name and sign-in, and the servers that share both are kept.
 */
#include "mail/AutoconfigXml.h"

#include "decode/LineBreaks.h"
#include "mail/ProviderTable.h"

#include <QXmlStreamReader>

#include <algorithm>

namespace AutoconfigXml {

namespace {

// More servers than any provider offers; the rest of a longer file is not looked at.
constexpr int MaxServers = 16;
// A longer text is cut to its first 255 characters, not refused, so later checks see the shortened
// text.
constexpr qsizetype MaxTextLength = 255;

// The texts as the file has them, still unchecked. A missing element leaves its field empty; of a
// repeated one the last counts, except authentication, which collects them all.
struct Incoming
{
    QString type;
    QString hostname;
    QString port;
    QString socketType;
    QString username;
    QStringList authentication;
};

// With the domain example.org, "imap.%EMAILDOMAIN%" becomes "imap.example.org". Other placeholders
// stay as written.
QString Filled(QString text, const MailAddress& address)
{
    text.replace(QLatin1String("%EMAILADDRESS%"), address.Text());
    text.replace(QLatin1String("%EMAILLOCALPART%"), address.local);
    text.replace(QLatin1String("%EMAILDOMAIN%"), address.domain);
    return text;
}

// The element's text; nested elements (which the format does not have here) are skipped.
QString ElementText(QXmlStreamReader& xml)
{
    return xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed().left(MaxTextLength);
}

// Expects the reader on the start tag of the entry and leaves it on the end tag. Each branch must
// consume its child element completely, or the loop would take nested elements for fields of the
// entry. On an XML error the loop ends with a partly filled entry, and the error check in Parse
// then discards the file.
Incoming ReadIncoming(QXmlStreamReader& xml)
{
    Incoming incoming;
    incoming.type = xml.attributes().value(QLatin1String("type")).toString();
    while (xml.readNextStartElement()) {
        const QStringView name = xml.name();
        if (name == QLatin1String("hostname"))
            incoming.hostname = ElementText(xml);
        else if (name == QLatin1String("port"))
            incoming.port = ElementText(xml);
        else if (name == QLatin1String("socketType"))
            incoming.socketType = ElementText(xml);
        else if (name == QLatin1String("username"))
            incoming.username = ElementText(xml);
        else if (name == QLatin1String("authentication"))
            incoming.authentication.append(ElementText(xml));
        else
            xml.skipCurrentElement();
    }
    return incoming;
}

// A server entry that passed the checks, with the placeholders in its user name filled in.
// oauthProvider stays empty unless auth is OAuth.
struct Candidate
{
    FoundServer server;
    QString user;
    SettingsValues::SignIn auth = SettingsValues::SignIn::Password;
    QString oauthProvider;
};

// Gives up at the first value that cannot be used. Type and socket type must match exactly,
// including case; only the authentication methods are compared without regard to it.
std::optional<Candidate> Accepted(const Incoming& incoming, const MailAddress& address)
{
    Candidate candidate;
    if (incoming.type == QLatin1String("imap"))
        candidate.server.protocol = SettingsValues::Imap;
    else if (incoming.type == QLatin1String("pop3"))
        candidate.server.protocol = SettingsValues::Pop3;
    else
        return std::nullopt;
    candidate.server.host = Filled(incoming.hostname, address).toLower();
    if (!IsHostName(candidate.server.host))
        return std::nullopt;
    bool number = false;
    // The range is checked on the wide number before it is narrowed: 66529 would otherwise turn
    // into port 993. An empty or non-numeric text fails through the flag.
    const uint port = incoming.port.toUInt(&number);
    if (!number || port < 1 || port > 65535)
        return std::nullopt;
    candidate.server.port = quint16(port);
    // A server without encryption ("plain") is passed over with those the program does not know:
    // the password would cross in the clear, and a file fetched over the network is no reason
    // to send it so. Such a server stays something the user types in knowingly.
    if (incoming.socketType == QLatin1String("SSL"))
        candidate.server.security = 1;
    else if (incoming.socketType == QLatin1String("STARTTLS"))
        candidate.server.security = 2;
    else
        return std::nullopt;
    // The file may leave the user name out; the whole address then stands in for it.
    candidate.user = Filled(incoming.username, address);
    if (candidate.user.isEmpty())
        candidate.user = address.Text();
    // Trimming removes breaks only at the ends, and a character reference can put one in the
    // middle, so the name is checked after it has been filled in.
    if (LineBreaks::HasBreakOrNul(candidate.user))
        return std::nullopt;

    // OAuth 2.0 only where the program knows the provider's sign-in; a password where the
    // server takes one; a server that takes neither is of no use here.
    const Provider* known = ProviderTable::Builtin().ForHost(candidate.server.host);
    const auto offers = [&](QLatin1String method) {
        return incoming.authentication.contains(method, Qt::CaseInsensitive);
    };
    // An entry with OAuth2 and password-cleartext on a host unknown to the table keeps the
    // default, Password; with OAuth2 alone it is dropped. An entry that names no method is taken
    // as accepting a password.
    if (offers(QLatin1String("OAuth2")) && known && known->auth == SettingsValues::SignIn::OAuth) {
        candidate.auth = SettingsValues::SignIn::OAuth;
        candidate.oauthProvider = known->oauthProvider;
    } else if (!incoming.authentication.isEmpty() && !offers(QLatin1String("password-cleartext")) &&
               !offers(QLatin1String("plain")) && !offers(QLatin1String("password-encrypted")) &&
               !offers(QLatin1String("secure"))) {
        return std::nullopt;
    }
    return candidate;
}

} // namespace

// error may be null; it is written only on failure, so its content means nothing when an account
// is returned.
std::optional<FoundAccount> Parse(const QByteArray& bytes, const MailAddress& address,
                                  QString* error)
{
    const auto fail = [error](const QString& why) -> std::optional<FoundAccount> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    QXmlStreamReader xml(bytes);
    QList<Candidate> candidates;
    QString displayName;
    bool inProvider = false;
    int seen = 0;
    bool plain = false;
    while (!xml.atEnd()) {
        // A document type declaration can define entities that expand to far more text than the
        // file holds, so a file with one is refused as a whole.
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::DTD)
            return fail(QStringLiteral("文書型宣言を含んでいます"));
        if (token == QXmlStreamReader::EntityReference)
            return fail(QStringLiteral("未定義の実体参照を含んでいます"));
        // Server entries and the display name count only between the start and end of
        // emailProvider. Unknown elements are not skipped here, so the loop also walks through
        // what they contain.
        if (token == QXmlStreamReader::EndElement && xml.name() == QLatin1String("emailProvider"))
            inProvider = false;
        if (token != QXmlStreamReader::StartElement)
            continue;
        const QStringView name = xml.name();
        if (name == QLatin1String("emailProvider")) {
            inProvider = true;
        } else if (inProvider && name == QLatin1String("displayName") && displayName.isEmpty()) {
            displayName = ElementText(xml);
        } else if (inProvider && name == QLatin1String("incomingServer")) {
            // Dropped entries count towards the limit too. The seventeenth ends the loop, and
            // since the rest is not parsed, an XML error further down goes unnoticed.
            const Incoming incoming = ReadIncoming(xml);
            if (++seen > MaxServers)
                break;
            // Remembered only to give a more precise reason when no candidate is left.
            plain = plain || incoming.socketType == QLatin1String("plain");
            if (std::optional<Candidate> candidate = Accepted(incoming, address))
                candidates.append(*candidate);
        }
    }
    // An error fails the file even if usable servers were read before it; a file that breaks off
    // gets a message of its own.
    if (xml.hasError() && xml.error() != QXmlStreamReader::PrematureEndOfDocumentError)
        return fail(QStringLiteral("XMLとして読めません: ") + xml.errorString());
    if (xml.hasError())
        return fail(QStringLiteral("XMLが途中で切れています"));
    if (candidates.isEmpty() && plain)
        return fail(QStringLiteral("暗号化しないサーバーしかありません (パスワードが平文で送られ"
                                   "るため使いません)"));
    if (candidates.isEmpty())
        return fail(QStringLiteral("POP3 か IMAP の使えるサーバーがありません"));

    // Implicit TLS goes first and the file's order holds within each group: STARTTLS A, SSL B, SSL
    // C becomes B, C, A.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                         return a.server.security == 1 && b.server.security != 1;
                     });
    FoundAccount found;
    found.source = FoundAccount::Source::Autoconfig;
    // The account holds a single user name and sign-in, so the best candidate sets them for all
    // its servers.
    const Candidate& best = candidates.first();
    found.user = best.user;
    found.auth = best.auth;
    found.oauthProvider = best.oauthProvider;
    // The servers that sign in as the best one does; the others would need other settings.
    for (const Candidate& candidate : candidates)
        if (candidate.user == best.user && candidate.auth == best.auth &&
            !found.servers.contains(candidate.server))
            found.servers.append(candidate.server);
    // A line break or NUL in the display name costs only the name, not the account.
    found.name = LineBreaks::HasBreakOrNul(displayName) ? QString() : displayName;
    return found;
}

} // namespace AutoconfigXml
