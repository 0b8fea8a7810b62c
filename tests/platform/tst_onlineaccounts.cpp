/*
 * Lists accounts and fetches tokens through the client, while a service run by the test answers
 * over D-Bus on a private bus. The bus lives for the whole run; the service and the client are
 * made anew for each test or data row, so accounts and misbehaviour do not carry over. Tests add
 * accounts to the service, then call List or TokenOf, which turn the callbacks into plain return
 * values by running the event loop. The service can also be told to stay silent or send malformed
 * data, to check that the client reports a failure or drops the values.
 */
#include "platform/OnlineAccounts.h"
#include "support/OnlineAccountsService.h"
#include "support/PrivateBus.h"

#include <QtTest>

#include <memory>
#include <optional>

namespace {

using Hostile = OnlineAccountsService::Hostile;

} // namespace

// The online accounts client against a stand-in of the service on a private bus.
class tst_OnlineAccounts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void listsTheMailAccounts();
    void findsByAddressAndHost();
    void readsTheImapHost_data();
    void readsTheImapHost();
    void answersWithoutAService_data();
    void answersWithoutAService();
    void hostileListings_data();
    void hostileListings();
    void givesTokens();
    void tokenFailures_data();
    void tokenFailures();
    void noAnswerOnceTheContextHasGone();

private:
    OnlineAccounts::Listing List(OnlineAccounts& client);
    OnlineAccounts::Token TokenOf(const QString& path);

    // Members are destroyed in reverse order, so the client goes first, then the service, and last
    // the bus that both are connected to.
    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<OnlineAccountsService> m_service;
    std::unique_ptr<OnlineAccounts> m_client;
    // Raised for every client made on the private bus, so that no two ask for the same connection
    // name.
    int m_connections = 0;
};

void tst_OnlineAccounts::initTestCase()
{
    m_bus = std::make_unique<PrivateBus>();
    // A skip in initTestCase skips the whole test class: without a bus daemon there is nothing to
    // run against.
    if (!m_bus->IsRunning())
        QSKIP(qPrintable(m_bus->Error()));
}

// Qt Test calls this before each test function and each data row, which is why tests can expect
// exact account counts.
void tst_OnlineAccounts::init()
{
    m_service = std::make_unique<OnlineAccountsService>(m_bus->Address());
    QVERIFY(m_service->IsRegistered());
    const QString name = QStringLiteral("client-%1").arg(++m_connections);
    m_client = std::make_unique<OnlineAccounts>(m_bus->Connect(name));
    // Both limits lie well below the 10 seconds that the helpers wait, so a client that times out
    // still delivers its error as an answer.
    m_client->SetListTimeout(2000);
    m_client->SetTokenTimeout(2000);
}

void tst_OnlineAccounts::cleanup()
{
    // The client is dropped while the service is still there; the next init makes both again.
    m_client.reset();
    m_service.reset();
}

// Waits for the listing and returns it. The callback writes to locals of this function, so the
// context is a local as well: if the wait runs out, its end cuts off a late answer.
OnlineAccounts::Listing tst_OnlineAccounts::List(OnlineAccounts& client)
{
    QObject context;
    OnlineAccounts::Listing result;
    bool answered = false;
    client.List(&context, [&](const OnlineAccounts::Listing& listing) {
        result = listing;
        answered = true;
    });
    // The answer comes from the event loop, never from inside the call.
    if (answered)
        qWarning("answered inside the call");
    // QTRY_VERIFY leaves its function with a plain return, which would not compile in one that
    // returns a value, so it sits in a lambda. On a timeout the failure is recorded and the
    // default listing is returned.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(answered, 10000); }();
    return result;
}

// Works as List does, but on m_client, so the token timeout set there applies.
OnlineAccounts::Token tst_OnlineAccounts::TokenOf(const QString& path)
{
    QObject context;
    OnlineAccounts::Token result;
    bool answered = false;
    m_client->GetAccessToken(path, &context, [&](const OnlineAccounts::Token& token) {
        result = token;
        answered = true;
    });
    [&] { QTRY_VERIFY_WITH_TIMEOUT(answered, 10000); }();
    return result;
}

