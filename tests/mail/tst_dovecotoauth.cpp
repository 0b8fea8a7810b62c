/*
 * Takes an account from the browser sign-in to a mailbox check that logs in with a token. Account
 * describes a mailbox on one of two Dovecots, SignIn gets its tokens and puts the refresh token in
 * m_store, and the test then hands an OAuthTokens over that store to a OneSession. The
 * authorization server and both Dovecots start once and stay up, while the settings file and the
 * store are made anew for each test. The order of the setup matters: the Dovecots need the
 * introspection URL, and the accounts need the Dovecots' ports.
 */
#include "mail/OAuthProviders.h"
#include "mail/OAuthSignIn.h"
#include "mail/OAuthTokens.h"
#include "platform/Keyring.h"
#include "settings/OAuthRefreshStore.h"
#include "settings/SettingsFile.h"
#include "settings/ValuesAccess.h"
#include "support/DovecotFixture.h"
#include "support/MailFakes.h"
#include "support/MessageFactory.h"
#include "support/OAuthServer.h"
#include "support/OneSession.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

using Kind = SessionOutcome::Kind;

// What each private server offers besides the passwords' mechanisms.
const QByteArray Offers[] = {"oauthbearer xoauth2 plain login", "xoauth2 plain login"};
// Must equal the number of entries in Offers, which initTestCase indexes with the same i as
// m_dovecots.
constexpr int ServerCount = 2;

} // namespace

// Signing in with OAuth 2.0 to a real Dovecot, whose oauth2 passdb asks the test support's
// authorization server about each token (RFC 7662 introspection): OAUTHBEARER where offered,
// else XOAUTH2, for POP3 and IMAP, with the account signed in through the browser stand-in.
class tst_DovecotOAuth : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void signsInWithAToken_data();
    void signsInWithAToken();
    void revokedGrantAsksToSignInAgain();

private:
    // server is the index into m_dovecots and Offers: 0 offers both token mechanisms, 1 XOAUTH2
    // but not OAUTHBEARER. The Dovecots must exist already, as the port is read from them.
    SettingsValues::Account Account(int server, bool imap) const;
    // Signs the account in through the browser stand-in and stores its refresh token; the
    // tokens, or none with the error.
    OAuthTokenRequest::Result SignIn(const SettingsValues::Account& account);
    // from is an offset into the server's log, taken before the check, which keeps earlier logins
    // out of the result.
    QStringList MechanismsSince(const DovecotFixture& dovecot, qsizetype from) const;

    QTemporaryDir m_dir;
    OAuthServer m_server;
    std::unique_ptr<DovecotFixture> m_dovecots[ServerCount];
    std::unique_ptr<SettingsFile> m_file;
    Keyring m_keyring;
    // Declared after the file and the keyring it is made from, so it is destroyed before them.
    std::unique_ptr<OAuthRefreshStore> m_store;
    QNetworkAccessManager m_network;
};

void tst_DovecotOAuth::initTestCase()
{
    // A skip in initTestCase skips the whole test class.
    if (DovecotFixture::Binary().isEmpty())
        QSKIP("Dovecot is not installed");
    qputenv("BROWSER", MIROBU_TEST_BROWSER);
    // The same name as the mailbox user added below and the user in Account.
    m_server.User = QStringLiteral("alice");
    QVERIFY(m_server.Start());
    const QByteArray message =
        MessageFactory::Compose(" a@example.jp", " hello", " Sun, 20 Dec 2026 09:00:00 +0900");
    for (int i = 0; i < ServerCount; ++i) {
        m_dovecots[i] = std::make_unique<DovecotFixture>();
        DovecotFixture& dovecot = *m_dovecots[i];
        dovecot.EnableImap();
        dovecot.SetMechanisms(Offers[i]);
        dovecot.EnableOAuth2(m_server.IntrospectUrl());
        dovecot.AddUser("alice", "alice-pw", {message});
        QVERIFY2(dovecot.Start(), qPrintable(dovecot.Error()));
    }
}

