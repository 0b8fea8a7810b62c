/*
 * Drives the token keeper end to end: a test adds an account to the service, asks for a token
 * through Request and compares the answer with the token and the request counts the service holds.
 * The bus is started once for the run; service, client and token object are built anew before a
 * test and dropped in reverse order after it, because the token object works through a plain
 * pointer to the client. Time is a number the tests move by hand, so a token expires without
 * waiting. Answers arrive through the event loop, which Request runs until one is there.
 */
#include "mail/OnlineAccountsTokens.h"
#include "platform/OnlineAccounts.h"
#include "support/OnlineAccountsService.h"
#include "support/PrivateBus.h"

#include <QtTest>

#include <memory>
#include <optional>

namespace {

// Both sides use this name, the account added to the service and the account in the settings, so
// that they match unless a test changes one of them.
const QString Address = QStringLiteral("alice@gmail.com");

// The settings side of the pair. Tests take a copy and change one field, such as the server or the
// user, to see whether the service's account is still found for it.
SettingsValues::Account AccountOf(const QString& user = Address)
{
    SettingsValues::Account account;
    account.Server = QStringLiteral("imap.gmail.com");
    account.Port = 993;
    account.Security = 1;
    account.Protocol = SettingsValues::Imap;
    account.User = user;
    account.Auth = SettingsValues::SignIn::OnlineAccounts;
    return account;
}

} // namespace

// Access tokens for the accounts that sign in through the desktop's online accounts, from a
// stand-in of the service on a private bus.
class tst_OnlineAccountsTokens : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void fetchesAndKeepsTheToken();
    void goesToTheProvidersServers_data();
    void goesToTheProvidersServers();
    void asksAgainShortlyBeforeItExpires();
    void aRefusedTokenIsRenewed();
    void theSameRefusedTokenIsNotHandedOutAgain();
    void tellsWhereToPutItRight_data();
    void tellsWhereToPutItRight();
    void failsQuietlyWithoutTheService_data();
    void failsQuietlyWithoutTheService();
    void answersLaterAndNotForAGoneContext();

private:
    AccessTokens::Answer Request(const SettingsValues::Account& account);

    // Declared in the order of dependence: members are destroyed from the last to the first, so
    // the token object would go before the client it points to even if cleanup() had not run.
    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<OnlineAccountsService> m_service;
    std::unique_ptr<OnlineAccounts> m_client;
    std::unique_ptr<OnlineAccountsTokens> m_tokens;
    // In milliseconds, hence the factor 1000 wherever seconds are added. It is not set back
    // between tests, which does no harm: a test counts from wherever it stands, with a token
    // object that has kept nothing yet.
    qint64 m_now = 1'700'000'000'000;
    int m_connections = 0;
};

void tst_OnlineAccountsTokens::initTestCase()
{
    // Without a bus no test here can run. A skip in initTestCase() makes Qt Test pass over the
    // whole class instead of reporting a failure for each function.
    m_bus = std::make_unique<PrivateBus>();
    if (!m_bus->IsRunning())
        QSKIP(qPrintable(m_bus->Error()));
}

void tst_OnlineAccountsTokens::init()
{
    // The service is on the bus before the client exists, so a test starts with it present; the
    // one that wants it gone drops it itself.
    m_service = std::make_unique<OnlineAccountsService>(m_bus->Address());
    QVERIFY(m_service->IsRegistered());
    m_client = std::make_unique<OnlineAccounts>(
        m_bus->Connect(QStringLiteral("tokens-%1").arg(++m_connections)));
    // Short limits, so that the row with a silent service is answered well inside the ten seconds
    // that Request waits.
    m_client->SetListTimeout(500);
    m_client->SetTokenTimeout(500);
    m_tokens = std::make_unique<OnlineAccountsTokens>(m_client.get());
    // The lambda reads m_now at each call, so a test that moves the time later need not set the
    // clock again.
    m_tokens->SetClock([this] { return m_now; });
}

void tst_OnlineAccountsTokens::cleanup()
{
    // The token object first, while the client it points to still lives. A test may have dropped
    // the service already; resetting an empty pointer does nothing.
    m_tokens.reset();
    m_client.reset();
    m_service.reset();
}