void tst_OnlineAccounts::listsTheMailAccounts()
{
    const QString google =
        m_service->Add(OnlineAccountsService::Google(QStringLiteral("alice@gmail.com")));
    OnlineAccountsService::Account microsoft;
    microsoft.providerType = QStringLiteral("ms_graph");
    microsoft.providerName = QStringLiteral("Microsoft 365");
    microsoft.emailAddress = QStringLiteral("bob@contoso.example");
    // Not a mail address, so the checks below can tell identity and emailAddress apart.
    microsoft.identity = QStringLiteral("00000000-0000-0000-1234-abcdefabcdef");
    microsoft.imapHost = QStringLiteral("outlook.office365.com");
    const QString ms = m_service->Add(microsoft);
    // An account with a password instead of OAuth 2, and STARTTLS instead of SSL. Its host has no
    // port, so the client must derive one from the flags.
    OnlineAccountsService::Account password;
    password.providerType = QStringLiteral("imap_smtp");
    password.providerName = QStringLiteral("IMAP and SMTP");
    password.emailAddress = QStringLiteral("carol@example.jp");
    password.imapHost = QStringLiteral("mail.example.jp");
    password.imapUserName = QStringLiteral("carol");
    password.imapUseSsl = false;
    password.imapUseTls = true;
    password.oauth2 = false;
    const QString pw = m_service->Add(password);

    const OnlineAccounts::Listing listing = List(*m_client);
    QVERIFY(listing.answered);
    QCOMPARE(listing.accounts.size(), 3); // the manager object is no account
    // Keyed by object path, so that the test does not depend on the order in which the service
    // lists them.
    QHash<QString, OnlineAccounts::Account> byPath;
    for (const OnlineAccounts::Account& account : listing.accounts)
        byPath.insert(account.objectPath, account);

    // value() gives an empty account when the path is missing, so the comparisons fail instead of
    // reading something that is not there.
    const OnlineAccounts::Account g = byPath.value(google);
    QCOMPARE(g.providerName, QStringLiteral("Google"));
    QCOMPARE(g.emailAddress, QStringLiteral("alice@gmail.com"));
    QCOMPARE(g.imapHost, QStringLiteral("imap.gmail.com"));
    QCOMPARE(g.imapPort, quint16(993));
    QCOMPARE(g.imapUserName, QStringLiteral("alice@gmail.com"));
    QVERIFY(g.hasMail && g.imapSupported && g.imapUseSsl && !g.imapUseTls && g.oauth2);
    QVERIFY(!g.mailDisabled && !g.attentionNeeded);
    QVERIFY(g.id.startsWith(QStringLiteral("account_")));

    const OnlineAccounts::Account m = byPath.value(ms);
    // The test set no such text: it is expected to be the mail address, while identity keeps its
    // own value.
    QCOMPARE(m.presentationIdentity, QStringLiteral("bob@contoso.example"));
    QCOMPARE(m.identity, microsoft.identity);
    QCOMPARE(m.imapHost, QStringLiteral("outlook.office365.com"));

    const OnlineAccounts::Account p = byPath.value(pw);
    QVERIFY(!p.oauth2);
    QCOMPARE(p.imapPort, quint16(143)); // STARTTLS on the usual port
    QVERIFY(p.imapUseTls && !p.imapUseSsl);
    QCOMPARE(p.imapUserName, QStringLiteral("carol"));

    // Mail turned off takes the Mail interface away, as the service does.
    m_service->SetMailDisabled(google, true);
    // The first listing is a copy from before the change, so the service has to be asked again.
    const OnlineAccounts::Listing after = List(*m_client);
    for (const OnlineAccounts::Account& account : after.accounts)
        if (account.objectPath == google)
            QVERIFY(account.mailDisabled && !account.hasMail && account.emailAddress.isEmpty());
}

