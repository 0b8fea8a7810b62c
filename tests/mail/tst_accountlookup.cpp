#include "mail/AccountLookup.h"
#include "platform/TextSocket.h"
#include "support/RefusingPort.h"
#include "support/ScriptedPop3Server.h"
#include "support/TestCertificates.h"

#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QtTest>

#include <map>

// The lookups behind the account dialog's automatic settings, each against a stand-in on
// loopback: the autoconfiguration file from a local HTTPS server with the test's CA, the SRV
// records from a table, and the guesses from a TLS server that greets.
class AccountLookupTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void autoconfig_data();
    void autoconfig();
    void theWellKnownPlaceIsTheFallback();
    void srv_data();
    void srv();
    void srvLookups();
    void guesses_data();
    void guesses();
    void guessOverStartTls();
    void silentGuessBeforeAnAnswer();
    void tableNeedsNoNetwork();

private:
    TestCertificates m_certificates;
};

namespace {

using Cert = TestCertificates::Kind;

// How the HTTPS stand-in answers one path.
struct Answer
{
    // Send writes the answer and closes. Silent reads the request and keeps the connection open
    // without a byte. Trickle sends the head and then a body that never ends.
    enum Kind { Send, Silent, Trickle } kind = Send;
    QByteArray head; // status line and headers, without the blank line
    QByteArray body;
};

// An HTTPS server on loopback that answers each path as told, one request per connection.
class HttpsStandIn : public QObject
{
public:
    // The TLS settings and the connection handler are in place before listen(), so no client can
    // meet a half-prepared server. The loop takes every waiting connection, since one signal may
    // find several in the queue.
    HttpsStandIn(const TestCertificates::Identity& identity)
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(identity.certificate);
        tls.setPrivateKey(identity.key);
        m_server.setSslConfiguration(tls);
        QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (auto* socket = qobject_cast<QSslSocket*>(m_server.nextPendingConnection()))
                Serve(socket);
        });
        // No port is given, so the system picks a free one and test runs side by side don't
        // collide. Port() and Url() mean something only after this call.
        m_server.listen(QHostAddress::LocalHost);
    }

    quint16 Port() const { return m_server.serverPort(); }
    QUrl Url(const QString& path) const
    {
        // The path goes in last, so a percent sign in it is not taken for a place marker. The host
        // is a bare address, which the good certificate has to cover for the fetch to succeed.
        return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(Port()).arg(path));
    }
    void Set(const QString& path, Answer answer) { m_answers[path] = std::move(answer); }
    QStringList Requested() const { return m_requested; }

private:
    void Serve(QSslSocket* socket)
    {
        socket->setParent(this);
        auto* request = new QByteArray;
        QObject::connect(socket, &QObject::destroyed, [request] { delete request; });
        QObject::connect(socket, &QSslSocket::readyRead, this, [this, socket, request] {
            *request += socket->readAll();
            // The blank line ends the request's headers. Until it has come, return and wait for
            // more bytes.
            const qsizetype end = request->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            // The second word of the request line: "GET /moved HTTP/1.1" gives "/moved". value(1)
            // gives an empty array when there is no second word.
            const QString path = QString::fromLatin1(request->split(' ').value(1));
            // Noted before the answer is chosen, so paths that end in 404 or in silence count as
            // requested too.
            m_requested.append(path);
            const auto it = m_answers.find(path);
            const Answer answer =
                it != m_answers.end() ? it->second : Answer{Answer::Send, "HTTP/1.1 404 No", ""};
            if (answer.kind == Answer::Silent)
                return;
            if (answer.kind == Answer::Trickle) {
                // A byte now and then: never idle long, never done.
                socket->write(answer.head + "\r\n\r\n");
                // The timer is a child of the socket and stops with it. At one byte each 50 ms, a
                // limit of 1500 ms passes after about 30 bytes, while an idle timer of that length
                // would start over with each byte.
                auto* drip = new QTimer(socket);
                QObject::connect(drip, &QTimer::timeout, socket, [socket] { socket->write("<"); });
                drip->start(50);
                return;
            }
            // The head carries no line end of its own: "HTTP/1.1 200 OK" gets its length line
            // here, and the closing header and the blank line below. X-No-Length is only a mark
            // for this server, though it is sent along as a header.
            QByteArray head = answer.head;
            // Without a length the body runs to the end of the connection.
            if (!head.contains("X-No-Length"))
                head += "\r\nContent-Length: " + QByteArray::number(answer.body.size());
            socket->write(head + "\r\nConnection: close\r\n\r\n" + answer.body);
            // Closes only after the bytes written above have gone out, so a body of a megabyte
            // still arrives whole.
            socket->disconnectFromHost();
        });
    }

    QSslServer m_server;
    std::map<QString, Answer> m_answers;
    QStringList m_requested;
};

