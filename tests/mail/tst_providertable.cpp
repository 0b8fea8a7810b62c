/*
 * Checks the two ways from a mail address to server settings: the table of providers and a
 * provider's own autoconfiguration file. Both start from ParseMailAddress, whose domain picks the
 * entry in the table and whose parts fill in the user name and the placeholders of the file. The
 * built-in table is held against its own JSON text, so an entry the parser drops shows up as a
 * difference in number. Hand-written input then shows how damage is handled: the table loses the
 * bad entry and keeps the rest, while a file without a usable server is refused with an error.
 */
#include "mail/AutoconfigXml.h"
#include "mail/ProviderTable.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

// The table of providers compiled into the program, the reading of any such table, the
// addresses the lookups accept, and the reading of a provider's autoconfiguration file.
class ProviderTableTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyEntryIsRead();
    void entries_data();
    void entries();
    void addressesFindTheirProvider_data();
    void addressesFindTheirProvider();
    void damagedEntriesAreLeftOut();
    void mailAddresses_data();
    void mailAddresses();
    void minimumIntervalByHost();
    void autoconfigFile_data();
    void autoconfigFile();
    void hostileAutoconfigFiles_data();
    void hostileAutoconfigFiles();
};

namespace {

QByteArray BuiltinText()
{
    QFile file(QStringLiteral(":/data/providers.json"));
    // Read from the program's resources, so no path on disk matters. If the resource cannot be
    // opened the result is empty, which everyEntryIsRead reports before it compares anything.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// For fixed, well-formed addresses only: one that does not parse becomes an empty address here and
// not a failure.
MailAddress Address(const QString& text) { return ParseMailAddress(text).value_or(MailAddress{}); }

} // namespace

void ProviderTableTest::everyEntryIsRead()
{
    const QByteArray text = BuiltinText();
    QVERIFY(!text.isEmpty());
    QStringList problems;
    const ProviderTable table = ProviderTable::Parse(text, &problems);
    // The parser leaves damaged entries out without failing, so the list of problems is the place
    // where a mistake in the shipped table is explained in words.
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
    // Counted with Qt's JSON classes directly, apart from the parser under test. Both the fresh
    // table and the built-in one must have as many entries as were written.
    const qsizetype written =
        QJsonDocument::fromJson(text).object().value(QLatin1String("providers")).toArray().size();
    QCOMPARE(table.Providers().size(), written);
    QCOMPARE(ProviderTable::Builtin().Providers().size(), written);
    // No two entries claim one domain.
    QSet<QString> domains;
    for (const Provider& provider : table.Providers())
        for (const QString& domain : provider.domains) {
            QVERIFY2(!domains.contains(domain), qPrintable(domain));
            domains.insert(domain);
        }
}

void ProviderTableTest::entries_data()
{
    QTest::addColumn<QString>("id");
    // One row per entry checks what is in the table, but could not notice that an entry has gone.
    // The fixed ids below do that; their "present: " prefix keeps the row names apart.
    for (const Provider& provider : ProviderTable::Builtin().Providers())
        QTest::newRow(qPrintable(provider.id)) << provider.id;
    // The families every Japanese or European user is most likely to type.
    for (const char* id :
         {"gmail", "microsoft", "yahoo-japan", "yahoo", "icloud", "gmx", "webde", "docomo", "auone",
          "softbank-i", "softbank-ybb", "ocn", "nifty", "biglobe", "sonet"})
        QTest::newRow(qPrintable(QStringLiteral("present: ") + QLatin1String(id)))
            << QString::fromLatin1(id);
}

void ProviderTableTest::entries()
{
    QFETCH(QString, id);
    // Used after the loop has ended, which needs Builtin() to hand out one lasting table and not a
    // copy. It stays null for an id that is not there.
    const Provider* found = nullptr;
    for (const Provider& provider : ProviderTable::Builtin().Providers())
        if (provider.id == id)
            found = &provider;
    QVERIFY2(found, "not in the table");
    QVERIFY(!found->note.isEmpty());
    for (const FoundServer& server : found->servers) {
        QVERIFY(server.protocol == SettingsValues::Imap || server.protocol == SettingsValues::Pop3);
        // The ports the protocols have with their security, as the dialog knows them.
        const bool imap = server.protocol == SettingsValues::Imap;
        // Security 1 goes with the ports for TLS from the first byte; other values go with the
        // plain ports, so POP3 with security 2 must have 110. The type is that of the port,
        // because QCOMPARE does not compare different types.
        const quint16 expected = server.security == 1 ? (imap ? 993 : 995) : (imap ? 143 : 110);
        QCOMPARE(server.port, expected);
        QVERIFY2(server.security != 0, "a provider's password never crosses in the clear");
    }
    // Only these two can be signed in to with OAuth. An entry naming another, like "elsewhere" in
    // damagedEntriesAreLeftOut, is dropped on reading.
    if (found->auth == SettingsValues::SignIn::OAuth)
        QVERIFY(found->oauthProvider == QLatin1String("google") ||
                found->oauthProvider == QLatin1String("microsoft"));
}

void ProviderTableTest::addressesFindTheirProvider_data()
{
    // The text columns take the literals below as UTF-8, which is what lets the full-width address
    // be written out directly.
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QString>("user");
    QTest::addColumn<int>("auth");
    QTest::addColumn<QString>("oauth");

    const int imap = SettingsValues::Imap;
    const int pop3 = SettingsValues::Pop3;
    QTest::newRow("docomo: IMAP only")
        << "taro@docomo.ne.jp"
        << "imap.spmode.ne.jp" << imap << "taro@docomo.ne.jp" << 0 << "";
    // Full-width letters, the at sign and the dots all become their ASCII forms before the domain
    // is looked up, and the user name is built from the result.
    QTest::newRow("docomo, typed in full width")
        << "ｈａｎａｋｏ＠ｄｏｃｏｍｏ．ｎｅ．ｊｐ"
        << "imap.spmode.ne.jp" << imap << "hanako@docomo.ne.jp" << 0 << "";
    QTest::newRow("gmail: OAuth with google")
        << "Taro@GMail.com"
        << "imap.gmail.com" << imap << "Taro@gmail.com" << 1 << "google";
    QTest::newRow("hotmail.co.jp: OAuth with microsoft")
        << "t@hotmail.co.jp"
        << "outlook.office365.com" << imap << "t@hotmail.co.jp" << 1 << "microsoft";
    QTest::newRow("a tenant of Microsoft 365")
        << "t@contoso.onmicrosoft.com"
        << "outlook.office365.com" << imap << "t@contoso.onmicrosoft.com" << 1 << "microsoft";
    // This provider wants the part before the at sign alone, so the entry decides how the user
    // name is made from the address.
    QTest::newRow("yahoo.co.jp: the local part")
        << "taro@yahoo.co.jp"
        << "imap.mail.yahoo.co.jp" << imap << "taro" << 0 << "";
    // The entry is found for a host below the provider's domain, and the user name keeps the full
    // address with the subdomain in it.
    QTest::newRow("an OCN subdomain") << "taro@xa2.ocn.ne.jp"
                                      << "pop.ocn.ne.jp" << pop3 << "taro@xa2.ocn.ne.jp" << 0 << "";
    // An empty user name stands for one that cannot be worked out from the address.
    QTest::newRow("i.softbank.jp: a user name of its own, left to type")
        << "taro@i.softbank.jp"
        << "imap.softbank.jp" << imap << "" << 0 << "";
    QTest::newRow("ybb.ne.jp") << "taro@ybb.ne.jp"
                               << "ybbpop.mail.yahoo.co.jp" << pop3 << "taro" << 0 << "";
}

void ProviderTableTest::addressesFindTheirProvider()
{
    QFETCH(QString, address);
    const std::optional<MailAddress> parsed = ParseMailAddress(address);
    QVERIFY(parsed);
    const Provider* provider = ProviderTable::Builtin().ForDomain(parsed->domain);
    QVERIFY(provider);
    const FoundAccount found = ProviderTable::Fill(*provider, *parsed);
    // The first server is the one compared, so the order within an entry matters, and first()
    // needs an entry with at least one server.
    QTEST(found.servers.first().host, "host");
    // Cast because QTEST wants exactly the type of the column, which is int here.
    QTEST(int(found.servers.first().protocol), "protocol");
    QTEST(found.user, "user");
    QTEST(int(found.auth), "auth");
    QTEST(found.oauthProvider, "oauth");
    QCOMPARE(found.SourceName(), QStringLiteral("table"));
}

// Each bad entry differs from the good one in a single value, so a rule that no longer holds lets
// one entry through and changes both counts. In the raw string the \r\n of the host is a JSON
// escape: it turns into a real line break only when the JSON is read.
void ProviderTableTest::damagedEntriesAreLeftOut()
{
    // Unknown fields pass; an entry with a wrong value goes, and only it.
    const QByteArray text = R"({"version": 9, "future": [1, 2], "providers": [
        {"id": "good", "name": "Good", "domains": ["good.example"], "shiny": true,
         "servers": [{"protocol": "imap", "host": "imap.good.example", "port": 993,
                      "security": 1, "extra": "x"}], "user": "address", "auth": 0},
        {"id": "port", "name": "Port", "domains": ["port.example"],
         "servers": [{"protocol": "imap", "host": "imap.port.example", "port": 70000,
                      "security": 1}], "user": "address", "auth": 0},
        {"id": "proto", "name": "Proto", "domains": ["proto.example"],
         "servers": [{"protocol": "smtp", "host": "smtp.proto.example", "port": 465,
                      "security": 1}], "user": "address", "auth": 0},
        {"id": "host", "name": "Host", "domains": ["host.example"],
         "servers": [{"protocol": "pop3", "host": "pop.host.example\r\nUSER x", "port": 995,
                      "security": 1}], "user": "address", "auth": 0},
        {"id": "oauth", "name": "OAuth", "domains": ["oauth.example"],
         "servers": [{"protocol": "pop3", "host": "pop.oauth.example", "port": 995,
                      "security": 1}], "user": "address", "auth": 1, "oauth": "elsewhere"},
        {"id": "security", "name": "Security", "domains": ["security.example"],
         "servers": [{"protocol": "pop3", "host": "pop.security.example", "port": 995,
                      "security": 3}], "user": "address", "auth": 0},
        "not an object"
    ]})";
    QStringList problems;
    const ProviderTable table = ProviderTable::Parse(text, &problems);
    QCOMPARE(table.Providers().size(), 1);
    QCOMPARE(table.Providers().first().id, QStringLiteral("good"));
    // Six: a port of 70000, above 65535 and 4464 if it were cut to 16 bits; a protocol that does
    // not fetch mail; a line break in a host; an unknown OAuth provider; a security of 3; and a
    // list item that is no object.
    QCOMPARE(problems.size(), 6);

    // Emptied first, so that the count below belongs to the second reading alone. Text that is no
    // JSON at all gives an empty table and one problem.
    problems.clear();
    QVERIFY(ProviderTable::Parse("{not json", &problems).Providers().isEmpty());
    QCOMPARE(problems.size(), 1);
}