void tst_OnlineAccounts::findsByAddressAndHost()
{
    // Differs from the next account in letter case and host, so an address search matches both.
    OnlineAccountsService::Account one =
        OnlineAccountsService::Google(QStringLiteral("Dave@Example.com"));
    one.imapHost = QStringLiteral("imap.one.example");
    OnlineAccountsService::Account two =
        OnlineAccountsService::Google(QStringLiteral("dave@example.com"));
    two.imapHost = QStringLiteral("imap.two.example");
    OnlineAccountsService::Account off =
        OnlineAccountsService::Google(QStringLiteral("erin@example.com"));
    off.mailDisabled = true;
    // Added before the working account of the same address: a search that took the first match
    // would return this one.
    OnlineAccountsService::Account offToo =
        OnlineAccountsService::Google(QStringLiteral("frank@example.com"));
    offToo.mailDisabled = true;
    OnlineAccountsService::Account frank =
        OnlineAccountsService::Google(QStringLiteral("frank@example.com"));
    m_service->Add(one);
    const QString twoPath = m_service->Add(two);
    const QString offPath = m_service->Add(off);
    m_service->Add(offToo);
    const QString frankPath = m_service->Add(frank);
    const QList<OnlineAccounts::Account> accounts = List(*m_client).accounts;

    // The address in any case, and the host decides between two of it.
    const auto found = OnlineAccounts::Find(accounts, QStringLiteral(" DAVE@example.COM "),
                                            QStringLiteral("IMAP.two.example"));
    // Trimmed and in lower case, the address fits both accounts. The host, also compared without
    // case, picks the second although the first was added earlier.
    QVERIFY(found);
    QCOMPARE(found->objectPath, twoPath);
    // Without a host either of the two will do, so the test does not say which.
    QVERIFY(OnlineAccounts::Find(accounts, QStringLiteral("dave@example.com")));
    QVERIFY(!OnlineAccounts::Find(accounts, QStringLiteral("dave")));
    // An empty address must match nothing, even though an account with mail turned off has an
    // empty emailAddress.
    QVERIFY(!OnlineAccounts::Find(accounts, QString()));
    // An account without mail is found by its identity, so that the caller can say why it
    // does not serve; one with mail goes first.
    const auto disabled = OnlineAccounts::Find(accounts, QStringLiteral("erin@example.com"));
    // Stops the test before an empty result is dereferenced below.
    QVERIFY(disabled);
    QCOMPARE(disabled->objectPath, offPath);
    QCOMPARE(OnlineAccounts::Find(accounts, QStringLiteral("frank@example.com"))->objectPath,
             frankPath);
}

void tst_OnlineAccounts::readsTheImapHost_data()
{
    QTest::addColumn<QString>("imapHost");
    QTest::addColumn<bool>("useSsl");
    QTest::addColumn<QString>("host");
    // Port 0 marks the rows in which the account must end up without IMAP.
    QTest::addColumn<int>("port");

    // With no port in the text, the SSL flag decides: 993 with it, 143 without, as in the next
    // row.
    QTest::newRow("name, SSL") << "imap.example.com" << true << "imap.example.com" << 993;
    QTest::newRow("name, STARTTLS") << "imap.example.com" << false << "imap.example.com" << 143;
    QTest::newRow("port") << "imap.example.com:1993" << true << "imap.example.com" << 1993;
    // A port given by name wins over the flag: SSL is off, yet the port is 993 and not 143.
    QTest::newRow("service name") << "imap.example.com:imaps" << false << "imap.example.com" << 993;
    QTest::newRow("IPv4") << "192.0.2.7:993" << true << "192.0.2.7" << 993;
    // The brackets separate the address from the port and are not part of the host.
    QTest::newRow("IPv6 with port") << "[2001:db8::7]:1143" << false << "2001:db8::7" << 1143;
    // More than one colon without brackets is an address alone. Split at its last colon, it would
    // give the host 2001:db8: and port 7.
    QTest::newRow("bare IPv6") << "2001:db8::7" << true << "2001:db8::7" << 993;
    // What is no host leaves the account without IMAP.
    QTest::newRow("empty") << "" << true << "" << 0;
    // A colon promises a port. With none after it the text is refused, not completed with 993.
    QTest::newRow("colon without a port") << "imap.example.com:" << true << "" << 0;
    QTest::newRow("bracket, colon without a port") << "[2001:db8::7]:" << true << "" << 0;
    QTest::newRow("port 0") << "imap.example.com:0" << true << "" << 0;
    // Ports end at 65535. Cut to 16 bits, 99999 would pass as 34463.
    QTest::newRow("port too big") << "imap.example.com:99999" << true << "" << 0;
    QTest::newRow("unknown service") << "imap.example.com:gopher" << true << "" << 0;
    QTest::newRow("space") << "imap example.com" << true << "" << 0;
    // The whole text is refused, not shortened to the valid name before the line break, so the
    // IMAP command after it goes nowhere.
    QTest::newRow("line break") << "imap.example.com\r\nA1 LOGOUT" << true << "" << 0;
    QTest::newRow("unclosed bracket") << "[2001:db8::7:993" << true << "" << 0;
    QTest::newRow("path") << "imap.example.com/../x" << true << "" << 0;
    // Longer than the 253 characters a DNS name can have.
    QTest::newRow("too long") << QString(300, QLatin1Char('a')) << true << "" << 0;
}