// Runs before every test function and every data row, so no refresh token stored in the file by
// one row is there for the next.
void tst_DovecotOAuth::init()
{
    QFile::remove(m_dir.filePath(QStringLiteral("m.ini")));
    m_file = std::make_unique<SettingsFile>();
    m_file->SetFilePath(m_dir.filePath(QStringLiteral("m.ini")));
    m_file->SetSection(SettingsValues::Section());
    SettingsValues values;
    // Writes four accounts, POP3 and IMAP on server 0, then the same on server 1. Whichever one a
    // test signs in is thus in the file before its token is stored.
    for (int i = 0; i < ServerCount; ++i)
        for (const bool imap : {false, true})
            values.Accounts.append(Account(i, imap));
    WriteSettingsValues(*m_file, values);
    m_store = std::make_unique<OAuthRefreshStore>(*m_file, m_keyring, false);
}

SettingsValues::Account tst_DovecotOAuth::Account(int server, bool imap) const
{
    SettingsValues::Account account;
    account.Server = QStringLiteral("127.0.0.1");
    account.User = QStringLiteral("alice");
    account.Protocol = imap ? SettingsValues::Imap : SettingsValues::Pop3;
    account.Port = imap ? m_dovecots[server]->ImapPort() : m_dovecots[server]->Port();
    account.Auth = SettingsValues::SignIn::OAuth;
    // With the custom provider the account itself carries the authorize and token URLs, here those
    // of the test server.
    account.OAuthProvider = OAuthProviders::Custom;
    account.OAuthClientId = m_server.ClientId;
    account.OAuthAuthorize = m_server.AuthorizeUrl().toString();
    account.OAuthToken = m_server.TokenUrl().toString();
    account.OAuthScope = QStringLiteral("mail");
    return account;
}

OAuthTokenRequest::Result tst_DovecotOAuth::SignIn(const SettingsValues::Account& account)
{
    OAuthSignIn flow(account, &m_network);
    // Watches before Start, so the end of the sign-in cannot be missed.
    QSignalSpy signedIn(&flow, &OAuthSignIn::Finished);
    flow.Start();
    if (!signedIn.wait(20000))
        return {{}, {}, -1, QStringLiteral("no end of the sign-in"), false};
    const auto result = signedIn.first().first().value<OAuthSignIn::Result>();
    // The tokens are returned even on failure, since they carry the error text the callers print.
    if (!result.Ok())
        return result.tokens;
    // Three states in one string: this text until the callback has run, empty once the token is
    // stored, else the error. On a timeout the text itself is returned as the error.
    QString stored = QStringLiteral("not stored");
    m_store->Write(account, result.tokens.refreshToken, &flow,
                   [&](const QString& error) { stored = error; });
    if (!QTest::qWaitFor([&] { return stored != u"not stored"; }, 5000) || !stored.isEmpty())
        return {{}, {}, -1, stored, false};
    return result.tokens;
}

// Gives the mechanisms in log order with repeats kept. A line with "client in: AUTH", a tab, 1, a
// tab, XOAUTH2 and a tab adds "XOAUTH2".
QStringList tst_DovecotOAuth::MechanismsSince(const DovecotFixture& dovecot, qsizetype from) const
{
    static const QRegularExpression authLine(
        QStringLiteral("client in: AUTH\t\\d+\t([A-Z0-9-]+)\t"));
    QStringList seen;
    const QString log = dovecot.Log().mid(from);
    for (auto m = authLine.globalMatch(log); m.hasNext();)
        seen << m.next().captured(1);
    return seen;
}

void tst_DovecotOAuth::signsInWithAToken_data()
{
    QTest::addColumn<int>("server");
    QTest::addColumn<bool>("imap");
    QTest::addColumn<QString>("mechanism");
    // Server 0 offers both token mechanisms, so its rows also check that OAUTHBEARER is preferred;
    // the rows of server 1 check the fallback.
    QTest::newRow("POP3 OAUTHBEARER") << 0 << false << QStringLiteral("OAUTHBEARER");
    QTest::newRow("POP3 XOAUTH2") << 1 << false << QStringLiteral("XOAUTH2");
    QTest::newRow("IMAP OAUTHBEARER") << 0 << true << QStringLiteral("OAUTHBEARER");
    QTest::newRow("IMAP XOAUTH2") << 1 << true << QStringLiteral("XOAUTH2");
}