void ProviderTableTest::mailAddresses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("domain");
    // Blanks around the address are dropped, as they easily come along when it is pasted; a blank
    // inside it, further down, makes it invalid.
    QTest::newRow("plain") << " taro@example.jp " << true << "example.jp";
    QTest::newRow("upper case domain") << "taro@EXAMPLE.JP" << true << "example.jp";
    QTest::newRow("trailing dot") << "taro@example.jp." << true << "example.jp";
    // The domain is kept in its ASCII form, the one that name lookups and comparisons use.
    QTest::newRow("international domain") << "taro@例え.jp" << true << "xn--r8jz45g.jp";
    // Digits in a label, or a last label of hexadecimal letters, make no IP address.
    QTest::newRow("full width, as an input method types it")
        << "ｔａｒｏ＠１２３．ＥＸＡＭＰＬＥ．ｃａｆｅ　" << true << "123.example.cafe";
    QTest::newRow("no at") << "taro.example.jp" << false << "";
    QTest::newRow("empty local part") << "@example.jp" << false << "";
    // A single label names a host of the local network and not a mail domain.
    QTest::newRow("one label") << "taro@localhost" << false << "";
    QTest::newRow("space inside") << "ta ro@example.jp" << false << "";
    // A line break in an address could begin a new command once the address is sent to a server as
    // a user name.
    QTest::newRow("line break") << "taro\r\n@example.jp" << false << "";
    QTest::newRow("path in the domain") << "taro@example.jp/evil" << false << "";
    QTest::newRow("port in the domain") << "taro@example.jp:443" << false << "";
    QTest::newRow("hyphen at a label's end") << "taro@example-.jp" << false << "";
    QTest::newRow("an IPv4 address") << "taro@192.168.1.1" << false << "";
    QTest::newRow("an IPv4 address in full width") << "taro＠１９２．１６８．１．１" << false << "";
    QTest::newRow("a short IPv4 address") << "taro@127.1" << false << "";
    QTest::newRow("a hexadecimal last label") << "taro@127.0x1" << false << "";
    QTest::newRow("a number as the last label") << "taro@example.123" << false << "";
}