void tst_OnlineAccounts::readsTheImapHost()
{
    QFETCH(QString, imapHost);
    QFETCH(bool, useSsl);
    QFETCH(QString, host);
    QFETCH(int, port);
    OnlineAccountsService::Account account =
        OnlineAccountsService::Google(QStringLiteral("alice@gmail.com"));
    account.imapHost = imapHost;
    account.imapUseSsl = useSsl;
    // The flags are opposites here, so a row with useSsl false is a STARTTLS account.
    account.imapUseTls = !useSsl;
    m_service->Add(account);
    const OnlineAccounts::Listing listing = List(*m_client);
    // An account whose host is refused is still listed; it just has no IMAP.
    QCOMPARE(listing.accounts.size(), 1);
    const OnlineAccounts::Account read = listing.accounts.first();
    QCOMPARE(read.imapSupported, port != 0);
    QCOMPARE(read.imapHost, host);
    QCOMPARE(int(read.imapPort), port);
}

void tst_OnlineAccounts::answersWithoutAService_data()
{
    QTest::addColumn<QString>("how");
    // Part of the expected message, looked for with contains().
    QTest::addColumn<QString>("error");
    QTest::newRow("no session bus") << "no bus"
                                    << "セッションバスがありません";
    QTest::newRow("no service on the bus") << "no name"
                                           << "サービスがありません";
    QTest::newRow("a service that never answers") << "silent"
                                                  << "応答しません";
}

void tst_OnlineAccounts::answersWithoutAService()
{
    QFETCH(QString, how);
    QFETCH(QString, error);
    std::unique_ptr<OnlineAccounts> client;
    if (how == QLatin1String("no bus")) {
        // The test's environment names a bus that is not there: the client reaches for the
        // user's session bus and finds none.
        client = std::make_unique<OnlineAccounts>();
    } else {
        // Destroying the service takes its name off a bus that still works, whereas a silent one
        // keeps the name and lets the client's timeout run out.
        if (how == QLatin1String("no name"))
            m_service.reset();
        else
            m_service->SetHostile(Hostile::Silent);
        client = std::make_unique<OnlineAccounts>(
            m_bus->Connect(QStringLiteral("client-%1").arg(++m_connections)));
    }
    // Short, because the silent row has to wait for it in full.
    client->SetListTimeout(300);
    const OnlineAccounts::Listing listing = List(*client);
    QVERIFY(!listing.answered);
    QVERIFY(listing.accounts.isEmpty());
    QVERIFY2(listing.error.contains(error), qPrintable(listing.error));
}

void tst_OnlineAccounts::hostileListings_data()
{
    QTest::addColumn<int>("hostile");
    QTest::addColumn<bool>("answered");
    // A reply of the wrong shape is refused as a whole. In the next two rows the shape is right,
    // so the listing counts as answered and the bad values are dropped one by one.
    QTest::newRow("wrong signature") << int(Hostile::WrongSignature) << false;
    QTest::newRow("wrong property types") << int(Hostile::WrongTypes) << true;
    QTest::newRow("texts of megabytes") << int(Hostile::HugeStrings) << true;
}

void tst_OnlineAccounts::hostileListings()
{
    QFETCH(int, hostile);
    QFETCH(bool, answered);
    // A valid account is there, so empty fields below come from the client's checks and not from
    // an empty service.
    m_service->Add(OnlineAccountsService::Google(QStringLiteral("alice@gmail.com")));
    m_service->SetHostile(Hostile(hostile));
    const OnlineAccounts::Listing listing = List(*m_client);
    QCOMPARE(listing.answered, answered);
    // Nothing of what the service sent is taken: no texts, no flags, no account of the address.
    for (const OnlineAccounts::Account& account : listing.accounts) {
        QVERIFY(account.emailAddress.isEmpty() && account.imapHost.isEmpty() &&
                account.imapUserName.isEmpty() && account.identity.isEmpty() &&
                account.presentationIdentity.isEmpty() && account.providerName.isEmpty());
        QVERIFY(!account.imapSupported && !account.attentionNeeded);
    }
    // No text was taken over, so there is neither an address nor an identity to find the account
    // by.
    QVERIFY(!OnlineAccounts::Find(listing.accounts, QStringLiteral("alice@gmail.com")));
}