// A TLS server that greets as an IMAP or POP3 server does, and says nothing more.
class GreetingStandIn : public QObject
{
public:
    // Each client gets the greeting as soon as its connection is handed over, without having to
    // send anything. The greeting is stored after the handler is connected but before listen(), so
    // no connection can see it empty.
    GreetingStandIn(const TestCertificates::Identity& identity, const QByteArray& greeting)
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(identity.certificate);
        tls.setPrivateKey(identity.key);
        m_server.setSslConfiguration(tls);
        QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (auto* socket = qobject_cast<QSslSocket*>(m_server.nextPendingConnection())) {
                socket->setParent(this);
                socket->write(m_greeting);
                QObject::connect(socket, &QSslSocket::readyRead, this,
                                 [this, socket] { m_received += socket->readAll(); });
            }
        });
        m_greeting = greeting;
        m_server.listen(QHostAddress::LocalHost);
    }
    quint16 Port() const { return m_server.serverPort(); }
    QByteArray Received() const { return m_received; }

private:
    QSslServer m_server;
    QByteArray m_greeting;
    // What all clients sent, after decryption, in one array. It stays empty as long as they only
    // listen, which is what the guess test checks.
    QByteArray m_received;
};

// SRV answers from a table, later, as a resolver gives them.
class TableResolver : public SrvResolver
{
public:
    std::map<QString, QList<SrvRecord>> records;
    QStringList asked;

    // The answer is copied out at the time of the call, so later changes to the table don't reach
    // it. It is delivered from the event loop, and not at all if the context is gone by then. A
    // name missing from the table gets an empty list, as a domain without such a record would.
    void Lookup(const QString& name, QObject* context, Done done) override
    {
        asked.append(name);
        const QList<SrvRecord> answer = records.count(name) ? records.at(name) : QList<SrvRecord>{};
        QTimer::singleShot(0, context, [done, answer] { done(answer); });
    }
};

// PlainConfigXml below is made from this text by replacing the run from the port to "SSL". If that
// run changes here, the replacement finds nothing and the plain file would silently offer
// encryption. Keep this definition first, because the other one reads it at start-up.
const QByteArray ConfigXml =
    "<?xml version=\"1.0\"?><clientConfig version=\"1.1\"><emailProvider id=\"example.test\">"
    "<incomingServer type=\"imap\"><hostname>imap.example.test</hostname><port>993</port>"
    "<socketType>SSL</socketType><username>%EMAILLOCALPART%</username>"
    "<authentication>password-cleartext</authentication></incomingServer>"
    "</emailProvider></clientConfig>";

// Every guess to a loopback port that the test holds bound and never listens on, for as long as
// the target lives.
ServerGuess::Target Refused()
{
    // Shared, because the returned function gets copied: the port stays held until the last copy
    // is gone. A test can therefore keep a copy and replace the one in the options.
    auto refusing = std::make_shared<RefusingPort>();
    return [refusing](const QString&, quint16) {
        return std::pair{QStringLiteral("127.0.0.1"), refusing->Port()};
    };
}

// The same file with its one server offered without encryption.
const QByteArray PlainConfigXml = QByteArray(ConfigXml).replace(
    "<port>993</port><socketType>SSL", "<port>143</port><socketType>plain");

const MailAddress Taro{QStringLiteral("taro"), QStringLiteral("example.test")};

