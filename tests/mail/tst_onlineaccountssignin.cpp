/*
 * Runs mailbox checks that sign in with tokens from an online accounts service, and compares both
 * sides of the conversation with a script. For each test row, init builds a fresh chain: service,
 * bus client, token source, scripted server, window and session, each later part using earlier
 * ones. The sign-in test registers an account, turns the row's transcript into server steps
 * through Play, runs one check and then reads the server's failures, the outcome and the window's
 * log. The bus and the certificates are made once and shared by all rows.
 */
#include "mail/OnlineAccountsTokens.h"
#include "platform/ConnectionSecurity.h"
#include "platform/OnlineAccounts.h"
#include "platform/TextSocket.h"
#include "support/MailFakes.h"
#include "support/OneSession.h"
#include "support/OnlineAccountsService.h"
#include "support/PrivateBus.h"
#include "support/ScriptedImapServer.h"
#include "support/TestCertificates.h"

#include <QtTest>

#include <memory>

namespace {

using Kind = SessionOutcome::Kind;
// Both the online account and the mail account use this address, and Play puts it into the
// expected sign-in messages, so all three agree.
const QString Address = QStringLiteral("alice@example.jp");

// Changes only the sign-in kind, on the returned copy, so tests fill the accounts list as with
// FakeSettings.
class OnlineAccountSettings : public FakeSettings
{
public:
    SettingsValues::Account AccountAt(int i) const override
    {
        SettingsValues::Account account = FakeSettings::AccountAt(i);
        account.Auth = SettingsValues::SignIn::OnlineAccounts;
        return account;
    }
};

QByteArray B(const QByteArray& bytes) { return bytes.toBase64(); }

} // namespace

// A check of an account that signs in through the desktop's online accounts, from the stand-in
// service on a private bus to the scripted server that receives the token.
class tst_OnlineAccountsSignIn : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void signsInWithTheOnlineAccountsToken_data();
    void signsInWithTheOnlineAccountsToken();
    void aGoneAccountCallsNoServer();

private:
    void Play(const QByteArrayList& transcript, const QStringList& tokens);

    TestCertificates m_certificates;
    // Lives for the whole run, while the objects below it are rebuilt for each row.
    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<OnlineAccountsService> m_service;
    std::unique_ptr<OnlineAccounts> m_client;
    std::unique_ptr<OnlineAccountsTokens> m_tokens;
    std::unique_ptr<ScriptedImapServer> m_server;
    std::unique_ptr<FakeMailWindow> m_window;
    std::unique_ptr<OneSession> m_one;
    OnlineAccountSettings m_settings;
    // Counts up across rows and is not reset in init, so each client connection gets its own name:
    // signin-1, signin-2 and so on.
    int m_connections = 0;
};

void tst_OnlineAccountsSignIn::initTestCase()
{
    m_bus = std::make_unique<PrivateBus>();
    // A skip in initTestCase skips every test function, so a machine that cannot start a bus
    // reports no failures.
    if (!m_bus->IsRunning())
        QSKIP(qPrintable(m_bus->Error()));
    QVERIFY2(m_certificates.Make(), qPrintable(m_certificates.Error()));
    // The setting is static and so outlives this object, which is why cleanupTestCase empties it
    // again.
    TextSocket::SetExtraCaCertificates({m_certificates.Ca()});
}

void tst_OnlineAccountsSignIn::cleanupTestCase() { TextSocket::SetExtraCaCertificates({}); }

void tst_OnlineAccountsSignIn::init()
{
    m_service = std::make_unique<OnlineAccountsService>(m_bus->Address());
    // The service has to be on the bus before the client connects and asks it for accounts.
    QVERIFY(m_service->IsRegistered());
    m_client = std::make_unique<OnlineAccounts>(
        m_bus->Connect(QStringLiteral("signin-%1").arg(++m_connections)));
    m_tokens = std::make_unique<OnlineAccountsTokens>(m_client.get());
    m_server = std::make_unique<ScriptedImapServer>();
    m_window = std::make_unique<FakeMailWindow>();
    // Drops the accounts of the previous row. The session is given a pointer to this member, so
    // accounts that a test sets later are still seen through it.
    m_settings = OnlineAccountSettings();
    m_one = std::make_unique<OneSession>(m_window.get(), &m_settings);
    m_one->SetReplyTimeOut(3000);
    m_one->SetPort(m_server->Port());
    m_one->Options().tokens = m_tokens.get();
}