void tst_OnlineAccounts::givesTokens()
{
    // Set before the account is added and its token asked for, as the lifetime is checked below.
    m_service->SetExpiresIn(3600);
    const QString path =
        m_service->Add(OnlineAccountsService::Google(QStringLiteral("alice@gmail.com")));
    const OnlineAccounts::Token token = TokenOf(path);
    QVERIFY2(token.error.isEmpty(), qPrintable(token.error));
    QCOMPARE(token.token, m_service->CurrentToken(path));
    // The range leaves room for the seconds that pass between issue and answer: 3598 is fine, 3601
    // is not.
    QVERIFY(token.expiresIn > 3500 && token.expiresIn <= 3600);

    // A token close to its end is renewed by the service.
    m_service->AgeToken(path, 60);
    const OnlineAccounts::Token renewed = TokenOf(path);
    QVERIFY(!renewed.token.isEmpty());
    // A client that kept the first token and handed it out again would fail here.
    QVERIFY(renewed.token != token.token);
}

void tst_OnlineAccounts::tokenFailures_data()
{
    QTest::addColumn<QString>("how");
    // Two separate verdicts: the account's authorization was refused, or there is no such token
    // source any more. With both false, the request failed without saying anything about the
    // account.
    QTest::addColumn<bool>("notAuthorized");
    QTest::addColumn<bool>("gone");
    QTest::newRow("refresh refused") << "refused" << true << false;
    QTest::newRow("account removed") << "removed" << false << true;
    // The account exists but has no tokens to give, which the client reports just like a removed
    // one.
    QTest::newRow("password account") << "password" << false << true;
    QTest::newRow("wrong signature") << "signature" << false << false;
    QTest::newRow("token of megabytes") << "huge" << false << false;
    QTest::newRow("token with a command after it") << "command" << false << false;
    QTest::newRow("no answer") << "silent" << false << false;
}

void tst_OnlineAccounts::tokenFailures()
{
    QFETCH(QString, how);
    QFETCH(bool, notAuthorized);
    QFETCH(bool, gone);
    OnlineAccountsService::Account account =
        OnlineAccountsService::Google(QStringLiteral("alice@gmail.com"));
    // Must be set before Add, which hands the account to the service.
    account.oauth2 = how != QLatin1String("password");
    const QString path = m_service->Add(account);
    m_client->SetTokenTimeout(300);
    if (how == QLatin1String("refused")) {
        // Both steps are needed: a refusal shows when the service has to renew, and a fresh token
        // would be handed out without that.
        m_service->RefuseRefresh(path);
        m_service->AgeToken(path, 60);
    } else if (how == QLatin1String("removed")) {
        // The path is still passed to the client below, but no account answers there now.
        m_service->Remove(path);
    } else if (how == QLatin1String("signature")) {
        m_service->SetHostile(Hostile::WrongSignature);
    } else if (how == QLatin1String("huge")) {
        m_service->SetHostile(Hostile::HugeStrings);
    } else if (how == QLatin1String("command")) {
        m_service->SetHostile(Hostile::BadToken);
    } else if (how == QLatin1String("silent")) {
        m_service->SetHostile(Hostile::Silent);
    }
    const OnlineAccounts::Token token = TokenOf(path);
    // On failure the token stays empty, so a caller cannot pick up part of a malformed one.
    QVERIFY(token.token.isEmpty());
    QVERIFY(!token.error.isEmpty());
    QCOMPARE(token.notAuthorized, notAuthorized);
    QCOMPARE(token.gone, gone);
    // The words for the log never carry a token.
    QVERIFY(!token.error.contains(QStringLiteral("ya29")));
    // Bounds the message also in the row with megabytes, where quoting the reply would flood the
    // log.
    QVERIFY(token.error.size() < 400);
}

void tst_OnlineAccounts::noAnswerOnceTheContextHasGone()
{
    const QString path =
        m_service->Add(OnlineAccountsService::Google(QStringLiteral("alice@gmail.com")));
    int answers = 0;
    {
        // Both calls are made and the context destroyed before the event loop runs again, so their
        // replies can only arrive after it is gone.
        QObject context;
        m_client->List(&context, [&](const OnlineAccounts::Listing&) { ++answers; });
        m_client->GetAccessToken(path, &context, [&](const OnlineAccounts::Token&) { ++answers; });
    }
    // A later call on a living context is answered; the ones before it are long answered by then.
    QObject later;
    // Kept apart from the counter, so that this answer does not hide one of the two that must not
    // come.
    bool answered = false;
    m_client->List(&later, [&](const OnlineAccounts::Listing&) { answered = true; });
    QTRY_VERIFY(answered);
    QCOMPARE(answers, 0);
}

// Runs on a QCoreApplication, which needs no display but provides the event loop that D-Bus
// replies come through.
QTEST_GUILESS_MAIN(tst_OnlineAccounts)
#include "tst_onlineaccounts.moc"