// A lookup that reaches nothing but the stand-ins: a file place of the test's, no SRV records
// unless given, and every guess at a port that refuses.
std::unique_ptr<AccountLookup> Lookup(const QList<QUrl>& urls,
                                      std::shared_ptr<TableResolver> resolver,
                                      const TestCertificates& certificates)
{
    // The result is not started yet, so a caller can still change Options(). A null resolver
    // becomes an empty table instead of leaving the lookup to the system's DNS.
    auto lookup = std::make_unique<AccountLookup>();
    AccountLookup::Seams& seams = lookup->Options();
    seams.configUrls = [urls](const QString&) { return urls; };
    seams.resolver = resolver ? resolver : std::make_shared<TableResolver>();
    seams.guessTarget = Refused();
    // This trust covers the file fetch only. For the guesses, initTestCase hands the same CA to
    // TextSocket.
    seams.fetch.caCertificates = {certificates.Ca()};
    seams.fetch.timeoutMs = 1500;
    seams.guessTimeoutMs = 1500;
    return lookup;
}

} // namespace

// The SRV data table stores lists of this type, and addColumn refuses an element that is not
// declared as a metatype. The macro has to stand outside any namespace and ahead of that first
// use.
Q_DECLARE_METATYPE(AccountLookup::SrvAnswer)

void AccountLookupTest::initTestCase()
{
    // A skip here skips the whole test class, so a machine that can't make certificates reports
    // the reason instead of a row of failures.
    if (!m_certificates.Make())
        QSKIP(qPrintable(m_certificates.Error()));
    // Set for the whole process and not taken back, so it holds for every test that follows.
    TextSocket::SetExtraCaCertificates({m_certificates.Ca()});
}

void AccountLookupTest::autoconfig_data()
{
    // The enums travel as int and are cast back in autoconfig(), which spares them a metatype
    // declaration.
    QTest::addColumn<int>("certificate");
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("failure"); // empty when the file is found

    const int send = Answer::Send;
    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Type: text/xml";
    QTest::newRow("found") << int(Cert::Good) << ok << ConfigXml << send << "";
    QTest::newRow("redirect within HTTPS")
        << int(Cert::Good) << QByteArray("HTTP/1.1 301 Moved\r\nLocation: /moved") << QByteArray()
        << send << "";
    // Nothing is expected to connect to the target. If the redirect were followed, the failure
    // would be that of a connection and not end in this refusal.
    QTest::newRow("redirect to http:")
        << int(Cert::Good) << QByteArray("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x")
        << QByteArray() << send << "HTTPS でない場所への転送を拒否しました";
    QTest::newRow("certificate not for the host")
        << int(Cert::WrongName) << ok << ConfigXml << send << "証明書を検証できません";
    QTest::newRow("self-signed certificate")
        << int(Cert::SelfSigned) << ok << ConfigXml << send << "証明書を検証できません";
    QTest::newRow("bad XML") << int(Cert::Good) << ok << QByteArray("<clientConfig><emailProv")
                             << send << "XMLが途中で切れています";
    QTest::newRow("only a server without encryption")
        << int(Cert::Good) << ok << PlainConfigXml << send << "平文で送られるため使いません)";
    // The file is valid and followed by 1 << 20 = 1048576 spaces, so only its size can make it
    // fail. Here Content-Length gives the size away before the body comes.
    QTest::newRow("huge answer, told in advance")
        << int(Cert::Good) << ok << ConfigXml + QByteArray(1 << 20, ' ') << send
        << "応答が大きすぎます";
    // The same body without a length: the client can notice the size only by counting what
    // arrives.
    QTest::newRow("huge answer, not told")
        << int(Cert::Good) << QByteArray("HTTP/1.1 200 OK\r\nX-No-Length: 1")
        << ConfigXml + QByteArray(1 << 20, ' ') << send << "応答が大きすぎます";
    // The failure column stays empty although the fetch fails, because its wording depends on
    // which time limit strikes first. autoconfig() handles this row by its kind.
    QTest::newRow("server that never answers")
        << int(Cert::Good) << ok << QByteArray() << int(Answer::Silent) << "";
    QTest::newRow("server that trickles") << int(Cert::Good) << ok << QByteArray()
                                          << int(Answer::Trickle) << "時間内に応答がありません";
    QTest::newRow("not found") << int(Cert::Good) << QByteArray("HTTP/1.1 404 Not Found")
                               << QByteArray() << send << "HTTP 404";
}

