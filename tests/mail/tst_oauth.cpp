/*
 * Runs the OAuth sign-in and the later handling of tokens against a server in the same process.
 * For each test, init starts a server, writes a settings file with one account for it and builds a
 * refresh token store over that file. SignIn goes through the browser and yields tokens,
 * StoreSignedIn puts the refresh token into the store, and OAuthTokens then trades it for access
 * tokens, which Ask waits for. Counts of the server's token requests show when a cached token or a
 * remembered refusal was used in place of a new request. Smaller tests check the redirect
 * listener, the endpoint rules and the parsing of token answers by themselves.
 */
#include "mail/OAuthProviders.h"
#include "mail/OAuthRedirect.h"
#include "mail/OAuthSignIn.h"
#include "mail/OAuthTokenRequest.h"
#include "mail/OAuthTokens.h"
#include "platform/Keyring.h"
#include "settings/OAuthRefreshStore.h"
#include "settings/PasswordScrambler.h"
#include "settings/SettingsFile.h"
#include "settings/SettingsValues.h"
#include "support/OAuthServer.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

namespace {

using Account = SettingsValues::Account;
using Mode = OAuthServer::TokenMode;

// Takes user, client id and endpoints from the given server as they are now, so an account belongs
// to the server of its own test and must not be carried over to the next. The scope is compared
// later with the one the server was asked for.
Account CustomAccount(const OAuthServer& server)
{
    Account account;
    account.Server = QStringLiteral("127.0.0.1");
    account.User = server.User;
    account.Port = 1110;
    account.Auth = SettingsValues::SignIn::OAuth;
    account.OAuthProvider = OAuthProviders::Custom;
    account.OAuthClientId = server.ClientId;
    account.OAuthAuthorize = server.AuthorizeUrl().toString();
    account.OAuthToken = server.TokenUrl().toString();
    account.OAuthScope = QStringLiteral("mail offline");
    return account;
}

// The answer of one token request, waited for.
AccessTokens::Answer Ask(AccessTokens& tokens, const Account& account)
{
    QObject context;
    std::optional<AccessTokens::Answer> answer;
    tokens.Request(account, &context, [&](const AccessTokens::Answer& a) { answer = a; });
    [&] { QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 10000); }();
    return answer.value_or(AccessTokens::Answer{QString(), QStringLiteral("no answer"), false});
}

// Takes the place of the desktop's account source: it hands out one fixed token and remembers the
// last one reported as refused, so a test can see that OAuthTokens passed both calls on.
class OnlineStandIn : public AccessTokens
{
public:
    void Request(const Account&, QObject* context, Done done) override
    {
        // Answers from the event loop and not from inside Request, as a real source would. The
        // timer is tied to context, so no answer comes once context is gone.
        QTimer::singleShot(0, context, [done] { done({QStringLiteral("online"), {}, false}); });
    }
    void Refused(const Account&, const QString& token) override { refused = token; }
    QString refused;
};

} // namespace

// Lets the mode be a column of the data tables. It has to stand outside any namespace because it
// specialises a Qt template.
Q_DECLARE_METATYPE(OAuthServer::TokenMode)

// Signing in with OAuth 2.0 against a small authorization server on loopback, with the test
// browser named in $BROWSER following the redirect, and the access tokens got from the refresh
// tokens afterwards.
class tst_OAuth : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void signsInThroughTheBrowser();
    void signInFails_data();
    void signInFails();
    void redirectListenerTakesOnlyItsPath();
    void endpointsNeedHttps_data();
    void endpointsNeedHttps();
    void providersAskForTheirScopes();
    void tokenAnswersAreChecked_data();
    void tokenAnswersAreChecked();
    void accessTokensAreRefreshedAndRotated();
    void aRotatedTokenThatCannotBeStoredIsTold();
    void refusedGrantAsksToSignInAgain();
    void hostileRefreshAnswersFailTheAccount_data();
    void hostileRefreshAnswersFailTheAccount();
    void onlineAccountsGoToTheirSource();

