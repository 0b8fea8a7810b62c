/*
 * Turns a JSON table of mail providers into Provider records and finds one by mail domain or by
 * server host. Parse hands each entry to ReadProvider, which calls ReadServer for its servers;
 * either refuses by returning nullopt with a problem text, and a refused entry is left out while
 * the rest stay. Builtin parses the table in the program's resources once and keeps it for later
 * lookups. Lookups go in table order and the first match wins, so the order of entries matters.
 * Fill then combines a provider with a mail address into a proposed account.
 */
#include "mail/ProviderTable.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Longer than any provider's advice; a note past it is a damaged table.
constexpr qsizetype MaxNoteLength = 2000;

// Every refusal writes to *problem unchecked, so it must not be null; Parse passes a local string
// even when its own caller wants no problems.
std::optional<FoundServer> ReadServer(const QJsonObject& object, QString* problem)
{
    FoundServer server;
    const QString protocol = object.value(QLatin1String("protocol")).toString();
    if (protocol == QLatin1String("imap"))
        server.protocol = SettingsValues::Imap;
    else if (protocol == QLatin1String("pop3"))
        server.protocol = SettingsValues::Pop3;
    else {
        *problem = QStringLiteral("unknown protocol \"%1\"").arg(protocol);
        return std::nullopt;
    }
    server.host = object.value(QLatin1String("host")).toString().toLower();
    if (!IsHostName(server.host)) {
        *problem = QStringLiteral("bad host \"%1\"").arg(server.host);
        return std::nullopt;
    }
    // A port that is missing, quoted or fractional reads as 0 and fails the range check. The check
    // comes before the narrowing to quint16, which would turn 65537 into 1.
    const int port = object.value(QLatin1String("port")).toInt(0);
    if (port < 1 || port > 65535) {
        *problem = QStringLiteral("bad port");
        return std::nullopt;
    }
    server.port = quint16(port);
    // The default is -1 because 0 is a valid value: a missing field must not pass for it.
    const int security = object.value(QLatin1String("security")).toInt(-1);
    if (security < 0 || security > 2) {
        *problem = QStringLiteral("bad security");
        return std::nullopt;
    }
    server.security = qint16(security);
    return server;
}

// All or nothing: one bad domain or server refuses the whole provider. For a server, the problem
// text is the one ReadServer has set.
std::optional<Provider> ReadProvider(const QJsonObject& object, QString* problem)
{
    Provider provider;
    provider.id = object.value(QLatin1String("id")).toString();
    provider.name = object.value(QLatin1String("name")).toString();
    if (provider.id.isEmpty() || provider.name.isEmpty()) {
        *problem = QStringLiteral("no id or name");
        return std::nullopt;
    }
    for (const QJsonValue domain : object.value(QLatin1String("domains")).toArray()) {
        const QString text = domain.toString().toLower();
        // The wildcard mark is dropped only for the check, "*.example.com" being tested as
        // "example.com"; the stored text keeps it, since HasDomain tells the two kinds of entry
        // apart by it.
        const QString bare = text.startsWith(QLatin1String("*.")) ? text.mid(2) : text;
        if (!IsHostName(bare)) {
            *problem = QStringLiteral("bad domain \"%1\"").arg(text);
            return std::nullopt;
        }
        provider.domains.append(text);
    }
    for (const QJsonValue server : object.value(QLatin1String("servers")).toArray()) {
        const std::optional<FoundServer> read = ReadServer(server.toObject(), problem);
        if (!read)
            return std::nullopt;
        provider.servers.append(*read);
    }
    // A missing or mistyped array reads as an empty one and skips its loop, so it is caught here.
    if (provider.domains.isEmpty() || provider.servers.isEmpty()) {
        *problem = QStringLiteral("no domains or no servers");
        return std::nullopt;
    }
    const QString user = object.value(QLatin1String("user")).toString();
    if (user == QLatin1String("address")) {
        provider.user = Provider::UserForm::Address;
    } else if (user == QLatin1String("local")) {
        provider.user = Provider::UserForm::LocalPart;
    } else if (user == QLatin1String("given")) {
        provider.user = Provider::UserForm::Given;
    } else {
        *problem = QStringLiteral("user is none of address, local and given");
        return std::nullopt;
    }
    const int auth = object.value(QLatin1String("auth")).toInt(-1);
    if (auth == 0) {
        provider.auth = SettingsValues::SignIn::Password;
    } else if (auth == 1) {
        provider.auth = SettingsValues::SignIn::OAuth;
        provider.oauthProvider = object.value(QLatin1String("oauth")).toString();
        if (provider.oauthProvider != QLatin1String("microsoft") &&
            provider.oauthProvider != QLatin1String("google")) {
            *problem = QStringLiteral("OAuth 2.0 without microsoft or google");
            return std::nullopt;
        }
    } else {
        *problem = QStringLiteral("auth is neither 0 nor 1");
        return std::nullopt;
    }
    // Unlike port and auth, this field may be left out: the default 0 is within the range.
    const int minutes = object.value(QLatin1String("minInterval")).toInt(0);
    if (minutes < 0 || minutes > 60) {
        *problem = QStringLiteral("minInterval out of 0 to 60");
        return std::nullopt;
    }
    provider.minInterval = minutes;
    provider.note = object.value(QLatin1String("note")).toString();
    if (provider.note.size() > MaxNoteLength) {
        *problem = QStringLiteral("note too long");
        return std::nullopt;
    }
    return provider;
}

} // namespace