void AccountLookupTest::autoconfig()
{
    QFETCH(int, certificate);
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, body);
    QFETCH(int, kind);
    QFETCH(QString, failure);

    HttpsStandIn server(m_certificates.Get(Cert(certificate)));
    const QString path = QStringLiteral("/mail/config-v1.1.xml");
    server.Set(path, {Answer::Kind(kind), head, body});
    // Set for every row, but only the redirect within HTTPS leads here.
    server.Set(QStringLiteral("/moved"), {Answer::Send, "HTTP/1.1 200 OK", ConfigXml});

    AutoconfigFetch::Limits limits;
    limits.caCertificates = {m_certificates.Ca()};
    limits.timeoutMs = 1500;
    AutoconfigFetch fetch(limits);
    QSignalSpy finished(&fetch, &AutoconfigFetch::Finished);
    fetch.Start({server.Url(path)}, Taro);
    // Far longer than the fetch's own 1500 ms, so a slow end is the fetch's verdict and not the
    // test's. wait() counts only signals that come after it begins, so Finished from inside Start
    // would fail here.
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.size(), 1);
    if (kind == Answer::Silent) {
        // Either limit may end it: the transfer's idle time or the whole fetch's.
        QVERIFY(!fetch.Result());
        QCOMPARE(fetch.Failures().size(), 1);
        return;
    }
    if (!failure.isEmpty()) {
        QVERIFY(!fetch.Result());
        QCOMPARE(fetch.Failures().size(), 1);
        // Only the end of the message is fixed; what comes before it may vary.
        QVERIFY2(fetch.Failures().first().endsWith(failure), qPrintable(fetch.Failures().first()));
        return;
    }
    QVERIFY(fetch.Result());
    const FoundAccount& account = *fetch.Result();
    QCOMPARE(account.source, FoundAccount::Source::Autoconfig);
    // The last number is the security: 1 is TLS from the first byte, as on 993 and 995, and 2 is
    // STARTTLS, as on 143.
    QCOMPARE(account.servers.first(),
             (FoundServer{SettingsValues::Imap, QStringLiteral("imap.example.test"), 993, 1}));
    QCOMPARE(account.user, QStringLiteral("taro"));
}

void AccountLookupTest::theWellKnownPlaceIsTheFallback()
{
    HttpsStandIn server(m_certificates.Get(Cert::Good));
    server.Set(QStringLiteral("/.well-known/autoconfig/mail/config-v1.1.xml"),
               {Answer::Send, "HTTP/1.1 200 OK", ConfigXml});
    const auto lookup = Lookup({server.Url(QStringLiteral("/mail/config-v1.1.xml")),
                                server.Url(QStringLiteral("/.well-known/autoconfig/mail/"
                                                          "config-v1.1.xml"))},
                               nullptr, m_certificates);
    QSignalSpy finished(lookup.get(), &AccountLookup::Finished);
    lookup->Start(Taro);
    QVERIFY(finished.wait(10000));
    QVERIFY(lookup->Result());
    QCOMPARE(lookup->Result()->source, FoundAccount::Source::Autoconfig);
    QCOMPARE(server.Requested().size(), 2);

    // The program's own places for a domain.
    QCOMPARE(
        AccountLookup::ConfigUrls(QStringLiteral("example.jp")),
        (QList<QUrl>{QUrl(QStringLiteral("https://autoconfig.example.jp/mail/config-v1.1.xml")),
                     QUrl(QStringLiteral("https://example.jp/.well-known/autoconfig/mail/"
                                         "config-v1.1.xml"))}));
}