private:
    std::optional<OAuthSignIn::Result> SignIn(const Account& account, int limitMs = 20000,
                                              int tokenTimeoutMs = 10000);
    void StoreSignedIn(const Account& account, const QString& refreshToken);
    QString BrowserLog() const;

    QTemporaryDir m_dir;
    // The store works on the file and the keyring and is therefore declared after them: members
    // are destroyed in reverse order, so it goes first.
    std::unique_ptr<OAuthServer> m_server;
    std::unique_ptr<SettingsFile> m_file;
    std::unique_ptr<Keyring> m_keyring;
    std::unique_ptr<OAuthRefreshStore> m_store;
    QNetworkAccessManager m_network;
    // Written by SignIn as a side result: the address the browser was sent to in the latest
    // sign-in that announced exactly one.
    QUrl m_lastAddress;
};

void tst_OAuth::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Set once for the whole run and before any sign-in, because a browser started later inherits
    // this environment.
    qputenv("BROWSER", MIROBU_TEST_BROWSER);
    qputenv("MIROBU_TEST_BROWSER_LOG", QFile::encodeName(m_dir.filePath("browser.log")));
}

// Qt Test calls this before every test function and before every row of a data table, so no row
// sees the tokens, counts or settings of another.
void tst_OAuth::init()
{
    // signInFails sets this for the whole process. Left in place, it would put a forged state into
    // the sign-ins of the tests that follow.
    qunsetenv("MIROBU_TEST_BROWSER_STATE");
    // The log lies in a directory shared by all tests; an old one would satisfy the checks on
    // BrowserLog before the browser has written anything.
    QFile::remove(m_dir.filePath("browser.log"));
    QFile::remove(m_dir.filePath("settings.ini"));
    m_server = std::make_unique<OAuthServer>();
    QVERIFY(m_server->Start());
    m_file = std::make_unique<SettingsFile>();
    m_file->SetFilePath(m_dir.filePath("settings.ini"));
    m_file->SetSection(SettingsValues::Section());
    SettingsValues values;
    // The account must be in the file before the store is used: a refresh token is kept with its
    // account, and aRotatedTokenThatCannotBeStoredIsTold shows that it cannot be stored once the
    // account has left.
    values.Accounts = {CustomAccount(*m_server)};
    WriteSettingsValues(*m_file, values);
    m_keyring = std::make_unique<Keyring>();
    // Set up this way, the store keeps refresh tokens in the settings file, where
    // accessTokensAreRefreshedAndRotated looks for them.
    m_store = std::make_unique<OAuthRefreshStore>(*m_file, *m_keyring, false);
}

// The store goes before the file it refers to. The keyring stays until the next init replaces it,
// when no store uses it any more.
void tst_OAuth::cleanup()
{
    m_store.reset();
    m_file.reset();
    m_server.reset();
}