void ProviderTableTest::mailAddresses()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    const std::optional<MailAddress> address = ParseMailAddress(text);
    QCOMPARE(bool(address), valid);
    // The column is left empty in the invalid rows and has nothing to be compared with there.
    if (address)
        QTEST(address->domain, "domain");
}

void ProviderTableTest::minimumIntervalByHost()
{
    // In minutes. The host is compared without regard to case, and 0 means that the provider sets
    // no limit.
    QCOMPARE(ProviderMinimumInterval(QStringLiteral("pop3.web.de")), 15);
    QCOMPARE(ProviderMinimumInterval(QStringLiteral("IMAP.WEB.DE")), 15);
    QCOMPARE(ProviderMinimumInterval(QStringLiteral("imap.gmail.com")), 0);
    QCOMPARE(ProviderMinimumInterval(QStringLiteral("mail.example.jp")), 0);
}

void ProviderTableTest::autoconfigFile_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<QString>("servers"); // protocol:host:port:security, the best first
    QTest::addColumn<QString>("user");

    // The display name holds an escaped ampersand, so the name checked in the test, "Example &
    // Co", also shows that escapes are resolved.
    const QByteArray head = "<?xml version=\"1.0\"?><clientConfig version=\"1.1\">"
                            "<emailProvider id=\"example.jp\"><domain>example.jp</domain>"
                            "<displayName>Example &amp; Co</displayName>";
    // The outgoing server is complete and encrypted, yet it must not turn up among the servers
    // found.
    const QByteArray tail = "<outgoingServer type=\"smtp\"><hostname>smtp.example.jp</hostname>"
                            "<port>465</port><socketType>SSL</socketType></outgoingServer>"
                            "</emailProvider></clientConfig>";
    const auto server = [](const char* type, const char* host, int port, const char* socket,
                           const char* user, const char* auth = "password-cleartext") {
        // The first piece is made a QByteArray so that the additions join text; two plain literals
        // cannot be added.
        return QByteArray("<incomingServer type=\"") + type + "\"><hostname>" + host +
               "</hostname><port>" + QByteArray::number(port) + "</port><socketType>" + socket +
               "</socketType><username>" + user + "</username><authentication>" + auth +
               "</authentication></incomingServer>";
    };
    // STARTTLS is written first and still comes out second, because security 1 ranks before 2. The
    // placeholder in the host becomes the domain of the address: pop.%EMAILDOMAIN% gives
    // pop.example.jp.
    QTest::newRow("implicit TLS before STARTTLS, whatever the order")
        << head + server("imap", "imap.example.jp", 143, "STARTTLS", "%EMAILADDRESS%") +
               server("pop3", "pop.%EMAILDOMAIN%", 995, "SSL", "%EMAILADDRESS%") + tail
        << "pop3:pop.example.jp:995:1 imap:imap.example.jp:143:2"
        << "taro@example.jp";
    QTest::newRow("the local part")
        << head + server("imap", "IMAP.example.jp", 993, "SSL", "%EMAILLOCALPART%") + tail
        << "imap:imap.example.jp:993:1"
        << "taro";
    // Of seven servers only the last is usable. The others fail one by one on the type, a port of
    // 0, a space in the host, an unknown socket type, a sign-in method other than a password, and
    // a connection without encryption.
    QTest::newRow("unknown types, bad ports and hosts passed over")
        << head + server("exchange", "ex.example.jp", 443, "SSL", "%EMAILADDRESS%") +
               server("imap", "imap.example.jp", 0, "SSL", "%EMAILADDRESS%") +
               server("imap", "imap example.jp", 993, "SSL", "%EMAILADDRESS%") +
               server("imap", "imap.example.jp", 993, "TLS1.3", "%EMAILADDRESS%") +
               server("pop3", "pop.example.jp", 995, "SSL", "%EMAILADDRESS%", "GSSAPI") +
               server("pop3", "pop.example.jp", 110, "plain", "%EMAILADDRESS%") +
               server("imap", "imap.example.jp", 143, "STARTTLS", "%EMAILADDRESS%") + tail
        << "imap:imap.example.jp:143:2"
        << "taro@example.jp";
}