AccessTokens::Answer tst_OnlineAccountsTokens::Request(const SettingsValues::Account& account)
{
    QObject context;
    // The callback writes to this local by reference, so it must not run once the function has
    // returned. The context is a local too and ends the request with it, the rule that
    // answersLaterAndNotForAGoneContext checks.
    std::optional<AccessTokens::Answer> answer;
    m_tokens->Request(account, &context, [&](const AccessTokens::Answer& a) { answer = a; });
    // On failure the QTRY macro executes a plain return, which does not compile in a function that
    // returns a value; the lambda gives it a void one. After a timeout the failure is recorded and
    // an empty answer goes back to the caller.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 10000); }();
    return answer.value_or(AccessTokens::Answer{});
}

void tst_OnlineAccountsTokens::fetchesAndKeepsTheToken()
{
    const QString path = m_service->Add(OnlineAccountsService::Google(Address));
    const AccessTokens::Answer first = Request(AccountOf());
    QVERIFY2(first.error.isEmpty(), qPrintable(first.error));
    QCOMPARE(first.token, m_service->CurrentToken(path));
    QVERIFY(!first.signInAgain);
    QCOMPARE(m_service->TokenRequests(), 1);

    // Kept for the next session of the account, whatever case its user name is typed in.
    QCOMPARE(Request(AccountOf()).token, first.token);
    QCOMPARE(Request(AccountOf(QStringLiteral("Alice@Gmail.com"))).token, first.token);
    QCOMPARE(m_service->TokenRequests(), 1);
    // This count rises when a refused token is renewed, as aRefusedTokenIsRenewed shows. A plain
    // fetch must leave it alone.
    QCOMPARE(m_service->EnsureRequests(), 0);
}

void tst_OnlineAccountsTokens::goesToTheProvidersServers_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("protocol");
    QTest::newRow("its IMAP server") << "imap.gmail.com" << int(SettingsValues::Imap);
    QTest::newRow("in another case") << "IMAP.Gmail.com" << int(SettingsValues::Imap);
    // Host and protocol change together here, while the service's account stays the same: one
    // token serves both protocols.
    QTest::newRow("POP3 beside it") << "pop.gmail.com" << int(SettingsValues::Pop3);
}

void tst_OnlineAccountsTokens::goesToTheProvidersServers()
{
    QFETCH(QString, server);
    QFETCH(int, protocol);
    const QString path = m_service->Add(OnlineAccountsService::Google(Address));
    SettingsValues::Account account = AccountOf();
    account.Server = server;
    account.Protocol = qint16(protocol);
    const AccessTokens::Answer answer = Request(account);
    QVERIFY2(answer.error.isEmpty(), qPrintable(answer.error));
    QCOMPARE(answer.token, m_service->CurrentToken(path));
}

void tst_OnlineAccountsTokens::asksAgainShortlyBeforeItExpires()
{
    // Fixes the life of the token at 3600 seconds, the number the sums below start from.
    m_service->SetExpiresIn(3600);
    const QString path = m_service->Add(OnlineAccountsService::Google(Address));
    const QString first = Request(AccountOf()).token;
    QVERIFY(!first.isEmpty());

    // 3600 - 360 = 3240 seconds pass, which leaves 360. The step after it takes another 120 and
    // leaves 240, so the point at which a new token is asked for lies between four and six minutes
    // before the end.
    m_now += (3600 - 6 * 60) * 1000; // six minutes left: still kept
    QCOMPARE(Request(AccountOf()).token, first);
    QCOMPARE(m_service->TokenRequests(), 1);

    m_now += 2 * 60 * 1000; // four minutes left: asked for, and the service renews it
    // The service does not see m_now, so it has to be told separately how much life its token has
    // left. Otherwise it would hand out the first one again.
    m_service->AgeToken(path, 4 * 60);
    const QString second = Request(AccountOf()).token;
    QCOMPARE(m_service->TokenRequests(), 2);
    QVERIFY(!second.isEmpty());
    QVERIFY(second != first);
    QCOMPARE(second, m_service->CurrentToken(path));
}