// A log that does not exist yet reads as empty, so callers can poll this with QTRY_VERIFY until
// the browser has written its line.
QString tst_OAuth::BrowserLog() const
{
    QFile file(m_dir.filePath("browser.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Runs one whole sign-in. An empty result means that Finished did not come at all; a sign-in that
// failed properly comes back as a result with an error.
std::optional<OAuthSignIn::Result> tst_OAuth::SignIn(const Account& account, int limitMs,
                                                     int tokenTimeoutMs)
{
    OAuthSignIn flow(account, &m_network);
    flow.SetTimeLimit(limitMs);
    flow.SetTokenTimeout(tokenTimeoutMs);
    QSignalSpy address(&flow, &OAuthSignIn::AddressReady);
    QSignalSpy finished(&flow, &OAuthSignIn::Finished);
    flow.Start();
    // Waits 10 seconds longer than the flow's own limit, 30 seconds in all with the defaults, so
    // that the flow's time limit is what ends a stuck sign-in. The wait counts signals that arrive
    // while it runs, so Finished has to come from the event loop and not from within Start.
    if (!finished.wait(limitMs + 10000))
        return std::nullopt;
    if (address.size() == 1)
        m_lastAddress = address.first().first().toUrl();
    return finished.first().first().value<OAuthSignIn::Result>();
}

// Stores a refresh token as the program does after a sign-in and waits until it is written. A
// failed check in here leaves just this helper or its callback, and the calling test runs on.
void tst_OAuth::StoreSignedIn(const Account& account, const QString& refreshToken)
{
    QObject context;
    bool written = false;
    m_store->Write(account, refreshToken, &context, [&](const QString& error) {
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Reached only without an error: QVERIFY2 returns from the callback otherwise, and the
        // wait below then fails too.
        written = true;
    });
    QTRY_VERIFY(written);
}

void tst_OAuth::signsInThroughTheBrowser()
{
    const Account account = CustomAccount(*m_server);
    const std::optional<OAuthSignIn::Result> result = SignIn(account);
    QVERIFY(result);
    QVERIFY2(result->Ok(), qPrintable(result->tokens.error));
    // The server checked the PKCE verifier against the challenge and the redirect address
    // against the one authorized; the tokens are the ones it issued.
    QCOMPARE(m_server->Grants(), QStringList{QStringLiteral("authorization_code")});
    QCOMPARE(result->tokens.refreshToken, m_server->LastRefreshToken());
    QCOMPARE(result->tokens.accessToken, m_server->LastAccessToken());
    QCOMPARE(result->tokens.expiresIn, qint64(m_server->AccessLifetime));
    QCOMPARE(m_server->LastAuthorizeScope(), account.OAuthScope);
    const QUrlQuery query(m_lastAddress);
    QCOMPARE(query.queryItemValue(QStringLiteral("code_challenge_method")), QStringLiteral("S256"));
    QCOMPARE(query.queryItemValue(QStringLiteral("login_hint"), QUrl::FullyDecoded), account.User);
    // The address carries just the challenge. The verifier would let anyone who sees the address
    // redeem the code, so it must not appear there.
    QVERIFY(!query.hasQueryItem(QStringLiteral("code_verifier")));
    // The redirect went to 127.0.0.1, and the browser was shown the page in Japanese.
    const QUrl redirect(m_server->LastRedirectUri());
    QCOMPARE(redirect.host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(redirect.path(), OAuthRedirect::Path);
    // The browser is a process of its own and may write its log after the sign-in has finished,
    // hence the polling.
    QTRY_VERIFY(BrowserLog().startsWith(QStringLiteral("200 ")));
    QVERIFY(BrowserLog().contains(QStringLiteral("サインインを受け取りました")));
    // The listener has closed.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, quint16(redirect.port()));
    // Nothing may accept connections on the redirect port any more, so the attempt has to fail.
    QVERIFY(!probe.waitForConnected(3000));
}

void tst_OAuth::signInFails_data()
{
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<QString>("state");    // what the browser puts in place of the state
    QTest::addColumn<QString>("clientId"); // in place of the right one
    QTest::addColumn<QString>("error");
    // A null string means "leave as it is". The "no state" row uses an empty string that is not
    // null, which signInFails tells apart with isNull.
    const QString none;
    QTest::newRow("wrong state") << Mode::Normal << QStringLiteral("forged") << none
                                 << QStringLiteral("state が一致しません");
    QTest::newRow("no state") << Mode::Normal << QStringLiteral("") << none
                              << QStringLiteral("state が一致しません");
    QTest::newRow("token endpoint answers junk")
        << Mode::Junk << none << none << QStringLiteral("JSON ではありません");
    QTest::newRow("token endpoint answers 10 MB")
        << Mode::Huge << none << none << QStringLiteral("大きすぎます");
    QTest::newRow("token endpoint is silent")
        << Mode::Silent << none << none << QStringLiteral("時間内に応答しませんでした");
    // The server puts the verifier into its error text; the message shown has asterisks in its
    // place, while the rest of the text stays readable.
    QTest::newRow("token endpoint quotes the verifier")
        << Mode::Quote << none << none << QStringLiteral("grant *** refused");
    // The provider shows an error page and never comes back: the time limit ends it.
    QTest::newRow("unknown client") << Mode::Normal << none << QStringLiteral("someone-else")
                                    << QStringLiteral("時間内に終わりませんでした");
}

void tst_OAuth::signInFails()
{
    QFETCH(Mode, mode);
    QFETCH(QString, state);
    QFETCH(QString, clientId);
    QFETCH(QString, error);
    // isNull and not isEmpty: the empty state of the "no state" row must reach the browser too.
    if (!state.isNull())
        qputenv("MIROBU_TEST_BROWSER_STATE", state.toUtf8());
    m_server->SetTokenMode(mode);
    Account account = CustomAccount(*m_server);
    if (!clientId.isEmpty())
        account.OAuthClientId = clientId;
    // The token timeout of 1 second is shorter than the limit of 3 seconds for the whole sign-in.
    // So the silent endpoint ends with its own message, and only the row whose redirect never
    // comes runs into the overall limit.
    const std::optional<OAuthSignIn::Result> result = SignIn(account, 3000, 1000);
    QVERIFY(result);
    QVERIFY(!result->Ok());
    QVERIFY2(result->tokens.error.contains(error), qPrintable(result->tokens.error));
    // A failed sign-in hands over no token at all, not even one of the two.
    QVERIFY(result->tokens.accessToken.isEmpty() && result->tokens.refreshToken.isEmpty());
    // With the wrong state, no code was exchanged.
    if (!state.isNull()) {
        QCOMPARE(m_server->TokenRequests(), 0);
        QTRY_VERIFY(BrowserLog().contains(QStringLiteral("state が一致しません")));
    }
}

// Requests that are not the redirect get an error status, do not reach the judge and leave the
// listener open. The first proper one is judged, gets its page and closes the listener, so a stray
// request from the browser cannot use up the sign-in.
void tst_OAuth::redirectListenerTakesOnlyItsPath()
{
    OAuthRedirect redirect;
    QString error;
    QVERIFY(redirect.Listen(&error));
    QStringList taken;
    // The judge sees the query before the page is sent; the empty string it returns stands for no
    // objection and leads to the 200 page.
    redirect.SetJudge([&](const QUrlQuery& query) {
        taken.append(query.queryItemValue(QStringLiteral("code")));
        return QString();
    });
    // The listener runs in this thread: the answer is waited for with the event loop running.
    const auto get = [&](const QByteArray& request) {
        QTcpSocket socket;
        QByteArray answer;
        connect(&socket, &QTcpSocket::connected, &socket, [&] { socket.write(request); });
        connect(&socket, &QTcpSocket::readyRead, &socket, [&] { answer += socket.readAll(); });
        QSignalSpy closed(&socket, &QTcpSocket::disconnected);
        socket.connectToHost(QHostAddress::LocalHost, quint16(redirect.RedirectUri().port()));
        // The listener closes the connection after its answer, so the wait for the disconnect is
        // also the wait for the complete answer. After 5 seconds, whatever has come is returned
        // and the checks below fail on it.
        closed.wait(5000);
        return answer;
    };
    QVERIFY(get("GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n").startsWith("HTTP/1.1 404"));
    QVERIFY(get("POST /?code=a HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 405"));
    // A request line of over 20000 bytes has to be refused by its length and not gathered without
    // end.
    QVERIFY(get("GET /?code=" + QByteArray(20000, 'x') + " HTTP/1.1\r\n\r\n")
                .startsWith("HTTP/1.1 431"));
    QVERIFY(taken.isEmpty());
    QVERIFY(redirect.IsListening());
    const QByteArray page = get("GET /?code=abc&state=s HTTP/1.1\r\n\r\n");
    QVERIFY(page.startsWith("HTTP/1.1 200"));
    QVERIFY(page.contains("charset=utf-8"));
    QCOMPARE(taken, QStringList{QStringLiteral("abc")});
    QVERIFY(!redirect.IsListening());
}

// The rule behind the rows: https without a user name in the address, or http where the host is
// loopback itself. The host must match as a whole, since localhost.example.jp and
// 127.0.0.1.example.jp merely begin like a loopback host and can lead anywhere.
void tst_OAuth::endpointsNeedHttps_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<bool>("acceptable");
    QTest::newRow("https") << QStringLiteral("https://login.example.jp/token") << true;
    QTest::newRow("http") << QStringLiteral("http://login.example.jp/token") << false;
    QTest::newRow("http loopback") << QStringLiteral("http://127.0.0.1:8080/token") << true;
    QTest::newRow("http loopback v6") << QStringLiteral("http://[::1]:8080/token") << true;
    QTest::newRow("http localhost") << QStringLiteral("http://localhost/token") << true;
    QTest::newRow("http localhost lookalike")
        << QStringLiteral("http://localhost.example.jp/token") << false;
    QTest::newRow("http 127 in a name") << QStringLiteral("http://127.0.0.1.example.jp/") << false;
    QTest::newRow("user info") << QStringLiteral("https://a:b@login.example.jp/token") << false;
    QTest::newRow("file") << QStringLiteral("file:///etc/passwd") << false;
    QTest::newRow("empty") << QString() << false;
}

void tst_OAuth::endpointsNeedHttps()
{
    QFETCH(QString, endpoint);
    QFETCH(bool, acceptable);
    QCOMPARE(OAuthProviders::Acceptable(QUrl(endpoint)), acceptable);
    // The same endpoint once more by way of an account: one bad address is enough for For to give
    // no endpoints, and the error then mentions https.
    Account account = CustomAccount(*m_server);
    account.OAuthToken = endpoint;
    QString error;
    QCOMPARE(OAuthProviders::For(account, &error).has_value(), acceptable);
    QCOMPARE(error.contains(QStringLiteral("https")), !acceptable);
}

void tst_OAuth::providersAskForTheirScopes()
{
    Account account;
    account.OAuthProvider = OAuthProviders::Microsoft;
    QString error;
    // No client id and none built in: the account cannot sign in, and says why.
    if (OAuthProviders::DefaultClientId(OAuthProviders::Microsoft).isEmpty()) {
        QVERIFY(!OAuthProviders::For(account, &error));
        QVERIFY(error.contains(QStringLiteral("クライアント ID")));
    }
    account.OAuthClientId = QStringLiteral("registered");
    std::optional<OAuthProviders::Endpoints> endpoints = OAuthProviders::For(account, &error);
    QVERIFY(endpoints);
    // No protocol has been set, so this is the scope for POP, the default. offline_access is what
    // makes the provider issue a refresh token.
    QCOMPARE(endpoints->scope,
             QStringLiteral("https://outlook.office.com/POP.AccessAsUser.All offline_access"));
    QCOMPARE(endpoints->authorize.host(), QStringLiteral("login.microsoftonline.com"));
    QVERIFY(endpoints->token.path().startsWith(QStringLiteral("/common/")));
    // The scope follows the account's protocol: the same provider asks for IMAP access in place of
    // POP.
    account.Protocol = SettingsValues::Imap;
    QCOMPARE(OAuthProviders::For(account, &error)->scope,
             QStringLiteral("https://outlook.office.com/IMAP.AccessAsUser.All offline_access"));
    account.OAuthProvider = OAuthProviders::Google;
    endpoints = OAuthProviders::For(account, &error);
    QCOMPARE(endpoints->scope, QStringLiteral("https://mail.google.com/"));
    QCOMPARE(endpoints->token.scheme(), QStringLiteral("https"));
    account.OAuthProvider = QStringLiteral("elsewhere");
    // A client id is still set here, so it is the unknown provider name alone that gets the
    // account refused.
    QVERIFY(!OAuthProviders::For(account, &error));
}

void tst_OAuth::tokenAnswersAreChecked_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error"); // empty: taken
    QTest::addColumn<bool>("signInAgain");
    // Two liberties of real servers are allowed: the token type in lower case, and the lifetime as
    // a string, "3599", which has to come out as the number 3599.
    QTest::newRow("good") << 200
                          << QByteArray(R"({"access_token":"at","token_type":"bearer",)"
                                        R"("expires_in":"3599","refresh_token":"rt"})")
                          << QString() << false;
    QTest::newRow("junk") << 200 << QByteArray("<html>") << QStringLiteral("JSON") << false;
    QTest::newRow("array") << 200 << QByteArray("[1]") << QStringLiteral("JSON") << false;
    // The description comes from outside, so its line ends may not break the message: CR and LF
    // each become a space, hence the two spaces before X. Of these rows only invalid_grant asks
    // for a new sign-in.
    QTest::newRow("invalid grant")
        << 400 << QByteArray(R"({"error":"invalid_grant","error_description":"revoked\r\nX"})")
        << QStringLiteral("invalid_grant (revoked  X)") << true;
    // The client's registration is at fault and not the user's grant, so signing in again would
    // not help and is not asked for.
    QTest::newRow("invalid client") << 401 << QByteArray(R"({"error":"invalid_client"})")
                                    << QStringLiteral("invalid_client") << false;
    QTest::newRow("not bearer") << 200 << QByteArray(R"({"access_token":"at","token_type":"mac"})")
                                << QStringLiteral("ベアラー") << false;
    // An access token ends up in a line sent to the mail server. A line end inside it would split
    // that line, so the whole answer is refused.
    QTest::newRow("token with a line end")
        << 200 << QByteArray(R"({"access_token":"a\r\nb","token_type":"Bearer"})")
        << QStringLiteral("不正") << false;
    // On an error status, a body that is not JSON is reported by its status. Under status 200 the
    // same kind of body is reported as not being JSON.
    QTest::newRow("server error page")
        << 502 << QByteArray("Bad gateway") << QStringLiteral("HTTP 502") << false;
}

void tst_OAuth::tokenAnswersAreChecked()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    QFETCH(bool, signInAgain);
    const OAuthTokenRequest::Result result = OAuthTokenRequest::Parse(status, body);
    QCOMPARE(result.signInAgain, signInAgain);
    if (error.isEmpty()) {
        QVERIFY2(result.Ok(), qPrintable(result.error));
        QCOMPARE(result.accessToken, QStringLiteral("at"));
        QCOMPARE(result.refreshToken, QStringLiteral("rt"));
        QCOMPARE(result.expiresIn, qint64(3599));
    } else {
        QVERIFY2(result.error.contains(error), qPrintable(result.error));
        QVERIFY(result.accessToken.isEmpty() || !result.Ok());
    }
}

// Follows one account through its tokens by counting requests at the server: the sign-in is 1, the
// first refresh 2, the refresh near expiry 3, the one after a refusal 4, and the one shared by two
// sessions 5.
void tst_OAuth::accessTokensAreRefreshedAndRotated()
{
    const Account account = CustomAccount(*m_server);
    const std::optional<OAuthSignIn::Result> signedIn = SignIn(account);
    QVERIFY(signedIn && signedIn->Ok());
    StoreSignedIn(account, signedIn->tokens.refreshToken);
    // Scrambled in the file, never as it is.
    const QString stored = m_file->GetValue(QStringLiteral("OAuthRefresh1"), QString());
    QVERIFY(!stored.isEmpty());
    QVERIFY(!stored.contains(signedIn->tokens.refreshToken));
    // Scrambling can be undone, so the store gets the refresh token back; a search of the file for
    // the plain token finds nothing.
    QCOMPARE(PasswordScrambler::UnscramblePassword(stored), signedIn->tokens.refreshToken);
    QFile raw(m_file->FilePath());
    QVERIFY(raw.open(QIODevice::ReadOnly));
    QVERIFY(!raw.readAll().contains(signedIn->tokens.refreshToken.toUtf8()));

    QDateTime now = QDateTime::currentDateTimeUtc();
    OAuthTokens tokens(m_store.get());
    // The clock reads the local variable each time, so the test moves time by changing now,
    // without waiting.
    tokens.SetClock([&now] { return now; });
    // The first request refreshes, the endpoint rotates the refresh token, and the new one is
    // stored at once.
    const AccessTokens::Answer first = Ask(tokens, account);
    QVERIFY2(first.error.isEmpty(), qPrintable(first.error));
    QCOMPARE(first.token, m_server->LastAccessToken());
    QVERIFY(m_server->IsActive(first.token));
    const QString rotated = m_server->LastRefreshToken();
    QVERIFY(rotated != signedIn->tokens.refreshToken);
    QTRY_COMPARE(PasswordScrambler::UnscramblePassword(
                     m_file->GetValue(QStringLiteral("OAuthRefresh1"), QString())),
                 rotated);
    // Within its time the token is used again.
    now = now.addSecs(m_server->AccessLifetime - OAuthTokens::ExpiryMarginSeconds - 60);
    QCOMPARE(Ask(tokens, account).token, first.token);
    QCOMPARE(m_server->TokenRequests(), 2);
    // Shortly before its end it is refreshed, with the rotated refresh token.
    now = now.addSecs(90);
    const AccessTokens::Answer second = Ask(tokens, account);
    QVERIFY2(second.error.isEmpty(), qPrintable(second.error));
    QVERIFY(second.token != first.token);
    QCOMPARE(m_server->TokenRequests(), 3);
    // A token the server refused is not handed out again.
    tokens.Refused(account, second.token);
    const AccessTokens::Answer third = Ask(tokens, account);
    QVERIFY(third.token != second.token && !third.token.isEmpty());
    QCOMPARE(m_server->Grants().count(QStringLiteral("refresh_token")), 3);
    // Two sessions asking at once share one refresh.
    m_server->ExpireAccessTokens();
    tokens.Refused(account, third.token);
    QObject context;
    QStringList answers;
    // Both requests are made before the event loop runs, so the second finds the first still under
    // way. The refresh token changes with each use, so two refreshes side by side would work
    // against each other.
    for (int i = 0; i < 2; ++i)
        tokens.Request(account, &context,
                       [&](const AccessTokens::Answer& answer) { answers.append(answer.token); });
    QTRY_COMPARE(answers.size(), 2);
    QCOMPARE(answers.first(), answers.last());
    QCOMPARE(m_server->TokenRequests(), 5);
}

// A refresh that succeeds but whose new refresh token cannot be stored still yields a usable
// access token. So the trouble goes into the note and not into the error, and mail can be fetched
// this time.
void tst_OAuth::aRotatedTokenThatCannotBeStoredIsTold()
{
    const Account account = CustomAccount(*m_server);
    const std::optional<OAuthSignIn::Result> signedIn = SignIn(account);
    QVERIFY(signedIn && signedIn->Ok());
    StoreSignedIn(account, signedIn->tokens.refreshToken);
    OAuthTokens tokens(m_store.get());
    QObject context;
    std::optional<AccessTokens::Answer> answer;
    // Requested directly and not through Ask, because the settings have to change while the answer
    // is still on its way.
    tokens.Request(account, &context, [&](const AccessTokens::Answer& a) { answer = a; });
    // The refresh token has been read; the account leaves the file before the rotated one
    // comes, which then has nowhere to go.
    m_file->SetValue(QStringLiteral("Server1"), QStringLiteral("elsewhere.example.jp"));
    QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 10000);
    QVERIFY2(!answer->token.isEmpty(), qPrintable(answer->error));
    QVERIFY(answer->error.isEmpty());
    QVERIFY2(answer->note.contains(QStringLiteral("リフレッシュトークンを保存できませんでした")),
             qPrintable(answer->note));
    // The note may be shown or logged, so none of the three secrets may stand in it: the old
    // refresh token, the rotated one and the access token.
    for (const QString& secret :
         {signedIn->tokens.refreshToken, m_server->LastRefreshToken(), answer->token})
        QVERIFY(!answer->note.contains(secret));
}