// The comparison is case-sensitive: entries were lower-cased when read, and the caller must pass
// the domain in lower case, as ForDomain does.
bool Provider::HasDomain(const QString& domain) const
{
    for (const QString& entry : domains) {
        if (entry.startsWith(QLatin1String("*."))) {
            // Dropping only the "*" keeps the dot: "*.example.com" matches "mail.example.com" and
            // "a.b.example.com", but neither "example.com" nor "myexample.com".
            if (domain.endsWith(QStringView(entry).mid(1)))
                return true;
        } else if (entry == domain) {
            return true;
        }
    }
    return false;
}

ProviderTable ProviderTable::Parse(const QByteArray& json, QStringList* problems)
{
    ProviderTable table;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (!document.isObject()) {
        if (problems)
            problems->append(QStringLiteral("not a JSON object: ") + error.errorString());
        return table;
    }
    const QJsonArray entries = document.object().value(QLatin1String("providers")).toArray();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        QString problem;
        if (std::optional<Provider> provider = ReadProvider(entries[i].toObject(), &problem))
            table.m_providers.append(std::move(*provider));
        else if (problems)
            problems->append(QStringLiteral("entry %1: %2").arg(i + 1).arg(problem));
    }
    return table;
}

// If the resource can't be opened, Parse gets empty bytes and the table is empty, so lookups find
// nothing.
const ProviderTable& ProviderTable::Builtin()
{
    static const ProviderTable table = [] {
        QFile file(QStringLiteral(":/data/providers.json"));
        return Parse(file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
    }();
    return table;
}

// The result points into this table: it must not outlive the table.
const Provider* ProviderTable::ForDomain(const QString& domain) const
{
    const QString lower = domain.toLower();
    for (const Provider& provider : m_providers)
        if (provider.HasDomain(lower))
            return &provider;
    return nullptr;
}

const Provider* ProviderTable::ForHost(const QString& host) const
{
    for (const Provider& provider : m_providers)
        for (const FoundServer& server : provider.servers)
            if (server.host.compare(host, Qt::CaseInsensitive) == 0)
                return &provider;
    return nullptr;
}

FoundAccount ProviderTable::Fill(const Provider& provider, const MailAddress& address)
{
    FoundAccount found;
    found.source = FoundAccount::Source::Table;
    found.servers = provider.servers;
    switch (provider.user) {
    case Provider::UserForm::Address: found.user = address.Text(); break;
    case Provider::UserForm::LocalPart: found.user = address.local; break;
    case Provider::UserForm::Given: break; // the user's to type
    }
    found.auth = provider.auth;
    found.oauthProvider = provider.oauthProvider;
    found.name = provider.name;
    found.note = provider.note;
    return found;
}

// 0 stands both for a host the table does not have and for a provider without a minimum. The host
// is trimmed here because ForHost compares it whole, ignoring only case.
int ProviderMinimumInterval(const QString& host)
{
    const Provider* provider = ProviderTable::Builtin().ForHost(host.trimmed());
    return provider ? provider->minInterval : 0;
}