void tst_OnlineAccountsSignIn::cleanup()
{
    // Users go before what they use: the session has a raw pointer to the token source, which was
    // itself given a raw pointer to the client.
    m_one.reset();
    m_tokens.reset();
    m_client.reset();
    m_service.reset();
    m_server.reset();
}

// The transcript's lines: "C: " what the client sends, "S: " what the server answers, "TLS" the
// server's side of a handshake, "CLOSE" and "NEXT" the end of a connection and the next one.
// @OAUTHBEARERn@ and @XOAUTH2n@ stand for the messages of the n-th token.
void tst_OnlineAccountsSignIn::Play(const QByteArrayList& transcript, const QStringList& tokens)
{
    // The OAUTHBEARER message carries the port, known only once the server runs, so the
    // transcripts hold placeholders instead of finished messages.
    const QByteArray port = QByteArray::number(m_server->Port());
    ScriptedPop3Server::Steps* steps = &m_server->Script();
    for (QByteArray line : transcript) {
        for (qsizetype i = 0; i < tokens.size(); ++i) {
            // Placeholders count from 1: tokens[0] fills @OAUTHBEARER1@ and @XOAUTH21@. The latter
            // is XOAUTH2 followed by 1, not token 21.
            const QByteArray n = QByteArray::number(i + 1);
            const QByteArray token = tokens[i].toLatin1();
            // The literal is split before "auth" because a hex escape takes every hex digit that
            // follows: "\x01auth" would begin with the byte 0x1a and lose its "a". "host" and
            // "port" do not start with a hex digit and need no split.
            line.replace("@OAUTHBEARER" + n + '@',
                         B("n,a=" + Address.toLatin1() + ",\x01host=127.0.0.1\x01port=" + port +
                           "\x01"
                           "auth=Bearer " +
                           token + "\x01\x01"));
            line.replace("@XOAUTH2" + n + '@', B("user=" + Address.toLatin1() +
                                                 "\x01"
                                                 "auth=Bearer " +
                                                 token + "\x01\x01"));
        }
        // The three-character prefix is cut off and the line end added, so a bare "C: " expects an
        // empty line. An "S: " line may hold inner line ends and then sends several lines in one
        // step.
        if (line.startsWith("C: "))
            steps->Expect(line.mid(3) + "\r\n");
        else if (line.startsWith("S: "))
            steps->Send(line.mid(3) + "\r\n");
        else if (line == "TLS")
            steps->StartTls(m_certificates.Get(TestCertificates::Good).certificate,
                            m_certificates.Get(TestCertificates::Good).key);
        else if (line == "CLOSE")
            steps->Close();
        else if (line == "NEXT")
            steps = &m_server->Script();
    }
}

void tst_OnlineAccountsSignIn::signsInWithTheOnlineAccountsToken_data()
{
    QTest::addColumn<bool>("imap");
    QTest::addColumn<bool>("revoked"); // the provider no longer takes the service's token
    QTest::addColumn<QByteArrayList>("transcript");
    // Text the window's log must contain; for a sign-in command this is the command without its
    // message.
    QTest::addColumn<QString>("logged");

    // Tags start at A2 because the sign-in took A1. The empty SEARCH answer means no unseen mail,
    // so LOGOUT follows directly.
    const QByteArrayList imapEnd = {"C: A2 EXAMINE \"INBOX\"",
                                    "S: A2 OK [READ-ONLY] done",
                                    "C: A3 UID SEARCH UNSEEN",
                                    "S: * SEARCH\r\nA3 OK done",
                                    "C: A4 LOGOUT",
                                    "S: * BYE\r\nA4 OK bye"};
    const QByteArrayList pop3End = {"C: STAT", "S: +OK 0 0", "C: QUIT", "S: +OK bye", "CLOSE"};
    // The server offers both mechanisms, and the script accepts only OAUTHBEARER.
    QTest::newRow("IMAP OAUTHBEARER")
        << true << false
        << QByteArrayList{"TLS",
                          "S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=OAUTHBEARER AUTH=XOAUTH2] "
                          "ready",
                          "C: A1 AUTHENTICATE OAUTHBEARER @OAUTHBEARER1@", "S: A1 OK in"} +
               imapEnd
        << QStringLiteral("A1 AUTHENTICATE OAUTHBEARER\r\n");
    QTest::newRow("POP3 XOAUTH2") << false << false
                                  << QByteArrayList{"TLS",
                                                    "S: +OK ready",
                                                    "C: CAPA",
                                                    "S: +OK\r\nSASL XOAUTH2\r\nPIPELINING\r\n.",
                                                    "C: AUTH XOAUTH2 @XOAUTH21@",
                                                    "S: +OK in"} +
                                         pop3End
                                  << QStringLiteral("AUTH XOAUTH2\r\n");
    // The service would give the refused token again while it has time left: it is asked to
    // check it with the provider first, which renews it.
    QTest::newRow("IMAP refusal, then the renewed token on a new connection")
        << true << true
        << QByteArrayList{"TLS",
                          "S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2] ready",
                          "C: A1 AUTHENTICATE XOAUTH2 @XOAUTH21@",
                          "S: + " + B(R"({"status":"400","schemes":"Bearer"})"),
                          "C: ",
                          "S: A1 NO [AUTHENTICATIONFAILED] Invalid credentials",
                          "C: A2 LOGOUT",
                          "CLOSE",
                          "NEXT",
                          "TLS",
                          "S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2] ready",
                          "C: A3 AUTHENTICATE XOAUTH2 @XOAUTH22@",
                          "S: A3 OK in",
                          "C: A4 EXAMINE \"INBOX\"",
                          "S: A4 OK [READ-ONLY] done",
                          "C: A5 UID SEARCH UNSEEN",
                          "S: * SEARCH\r\nA5 OK done",
                          "C: A6 LOGOUT",
                          "S: * BYE\r\nA6 OK bye"}
        << QStringLiteral("A1 NO [AUTHENTICATIONFAILED] Invalid credentials");
}