void tst_OAuth::refusedGrantAsksToSignInAgain()
{
    const Account account = CustomAccount(*m_server);
    OAuthTokens tokens(m_store.get());
    // Never signed in.
    AccessTokens::Answer answer = Ask(tokens, account);
    QVERIFY(answer.token.isEmpty());
    QVERIFY(answer.signInAgain);
    // Without a stored refresh token there is nothing to send, so the server is not asked at all.
    QCOMPARE(m_server->TokenRequests(), 0);

    const std::optional<OAuthSignIn::Result> signedIn = SignIn(account);
    QVERIFY(signedIn && signedIn->Ok());
    StoreSignedIn(account, signedIn->tokens.refreshToken);
    // The program's access is revoked at the provider (RFC 7009).
    QNetworkRequest revoke(m_server->RevokeUrl());
    revoke.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    // Posted as a form, so the token is percent-encoded. The spy set up next is in time, since
    // finished comes from the event loop.
    QNetworkReply* revoked =
        m_network.post(revoke, "token=" + QUrl::toPercentEncoding(signedIn->tokens.refreshToken));
    QSignalSpy revokedSpy(revoked, &QNetworkReply::finished);
    QVERIFY(revokedSpy.wait(5000));
    QCOMPARE(revoked->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    revoked->deleteLater();
    // Revoking the refresh token at this server ends the access tokens granted with it as well.
    QVERIFY(!m_server->IsActive(signedIn->tokens.accessToken));
    answer = Ask(tokens, account);
    QVERIFY(answer.token.isEmpty());
    QVERIFY(answer.signInAgain);
    QVERIFY2(answer.error.contains(QStringLiteral("サインインし直してください")),
             qPrintable(answer.error));
    QVERIFY(answer.error.contains(QStringLiteral("invalid_grant")));
    QVERIFY(!answer.error.contains(signedIn->tokens.refreshToken));
    // The refused grant is not offered again until the account signs in anew.
    QCOMPARE(m_server->TokenRequests(), 2);
    QVERIFY(Ask(tokens, account).signInAgain);
    QCOMPARE(m_server->TokenRequests(), 2);
    const std::optional<OAuthSignIn::Result> again = SignIn(account);
    QVERIFY(again && again->Ok());
    StoreSignedIn(account, again->tokens.refreshToken);
    // The same OAuthTokens object goes on to work: storing a new refresh token is enough to lift
    // the remembered refusal.
    answer = Ask(tokens, account);
    QVERIFY2(!answer.token.isEmpty(), qPrintable(answer.error));
}

void tst_OAuth::hostileRefreshAnswersFailTheAccount_data()
{
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<QString>("error");
    QTest::newRow("junk") << Mode::Junk << QStringLiteral("JSON ではありません");
    QTest::newRow("10 MB") << Mode::Huge << QStringLiteral("大きすぎます");
    QTest::newRow("silent") << Mode::Silent << QStringLiteral("時間内に応答しませんでした");
    QTest::newRow("quoting the token") << Mode::Quote << QStringLiteral("grant *** refused");
}

// Each row makes the token endpoint answer badly to a refresh. The account has to end with an
// error and no token, and the refresh token may not show up in the message.
void tst_OAuth::hostileRefreshAnswersFailTheAccount()
{
    QFETCH(Mode, mode);
    QFETCH(QString, error);
    const Account account = CustomAccount(*m_server);
    // A made-up token will do, since the answers in these modes are bad whatever is sent. That the
    // server does not know it matters in the last line.
    StoreSignedIn(account, QStringLiteral("some-refresh-token"));
    m_server->SetTokenMode(mode);
    OAuthTokens tokens(m_store.get());
    // One second, well below the 10 that Ask waits, so the silent row ends with the timeout's own
    // message and not with "no answer".
    tokens.SetTimeout(1000);
    const AccessTokens::Answer answer = Ask(tokens, account);
    QVERIFY(answer.token.isEmpty());
    QVERIFY2(answer.error.contains(error), qPrintable(answer.error));
    QVERIFY(!answer.error.contains(QStringLiteral("some-refresh-token")));
    // This answer arrives as a refused grant, so unlike the others it does ask for a new sign-in.
    if (mode == Mode::Quote) {
        QVERIFY(answer.signInAgain);
        return;
    }
    // A failure of the endpoint is no refused grant: the next check tries again.
    QVERIFY(!answer.signInAgain);
    m_server->SetTokenMode(Mode::Normal);
    // A request for a new sign-in here proves that the endpoint was asked again: the failure
    // before did not set it, so it can only come from the server turning down the unknown token.
    QVERIFY(Ask(tokens, account).signInAgain); // the server never issued that token
}

// Accounts of this kind get their tokens from another source, so requests and refusals are passed
// on to it and the token endpoint is left alone, as the count of 0 at the end shows. Until a
// source is set, a request ends with an error and does not hang.
void tst_OAuth::onlineAccountsGoToTheirSource()
{
    Account account = CustomAccount(*m_server);
    account.Auth = SettingsValues::SignIn::OnlineAccounts;
    OAuthTokens tokens(m_store.get());
    AccessTokens::Answer answer = Ask(tokens, account);
    QVERIFY(answer.token.isEmpty());
    QVERIFY(!answer.error.isEmpty());
    OnlineStandIn online;
    tokens.SetOnlineAccounts(&online);
    QCOMPARE(Ask(tokens, account).token, QStringLiteral("online"));
    tokens.Refused(account, QStringLiteral("online"));
    QCOMPARE(online.refused, QStringLiteral("online"));
    QCOMPARE(m_server->TokenRequests(), 0);
}

QTEST_GUILESS_MAIN(tst_OAuth)
#include "tst_oauth.moc"