void tst_OnlineAccountsTokens::aRefusedTokenIsRenewed()
{
    const QString path = m_service->Add(OnlineAccountsService::Google(Address));
    const QString first = Request(AccountOf()).token;
    // The provider no longer takes the token, though the service has it for an hour yet: asked
    // plainly, the service would give it again.
    m_service->RevokeToken(path);
    // The refused token is named along with the account, so the next request knows which one must
    // not come back.
    m_tokens->Refused(AccountOf(), first);
    const AccessTokens::Answer renewed = Request(AccountOf());
    QVERIFY2(renewed.error.isEmpty(), qPrintable(renewed.error));
    QVERIFY(renewed.token != first);
    QCOMPARE(renewed.token, m_service->CurrentToken(path));
    QCOMPARE(m_service->EnsureRequests(), 1);

    // The new one is kept as the first was.
    QCOMPARE(Request(AccountOf()).token, renewed.token);
    // Still 1: the refusal is settled by the renewal and does not force a check on later requests.
    QCOMPARE(m_service->EnsureRequests(), 1);
}

void tst_OnlineAccountsTokens::theSameRefusedTokenIsNotHandedOutAgain()
{
    m_service->Add(OnlineAccountsService::Google(Address));
    const QString first = Request(AccountOf()).token;
    // The server refuses a token the provider still takes (IMAP turned off at the provider,
    // say): the service keeps giving the same one, which would only be refused again.
    m_tokens->Refused(AccountOf(), first);
    const AccessTokens::Answer again = Request(AccountOf());
    QVERIFY(again.token.isEmpty());
    // Signing in again would not help, as the sign-in itself is in order, so the user must not be
    // sent to do it.
    QVERIFY(!again.signInAgain);
    QVERIFY(again.error.contains(QStringLiteral("新しいトークン")));
    // Error texts may be shown or logged and must not carry the token. Had the first request
    // failed, this would fail as well, since a string contains the empty string.
    QVERIFY(!again.error.contains(first));
}

void tst_OnlineAccountsTokens::tellsWhereToPutItRight_data()
{
    // The first column picks the branch in the test that brings the trouble about; the second is a
    // phrase the message must hold: add the account, turn mail on, sign in again, or a remark on
    // password sign-in.
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("words");
    QTest::newRow("account removed") << "removed"
                                     << "追加してください";
    QTest::newRow("no such account") << "other"
                                     << "追加してください";
    QTest::newRow("mail turned off") << "mail off"
                                     << "メールをオンにしてください";
    QTest::newRow("needs attention") << "attention"
                                     << "サインインし直してください";
    QTest::newRow("refresh refused") << "refused"
                                     << "サインインし直してください";
    QTest::newRow("refused at the check after a refusal") << "refused after"
                                                          << "サインインし直してください";
    QTest::newRow("password account") << "password"
                                      << "パスワードでのサインイン";
}

void tst_OnlineAccountsTokens::tellsWhereToPutItRight()
{
    QFETCH(QString, how);
    QFETCH(QString, words);
    OnlineAccountsService::Account account = OnlineAccountsService::Google(Address);
    account.oauth2 = how != QLatin1String("password");
    const QString path = m_service->Add(account);
    SettingsValues::Account ours = AccountOf();
    if (how == QLatin1String("removed")) {
        // A token has to be kept first, or the row would be the same as one for an account that
        // was never there.
        QVERIFY(!Request(ours).token.isEmpty());
        m_service->Remove(path);
        // The product is an int: 86,400,000 for one day fits, while 25 days would pass its limit
        // of 2,147,483,647.
        m_now += 24 * 3600 * 1000; // the token kept has expired
    } else if (how.contains(QLatin1Char('.'))) {
        ours.Server = how;
    } else if (how == QLatin1String("other")) {
        ours.User = QStringLiteral("someone@gmail.com");
    } else if (how == QLatin1String("mail off")) {
        m_service->SetMailDisabled(path, true);
    } else if (how == QLatin1String("attention")) {
        m_service->SetAttentionNeeded(path, true);
    } else if (how == QLatin1String("refused")) {
        m_service->RefuseRefresh(path);
        // With 60 seconds left the service has to refresh the token before giving it out, and that
        // is what it is refused. A token with a long life would be handed over as it is.
        m_service->AgeToken(path, 60);
    } else if (how == QLatin1String("refused after")) {
        // Here the trouble shows up only after a good token: the refusal leads to a check, the
        // check to a refresh, and the refresh fails.
        const QString token = Request(ours).token;
        m_service->RevokeToken(path);
        m_service->RefuseRefresh(path);
        m_tokens->Refused(ours, token);
    }
    const AccessTokens::Answer answer = Request(ours);
    QVERIFY(answer.token.isEmpty());
    QVERIFY(answer.signInAgain);
    QVERIFY2(answer.error.contains(words), qPrintable(answer.error));
    QVERIFY(answer.error.contains(QStringLiteral("GNOME オンラインアカウント")));
    // The user of the settings, not Address: in the row "other" the two differ, and the message
    // must name the account the user knows.
    QVERIFY(answer.error.contains(ours.User));
    if (how != QLatin1String("password") && !how.contains(QLatin1Char('.')))
        QVERIFY(answer.error.contains(QStringLiteral("「オンラインアカウント」")));
}