void tst_OnlineAccountsSignIn::signsInWithTheOnlineAccountsToken()
{
    QFETCH(bool, imap);
    QFETCH(bool, revoked);
    QFETCH(QByteArrayList, transcript);
    QFETCH(QString, logged);
    OnlineAccountsService::Account online = OnlineAccountsService::Google(Address);
    online.imapHost = QStringLiteral("127.0.0.1:%1").arg(m_server->Port());
    const QString path = m_service->Add(online);
    // Both tokens are read before the revocation and the check, so the whole transcript can be
    // written in advance.
    const QStringList tokens = {m_service->CurrentToken(path), m_service->NextToken(path)};
    if (revoked)
        m_service->RevokeToken(path);
    FakeAccount account{QStringLiteral("127.0.0.1"), Address, QString()};
    // TLS starts before the greeting in this mode, hence "TLS" as the first step of each
    // connection.
    account.security = qint16(ConnectionSecurity::Mode::SslTls);
    account.protocol = imap ? SettingsValues::Imap : SettingsValues::Pop3;
    m_settings.accounts = {account};
    Play(transcript, tokens);

    QVERIFY(m_one->CheckMailbox(1, 10000));
    // Waits for the last connection to end, so that the failures are read after the server has
    // finished its steps.
    QVERIFY(m_server->WaitForDisconnect(m_server->ConnectionCount(), 5000));
    QVERIFY2(m_server->Failures().isEmpty(), qPrintable(m_server->Failures().join(u'\n')));
    QVERIFY2(m_one->Outcome().Ok(), qPrintable(m_one->Outcome().text));
    QCOMPARE(m_server->ConnectionCount(), revoked ? 2 : 1);
    // Only the refused token may cause a request to check it with the provider; an accepted one is
    // used as it stands.
    QCOMPARE(m_service->EnsureRequests(), revoked ? 1 : 0);
    QVERIFY2(m_window->log.contains(logged), qPrintable(m_window->log));
    // Neither the used token nor the next one may show up in the log.
    for (const QString& token : tokens)
        QVERIFY2(!m_window->log.contains(token), qPrintable(m_window->log));
    QVERIFY(!m_window->log.contains(QStringLiteral("Bearer")));
}

void tst_OnlineAccountsSignIn::aGoneAccountCallsNoServer()
{
    // The online account was removed from the desktop: only its settings can put that right.
    FakeAccount account{QStringLiteral("127.0.0.1"), Address, QString()};
    account.security = qint16(ConnectionSecurity::Mode::SslTls);
    account.protocol = SettingsValues::Imap;
    m_settings.accounts = {account};
    // True here means only that the check came to an end; whether it succeeded is in Outcome. No
    // account was added to the service, so there is no token to sign in with.
    QVERIFY(m_one->CheckMailbox(1, 10000));
    QCOMPARE(m_server->ConnectionCount(), 0);
    QCOMPARE(m_one->Outcome().kind, Kind::SignInNeeded);
    // The logged text tells the user to add the account in the online accounts settings.
    QVERIFY2(m_window->log.contains(QStringLiteral("「オンラインアカウント」で追加してください")),
             qPrintable(m_window->log));
}

// Runs with a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(tst_OnlineAccountsSignIn)
#include "tst_onlineaccountssignin.moc"