void AccountLookupTest::srv_data()
{
    QTest::addColumn<QList<AccountLookup::SrvAnswer>>("answers");
    QTest::addColumn<QString>("chosen"); // protocol:host:port:security, the best first

    using S = SettingsValues;
    const auto rec = [](const char* target, quint16 port, quint16 priority, quint16 weight = 0) {
        return SrvRecord{QString::fromLatin1(target), port, priority, weight};
    };
    // Security outranks the record's priority: POP3 at priority 10 with security 1 comes before
    // IMAP at priority 0 with security 2. The dot that ends a full DNS name is dropped from the
    // host.
    QTest::newRow("implicit TLS before a better-ranked STARTTLS")
        << QList<AccountLookup::SrvAnswer>{{S::Imap, 2, {rec("imap.example.test.", 143, 0)}},
                                           {S::Pop3, 1, {rec("pop.example.test.", 995, 10)}}}
        << "pop3:pop.example.test:995:1 imap:imap.example.test:143:2";
    // With equal security, priority decides and then the protocol: a.example.test and the POP3
    // host both have 0, so IMAP goes first, and b.example.test with 5 comes last.
    QTest::newRow("priority, then IMAP before POP3")
        << QList<AccountLookup::SrvAnswer>{{S::Pop3, 1, {rec("pop.example.test", 995, 0)}},
                                           {S::Imap,
                                            1,
                                            {rec("b.example.test", 993, 5),
                                             rec("a.example.test", 993, 0)}}}
        << "imap:a.example.test:993:1 pop3:pop.example.test:995:1 imap:b.example.test:993:1";
    QTest::newRow("\".\" offers no service")
        << QList<AccountLookup::SrvAnswer>{{S::Imap, 1, {rec(".", 0, 0)}},
                                           {S::Pop3, 1, {rec(".", 0, 0)}}}
        << "";
    // A host name with a line break in it must not get into the settings. The bad record is
    // dropped alone, and the other answer still counts.
    QTest::newRow("a hostile target is passed over")
        << QList<AccountLookup::SrvAnswer>{{S::Imap, 1, {rec("evil\r\nhost.example.test", 993, 0)}},
                                           {S::Imap, 2, {rec("imap.example.test", 143, 0)}}}
        << "imap:imap.example.test:143:2";
}

void AccountLookupTest::srv()
{
    QFETCH(QList<AccountLookup::SrvAnswer>, answers);
    QStringList shown;
    // Each server becomes one word and the words are joined, so a single comparison checks the
    // choice, the order and the fields.
    for (const FoundServer& server : AccountLookup::ChooseSrv(answers))
        shown.append(QStringLiteral("%1:%2:%3:%4")
                         .arg(server.protocol == SettingsValues::Imap ? "imap" : "pop3")
                         .arg(server.host)
                         .arg(server.port)
                         .arg(server.security));
    QTEST(shown.join(u' '), "chosen");
}

void AccountLookupTest::srvLookups()
{
    // A file that offers only a server without encryption counts as none.
    HttpsStandIn server(m_certificates.Get(Cert::Good));
    const QString path = QStringLiteral("/mail/config-v1.1.xml");
    server.Set(path, {Answer::Send, "HTTP/1.1 200 OK", PlainConfigXml});
    auto resolver = std::make_shared<TableResolver>();
    resolver->records[QStringLiteral("_imap._tcp.example.test")] = {
        {QStringLiteral("mx.example.test."), 143, 0, 0}};
    // A lone "." says that the domain has no such service, so the STARTTLS record is all that is
    // left to choose.
    resolver->records[QStringLiteral("_imaps._tcp.example.test")] = {
        {QStringLiteral("."), 0, 0, 0}};
    const auto lookup = Lookup({server.Url(path)}, resolver, m_certificates);
    QSignalSpy finished(lookup.get(), &AccountLookup::Finished);
    lookup->Start(Taro);
    QVERIFY(finished.wait(10000));
    QCOMPARE(server.Requested(), QStringList{path});
    QVERIFY(lookup->Result());
    QCOMPARE(lookup->Result()->source, FoundAccount::Source::Srv);
    QCOMPARE(lookup->Result()->servers.first(),
             (FoundServer{SettingsValues::Imap, QStringLiteral("mx.example.test"), 143, 2}));
    // SRV records carry no user name, so the whole address is used, unlike the "taro" that the
    // file's pattern gives.
    QCOMPARE(lookup->Result()->user, QStringLiteral("taro@example.test"));
    // The order of the four questions is left open, so they are sorted before comparing. Asking a
    // name twice would still fail.
    resolver->asked.sort();
    QCOMPARE(resolver->asked, (QStringList{"_imap._tcp.example.test", "_imaps._tcp.example.test",
                                           "_pop3._tcp.example.test", "_pop3s._tcp.example.test"}));
}