void tst_OnlineAccountsTokens::failsQuietlyWithoutTheService_data()
{
    QTest::addColumn<int>("hostile");
    QTest::addColumn<bool>("present");
    QTest::newRow("no service") << int(OnlineAccountsService::Hostile::None) << false;
    QTest::newRow("no answer") << int(OnlineAccountsService::Hostile::Silent) << true;
    QTest::newRow("answers of another form")
        << int(OnlineAccountsService::Hostile::WrongSignature) << true;
    QTest::newRow("a token with a command after it")
        << int(OnlineAccountsService::Hostile::BadToken) << true;
}

void tst_OnlineAccountsTokens::failsQuietlyWithoutTheService()
{
    QFETCH(int, hostile);
    QFETCH(bool, present);
    m_service->Add(OnlineAccountsService::Google(Address));
    m_service->SetHostile(OnlineAccountsService::Hostile(hostile));
    // The client was made in init() while the service was there, so this is a service that goes
    // away under a running client.
    if (!present)
        m_service.reset();
    // Not a matter of signing in again: the next check tries anew.
    const AccessTokens::Answer answer = Request(AccountOf());
    QVERIFY(answer.token.isEmpty());
    QVERIFY(!answer.signInAgain);
    QVERIFY(!answer.error.isEmpty());
    // Google's access tokens begin with these characters; a malformed one must not be quoted in
    // the message.
    QVERIFY(!answer.error.contains(QStringLiteral("ya29")));
}

void tst_OnlineAccountsTokens::answersLaterAndNotForAGoneContext()
{
    m_service->Add(OnlineAccountsService::Google(Address));
    const QString kept = Request(AccountOf()).token;
    // A kept token, too, comes from the event loop, never from inside the request.
    {
        QObject context;
        bool answered = false;
        m_tokens->Request(AccountOf(), &context,
                          [&](const AccessTokens::Answer&) { answered = true; });
        // Checked before the event loop runs again, so a callback made from inside Request would
        // be caught here.
        QVERIFY(!answered);
        QTRY_VERIFY(answered);
    }
    // Counts callbacks that should not come. It is declared outside the block, so a late one would
    // still write to a living variable.
    int late = 0;
    {
        QObject context;
        // Two requests are left open when the block ends: this one could be answered from the kept
        // token, while the one after the refusal needs the service. Neither may call back once the
        // context is gone.
        m_tokens->Request(AccountOf(), &context, [&](const AccessTokens::Answer&) { ++late; });
        m_tokens->Refused(AccountOf(), kept);
        m_tokens->Request(AccountOf(), &context, [&](const AccessTokens::Answer&) { ++late; });
    }
    // The tokens object going with a request on its way is no fault either.
    QObject context;
    m_tokens->Request(AccountOf(), &context, [&](const AccessTokens::Answer&) { ++late; });
    m_tokens.reset();
    // The service answers in order: once a later request is answered, the earlier ones would
    // have been.
    m_tokens = std::make_unique<OnlineAccountsTokens>(m_client.get());
    m_tokens->SetClock([this] { return m_now; });
    QVERIFY(!Request(AccountOf()).token.isEmpty());
    QCOMPARE(late, 0);
}

// A main function with a core application only: the D-Bus answers need its event loop, but no
// display.
QTEST_GUILESS_MAIN(tst_OnlineAccountsTokens)
#include "tst_onlineaccountstokens.moc"