void ProviderTableTest::autoconfigFile()
{
    QFETCH(QByteArray, xml);
    QFETCH(QString, servers);
    QString error;
    const std::optional<FoundAccount> found =
        AutoconfigXml::Parse(xml, Address(QStringLiteral("taro@example.jp")), &error);
    // The reader's own explanation becomes the failure text, so a refused file tells why.
    QVERIFY2(found, qPrintable(error));
    // Written in the form of the column, so one comparison covers the servers, their values and
    // their order.
    QStringList shown;
    for (const FoundServer& server : found->servers)
        shown.append(QStringLiteral("%1:%2:%3:%4")
                         .arg(server.protocol == SettingsValues::Imap ? "imap" : "pop3")
                         .arg(server.host)
                         .arg(server.port)
                         .arg(server.security));
    QCOMPARE(shown.join(u' '), servers);
    QTEST(found->user, "user");
    QCOMPARE(found->name, QStringLiteral("Example & Co"));
    QCOMPARE(found->SourceName(), QStringLiteral("autoconfig"));
}

void ProviderTableTest::hostileAutoconfigFiles_data()
{
    QTest::addColumn<QByteArray>("xml");
    const QByteArray good = "<incomingServer type=\"imap\"><hostname>imap.example.jp</hostname>"
                            "<port>993</port><socketType>SSL</socketType>"
                            "<username>%EMAILADDRESS%</username></incomingServer>";
    QTest::newRow("not XML") << QByteArray("<html><body>404</body>");
    // Forty characters end inside the host name, after "<hostname>im", so neither the server nor
    // the elements around it are closed.
    QTest::newRow("cut short") << "<clientConfig><emailProvider>" + good.left(40);
    QTest::newRow("no incoming server")
        << QByteArray("<clientConfig><emailProvider/></clientConfig>");
    // Entities of the file's own would be expanded by a reader that allowed them.
    QTest::newRow("internal entities")
        << "<!DOCTYPE clientConfig [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
           "<clientConfig><emailProvider>" +
               QByteArray(good).replace("imap.example.jp", "&b;") +
               "</emailProvider></clientConfig>";
    // A reader that followed this entity would put the contents of a local file into the user
    // name.
    QTest::newRow("an external entity")
        << "<!DOCTYPE clientConfig [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
           "<clientConfig><emailProvider>" +
               QByteArray(good).replace("%EMAILADDRESS%", "&x;") +
               "</emailProvider></clientConfig>";
    // The replacement of "imap" changes the type and the host name alike, so the file offers IMAP
    // on 143 and POP3 on 110, both plain. With nothing else to choose, the result is an error and
    // not an unencrypted account.
    QTest::newRow("only servers without encryption")
        << "<clientConfig><emailProvider>" +
               QByteArray(good).replace("993", "143").replace("SSL", "plain") +
               QByteArray(good)
                   .replace("imap", "pop3")
                   .replace("993", "110")
                   .replace("SSL", "plain") +
               "</emailProvider></clientConfig>";
    // The break is written as character references and appears only once the XML is decoded, so a
    // look at the raw bytes would miss it. The check has to be made on the decoded user name.
    QTest::newRow("a line break in the user name")
        << "<clientConfig><emailProvider>" +
               QByteArray(good).replace("%EMAILADDRESS%", "a&#13;&#10;DELE 1") +
               "</emailProvider></clientConfig>";
}

void ProviderTableTest::hostileAutoconfigFiles()
{
    QFETCH(QByteArray, xml);
    QString error;
    // A refusal needs both: no account returned, and a text that can be shown for it.
    QVERIFY(!AutoconfigXml::Parse(xml, Address(QStringLiteral("taro@example.jp")), &error));
    QVERIFY(!error.isEmpty());
}

// No display is needed: reading resources, JSON and XML takes a core application at most.
QTEST_GUILESS_MAIN(ProviderTableTest)
#include "tst_providertable.moc"