void AccountLookupTest::guesses_data()
{
    QTest::addColumn<int>("certificate");
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<QString>("host"); // the guess the stand-in plays
    QTest::addColumn<quint16>("port");
    QTest::addColumn<bool>("found");
    QTest::newRow("IMAP with TLS") << int(Cert::Good) << QByteArray("* OK ready\r\n")
                                   << "imap.example.test" << quint16(993) << true;
    QTest::newRow("POP3 with TLS on mail.") << int(Cert::Good) << QByteArray("+OK ready\r\n")
                                            << "mail.example.test" << quint16(995) << true;
    QTest::newRow("a certificate for another name")
        << int(Cert::WrongName) << QByteArray("* OK ready\r\n") << "imap.example.test"
        << quint16(993) << false;
    QTest::newRow("an expired certificate") << int(Cert::Expired) << QByteArray("* OK ready\r\n")
                                            << "imap.example.test" << quint16(993) << false;
    QTest::newRow("a greeting of another protocol")
        << int(Cert::Good) << QByteArray("220 smtp ready\r\n") << "imap.example.test"
        << quint16(993) << false;
}

void AccountLookupTest::guesses()
{
    QFETCH(int, certificate);
    QFETCH(QByteArray, greeting);
    QFETCH(QString, host);
    QFETCH(quint16, port);
    QFETCH(bool, found);

    GreetingStandIn server(m_certificates.Get(Cert(certificate)), greeting);
    const auto lookup = Lookup({}, nullptr, m_certificates);
    // A copy taken before the target is replaced. The new one falls back on it, and it keeps the
    // refusing port held.
    const ServerGuess::Target refused = lookup->Options().guessTarget;
    // No other program can take the refusing port while the guesses run.
    QTcpServer squatter;
    QVERIFY(!squatter.listen(QHostAddress::LocalHost, refused(host, port).second));
    // The certificates are for localhost: the stand-in plays the guessed host there.
    lookup->Options().guessTarget = [&](const QString& guessed, quint16 guessedPort) {
        if (guessed == host && guessedPort == port)
            return std::pair{QStringLiteral("localhost"), server.Port()};
        return refused(guessed, guessedPort);
    };
    QSignalSpy finished(lookup.get(), &AccountLookup::Finished);
    lookup->Start(Taro);
    QVERIFY(finished.wait(10000));
    QCOMPARE(bool(lookup->Result()), found);
    // A guess sends nothing: no user name, no password, not even a command over TLS.
    QCOMPARE(server.Received(), QByteArray());
    if (!found)
        return;
    QCOMPARE(lookup->Result()->source, FoundAccount::Source::Guess);
    QCOMPARE(lookup->Result()->servers.first().host, host);
    QCOMPARE(lookup->Result()->servers.first().port, port);
    QCOMPARE(lookup->Result()->servers.first().security, qint16(1));
    // A guess has to come with a note; its wording is not checked here.
    QVERIFY(!lookup->Result()->note.isEmpty());
}