void tst_DovecotOAuth::signsInWithAToken()
{
    QFETCH(int, server);
    QFETCH(bool, imap);
    QFETCH(QString, mechanism);
    const SettingsValues::Account account = Account(server, imap);
    const OAuthTokenRequest::Result result = SignIn(account);
    QVERIFY2(!result.refreshToken.isEmpty(), qPrintable(result.error));

    // Is not told of the sign-in's access token and has just the store to go by, so the check must
    // refresh first. The grant compared below proves that it did.
    OAuthTokens tokens(m_store.get());
    SettingsValues values;
    values.Accounts = {account};
    ValuesAccess settings(values);
    FakeMailWindow window;
    OneSession check(&window, &settings);
    check.SetReplyTimeOut(10000);
    check.Options().tokens = &tokens;
    DovecotFixture& dovecot = *m_dovecots[server];
    // Two data rows use the same server, so the log already holds logins from before this check.
    const qsizetype logBefore = dovecot.Log().size();
    const int introspections = m_server.Introspections();
    // Accounts are numbered from 1 here, and this one is the only one in values.
    QVERIFY(check.CheckMailbox(1));
    QVERIFY2(check.Outcome().Ok(), qPrintable(check.Outcome().text + u'\n' + window.log));
    QCOMPARE(window.rows.size(), 1);
    // Dovecot asked the authorization server about the token the check got by refreshing.
    QVERIFY(m_server.Introspections() > introspections);
    QCOMPARE(m_server.Grants().last(), QStringLiteral("refresh_token"));
    // Waits for the log to catch up. The list must have exactly one entry, so a first try with
    // another mechanism would fail the test.
    QTRY_COMPARE(MechanismsSince(dovecot, logBefore), QStringList{mechanism});
    // Covers the tokens from the sign-in and the latest ones the server gave out, as the refresh
    // can replace them.
    for (const QString& secret : {result.refreshToken, result.accessToken,
                                  m_server.LastAccessToken(), m_server.LastRefreshToken()}) {
        QVERIFY(!window.log.contains(secret));
    }
}

void tst_DovecotOAuth::revokedGrantAsksToSignInAgain()
{
    const SettingsValues::Account account = Account(0, false);
    const OAuthTokenRequest::Result result = SignIn(account);
    QVERIFY2(!result.refreshToken.isEmpty(), qPrintable(result.error));

    OAuthTokens tokens(m_store.get());
    // The access token of the sign-in is at hand; the grant is revoked meanwhile, so the server
    // refuses that token, and the refresh that follows is refused too.
    tokens.SignedIn(account, result.accessToken, result.expiresIn);
    // Comes after SignIn has stored the refresh token, so the check still finds one to try and
    // learns of the revocation from the server.
    m_server.Revoke(result.refreshToken);
    SettingsValues values;
    values.Accounts = {account};
    ValuesAccess settings(values);
    FakeMailWindow window;
    OneSession check(&window, &settings);
    check.SetReplyTimeOut(10000);
    check.Options().tokens = &tokens;
    // Still true when the login is refused: the return value does not tell success, the outcome
    // does.
    QVERIFY(check.CheckMailbox(1));
    QCOMPARE(check.Outcome().kind, Kind::SignInNeeded);
    QVERIFY2(window.log.contains(QStringLiteral("サインインし直してください")),
             qPrintable(window.log));
    // The token endpoint's error code for a refresh token that is no longer valid; in the log it
    // shows that the refresh was tried after the mail server's refusal.
    QVERIFY2(window.log.contains(QStringLiteral("invalid_grant")), qPrintable(window.log));
    QVERIFY(!window.log.contains(result.accessToken));
    QVERIFY(!window.log.contains(result.refreshToken));
}

QTEST_GUILESS_MAIN(tst_DovecotOAuth)
#include "tst_dovecotoauth.moc"