void AccountLookupTest::guessOverStartTls()
{
    // Nothing answers with TLS from the start; imap. offers STARTTLS on 143.
    ScriptedPop3Server server;
    const TestCertificates::Identity& good = m_certificates.Get(Cert::Good);
    // The conversation in order: greeting, the client's command, consent, then the handshake.
    // After that the server says nothing, so the guess must be content with an established TLS
    // connection.
    server.Script()
        .Send("* OK IMAP ready\r\n")
        .Expect("A1 STARTTLS\r\n")
        .Send("A1 OK begin TLS\r\n")
        .StartTls(good.certificate, good.key)
        .Silent();
    const auto lookup = Lookup({}, nullptr, m_certificates);
    const ServerGuess::Target refused = lookup->Options().guessTarget;
    lookup->Options().guessTarget = [&](const QString& guessed, quint16 port) {
        if (guessed == QLatin1String("imap.example.test") && port == 143)
            return std::pair{QStringLiteral("localhost"), server.Port()};
        return refused(guessed, port);
    };
    QSignalSpy finished(lookup.get(), &AccountLookup::Finished);
    lookup->Start(Taro);
    QVERIFY(finished.wait(10000));
    QVERIFY(lookup->Result());
    QCOMPARE(lookup->Result()->servers.first(),
             (FoundServer{SettingsValues::Imap, QStringLiteral("imap.example.test"), 143, 2}));
    // The whole of what the client sent. A login or any other command after the handshake would
    // show up here.
    QCOMPARE(server.Received(), QByteArray("A1 STARTTLS\r\n"));
    QVERIFY2(server.Failures().isEmpty(), qPrintable(server.Failures().join(u'\n')));
}

void AccountLookupTest::silentGuessBeforeAnAnswer()
{
    // imap. and mail. take the connection on 993 and never say a word; pop. greets at once.
    // The answer waits for the better guess until the deadline ends the silent ones.
    QTcpServer silent;
    // Nobody takes connections from this server, but the system still completes them. The client
    // gets connected, and its TLS handshake then waits for a reply that never comes.
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    GreetingStandIn server(m_certificates.Get(Cert::Good), "+OK ready\r\n");
    const auto lookup = Lookup({}, nullptr, m_certificates);
    const ServerGuess::Target refused = lookup->Options().guessTarget;
    // The test has to sit through this deadline, so it is shorter than the helper's 1500 ms.
    lookup->Options().guessTimeoutMs = 300;
    lookup->Options().guessTarget = [&](const QString& guessed, quint16 port) {
        if (port == 993)
            return std::pair{QStringLiteral("localhost"), silent.serverPort()};
        if (guessed == QLatin1String("pop.example.test") && port == 995)
            return std::pair{QStringLiteral("localhost"), server.Port()};
        return refused(guessed, port);
    };
    QSignalSpy finished(lookup.get(), &AccountLookup::Finished);
    lookup->Start(Taro);
    QVERIFY(finished.wait(10000));
    // The early POP3 greeting must not be reported first and then followed by a second Finished.
    QCOMPARE(finished.size(), 1);
    QVERIFY(lookup->Result());
    QCOMPARE(lookup->Result()->servers.first(),
             (FoundServer{SettingsValues::Pop3, QStringLiteral("pop.example.test"), 995, 1}));
}

void AccountLookupTest::tableNeedsNoNetwork()
{
    auto resolver = std::make_shared<TableResolver>();
    // The file place would refuse the connection, and the resolver records any question. An answer
    // from the built-in table has to come without either of them.
    const auto lookup =
        Lookup({QUrl(QStringLiteral("https://127.0.0.1:1/never"))}, resolver, m_certificates);
    QSignalSpy finished(lookup.get(), &AccountLookup::Finished);
    lookup->Start({QStringLiteral("hanako"), QStringLiteral("docomo.ne.jp")});
    // wait() below would miss a signal sent from within Start, so this line makes such a mistake
    // fail with a clear count.
    QCOMPARE(finished.size(), 0); // never during Start
    QVERIFY(finished.wait(2000));
    QVERIFY(lookup->Result());
    QCOMPARE(lookup->Result()->source, FoundAccount::Source::Table);
    QVERIFY(lookup->Result()->note.contains(QStringLiteral("IMAP専用パスワード")));
    QVERIFY(resolver->asked.isEmpty());
}

QTEST_GUILESS_MAIN(AccountLookupTest)
#include "tst_accountlookup.moc"
