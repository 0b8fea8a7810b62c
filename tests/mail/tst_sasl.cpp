#include "mail/Sasl.h"
#include "mail/SaslExchange.h"

#include <QtTest>

using Sasl::Mechanism;

// The sign-in mechanisms, against the example exchanges of their RFCs.
class tst_Sasl : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void saslPrep_data();
    void saslPrep();
    void scramReplaysTheRfcExchange();
    void scramEscapesTheUserName();
    void scramRefusesWhatTheServerMustNotSend_data();
    void scramRefusesWhatTheServerMustNotSend();
    void scramRefusesAWrongServerSignature_data();
    void scramRefusesAWrongServerSignature();
    void cramMd5AndApop();
    void apopTimestamp_data();
    void apopTimestamp();
    void mechanismsStrongestFirst_data();
    void mechanismsStrongestFirst();
    void base64RoundTrips();
    void base64RefusesWhatIsNotCanonical_data();
    void base64RefusesWhatIsNotCanonical();
    void oauthMessages();
    void oauthErrorChallenge_data();
    void oauthErrorChallenge();
    void exchangeRefusesUnsendableTokens_data();
    void exchangeRefusesUnsendableTokens();
    void exchangeCancelsUnexpectedChallenges();
    void loginSendsTheUserThenThePassword();
};

namespace {

// RFC 7677, 3: user "user", password "pencil".
const QByteArray RfcClientNonce = "rOprNGfwEbeRWgbNEkqO";
const QByteArray RfcServerFirst = "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                                  "s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
const QByteArray RfcServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

Sasl::ScramSha256 RfcClient()
{
    return Sasl::ScramSha256(QStringLiteral("user"), QStringLiteral("pencil"),
                             [] { return RfcClientNonce; });
}

QStringList Names(const QList<Mechanism>& mechanisms)
{
    QStringList names;
    for (const Mechanism mechanism : mechanisms)
        names.append(mechanism == Mechanism::Login ? QStringLiteral("own login")
                                                   : Sasl::MechanismName(mechanism));
    return names;
}

} // namespace

void tst_Sasl::saslPrep_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<QString>("prepared");

    // RFC 4013, 3.
    QTest::newRow("soft hyphen") << QStringLiteral("I\u00ADX") << true << QStringLiteral("IX");
    QTest::newRow("plain") << QStringLiteral("user") << true << QStringLiteral("user");
    QTest::newRow("case kept") << QStringLiteral("USER") << true << QStringLiteral("USER");
    QTest::newRow("ordinal") << QStringLiteral("\u00AA") << true << QStringLiteral("a");
    QTest::newRow("roman numeral") << QStringLiteral("\u2168") << true << QStringLiteral("IX");
    QTest::newRow("control") << QStringLiteral("\u0007") << false << QString();
    QTest::newRow("mixed directions") << QStringLiteral("\u0627\u0031") << false << QString();
    // What Japanese keyboards give.
    QTest::newRow("ideographic space")
        << QStringLiteral("秘密\u3000の言葉") << true << QStringLiteral("秘密 の言葉");
    QTest::newRow("full-width letters")
        << QStringLiteral("ｐａｓｓ１") << true << QStringLiteral("pass1");
    QTest::newRow("half-width katakana")
        << QStringLiteral("ﾊﾟｽﾜｰﾄﾞ") << true << QStringLiteral("パスワード");
    QTest::newRow("kanji and kana")
        << QStringLiteral("日本語パス") << true << QStringLiteral("日本語パス");
    QTest::newRow("zero-width space goes")
        << QStringLiteral("a\u200Bb") << true << QStringLiteral("ab");
    QTest::newRow("emoji") << QStringLiteral("key\U0001F511") << true
                           << QStringLiteral("key\U0001F511");
    QTest::newRow("right to left")
        << QStringLiteral("\u05D0\u05D1") << true << QStringLiteral("\u05D0\u05D1");
    QTest::newRow("private use") << QStringLiteral("a\uE000") << false << QString();
    QTest::newRow("lone surrogate") << (QStringLiteral("a") + QChar(0xD83D)) << false << QString();
    QTest::newRow("line separator") << QStringLiteral("a\u2028b") << false << QString();
    QTest::newRow("direction override") << QStringLiteral("a\u202Eb") << false << QString();
    QTest::newRow("non-character") << QStringLiteral("a\uFFFE") << false << QString();
    QTest::newRow("tag") << QStringLiteral("a\U000E0041") << false << QString();
}

void tst_Sasl::saslPrep()
{
    QFETCH(QString, input);
    QFETCH(bool, allowed);
    QFETCH(QString, prepared);
    const std::optional<QString> result = Sasl::SaslPrep(input);
    QCOMPARE(result.has_value(), allowed);
    if (allowed)
        QCOMPARE(*result, prepared);
}

void tst_Sasl::scramReplaysTheRfcExchange()
{
    Sasl::ScramSha256 scram = RfcClient();
    QCOMPARE(scram.ClientFirst(), QByteArray("n,,n=user,r=rOprNGfwEbeRWgbNEkqO"));
    QCOMPARE(scram.ClientFinal(RfcServerFirst),
             QByteArray("c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                        "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ="));
    QVERIFY2(scram.ServerFinal(RfcServerFinal), qPrintable(scram.Error()));

    // Without a given nonce, each conversation draws a fresh one.
    Sasl::ScramSha256 first(QStringLiteral("user"), QStringLiteral("pencil"));
    Sasl::ScramSha256 second(QStringLiteral("user"), QStringLiteral("pencil"));
    const QByteArray a = first.ClientFirst();
    QVERIFY(a.startsWith("n,,n=user,r="));
    QVERIFY(a.size() > QByteArray("n,,n=user,r=").size() + 20);
    QVERIFY(a != second.ClientFirst());
}

void tst_Sasl::scramEscapesTheUserName()
{
    Sasl::ScramSha256 scram(QStringLiteral("a=b,c@例え.jp"), QStringLiteral("pw"),
                            [] { return QByteArray("nonce"); });
    QCOMPARE(scram.ClientFirst(),
             "n,,n=a=3Db=2Cc@" + QStringLiteral("例え").toUtf8() + ".jp,r=nonce");

    Sasl::ScramSha256 unusable(QStringLiteral("user"), QStringLiteral("pw\u0007"));
    QVERIFY(unusable.ClientFirst().isNull());
    QVERIFY(!unusable.Error().isEmpty());
}

void tst_Sasl::scramRefusesWhatTheServerMustNotSend_data()
{
    QTest::addColumn<QByteArray>("serverFirst");
    QTest::newRow("nonce not ours")
        << QByteArray("r=someoneElse123,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096");
    QTest::newRow("nonce not extended")
        << QByteArray("r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096");
    QTest::newRow("mandatory extension")
        << QByteArray("m=ext,r=rOprNGfwEbeRWgbNEkqOabc,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096");
    QTest::newRow("server error") << QByteArray("e=other-error");
    QTest::newRow("salt not base64") << QByteArray("r=rOprNGfwEbeRWgbNEkqOabc,s=***,i=4096");
    QTest::newRow("empty salt") << QByteArray("r=rOprNGfwEbeRWgbNEkqOabc,s=,i=4096");
    QTest::newRow("no count") << QByteArray("r=rOprNGfwEbeRWgbNEkqOabc,s=W22ZaJ0SNY7soEsUEjb6gQ==");
    QTest::newRow("zero count") << QByteArray(
        "r=rOprNGfwEbeRWgbNEkqOabc,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0");
    // A count that would keep the client busy for minutes.
    QTest::newRow("huge count") << QByteArray(
        "r=rOprNGfwEbeRWgbNEkqOabc,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=2000000000");
    QTest::newRow("out of order") << QByteArray(
        "s=W22ZaJ0SNY7soEsUEjb6gQ==,r=rOprNGfwEbeRWgbNEkqOabc,i=4096");
    QTest::newRow("control in nonce")
        << QByteArray("r=rOprNGfwEbeRWgbNEkqO\x01,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096");
    QTest::newRow("empty") << QByteArray();
}

void tst_Sasl::scramRefusesWhatTheServerMustNotSend()
{
    QFETCH(QByteArray, serverFirst);
    Sasl::ScramSha256 scram = RfcClient();
    scram.ClientFirst();
    QVERIFY(scram.ClientFinal(serverFirst).isNull());
    QVERIFY(!scram.Error().isEmpty());
    // Nothing the server says afterwards makes the conversation a success.
    QVERIFY(!scram.ServerFinal(RfcServerFinal));
}

void tst_Sasl::scramRefusesAWrongServerSignature_data()
{
    QTest::addColumn<QByteArray>("serverFinal");
    QTest::newRow("other signature")
        << QByteArray("v=AAAATRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
    QTest::newRow("short signature") << QByteArray("v=6rriTRBi23WpRR/wtup+mMhU");
    QTest::newRow("not base64") << QByteArray("v=###");
    QTest::newRow("server error") << QByteArray("e=invalid-proof");
    QTest::newRow("no verifier") << QByteArray("6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
    QTest::newRow("empty") << QByteArray();
}

void tst_Sasl::scramRefusesAWrongServerSignature()
{
    // A server that does not know the password cannot sign the exchange: a sign-in it accepts
    // all the same is not to be trusted.
    QFETCH(QByteArray, serverFinal);
    Sasl::ScramSha256 scram = RfcClient();
    scram.ClientFirst();
    QVERIFY(!scram.ClientFinal(RfcServerFirst).isNull());
    QVERIFY(!scram.ServerFinal(serverFinal));
    QVERIFY(!scram.Error().isEmpty());
}

void tst_Sasl::cramMd5AndApop()
{
    // RFC 2195, 2.
    QCOMPARE(Sasl::CramMd5Response(QStringLiteral("tim"), QStringLiteral("tanstaaftanstaaf"),
                                   "<1896.697170952@postoffice.reston.mci.net>"),
             QByteArray("tim b913a602c7eda7a495b4e6e7334d3890"));
    // RFC 1939, 7.
    QCOMPARE(Sasl::ApopDigest("<1896.697170952@dbc.mtview.ca.us>", QStringLiteral("tanstaaf")),
             QByteArray("c4c9334bac560ecc979e58001b3e22fb"));
    // PLAIN carries both names as UTF-8.
    QCOMPARE(Sasl::PlainResponse(QStringLiteral("ユーザー"), QStringLiteral("pä")),
             QByteArray("\0", 1) + QStringLiteral("ユーザー").toUtf8() + QByteArray("\0", 1) +
                 QStringLiteral("pä").toUtf8());
}

void tst_Sasl::apopTimestamp_data()
{
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<QByteArray>("timestamp");
    QTest::newRow("RFC 1939") << QByteArray(
                                     "+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>")
                              << QByteArray("<1896.697170952@dbc.mtview.ca.us>");
    QTest::newRow("none") << QByteArray("+OK ready") << QByteArray();
    QTest::newRow("no at sign") << QByteArray("+OK <ready>") << QByteArray();
    QTest::newRow("unclosed") << QByteArray("+OK <1.2@host") << QByteArray();
    QTest::newRow("space inside") << QByteArray("+OK <1 2@host>") << QByteArray();
    QTest::newRow("control inside") << QByteArray("+OK <1\x01@host>") << QByteArray();
}

void tst_Sasl::apopTimestamp()
{
    QFETCH(QByteArray, greeting);
    QFETCH(QByteArray, timestamp);
    QCOMPARE(Sasl::ApopTimestamp(greeting), timestamp);
}

void tst_Sasl::mechanismsStrongestFirst_data()
{
    QTest::addColumn<QStringList>("offered");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("apop");
    QTest::addColumn<bool>("login"); // the protocol's own plain login is offered
    QTest::addColumn<QStringList>("tried");

    const QStringList all{"PLAIN", "LOGIN", "CRAM-MD5", "scram-sha-256"};
    QTest::newRow("TLS, everything")
        << all << true << false << true << QStringList{"SCRAM-SHA-256", "PLAIN", "own login"};
    QTest::newRow("TLS, PLAIN only")
        << QStringList{"PLAIN"} << true << false << true << QStringList{"PLAIN", "own login"};
    QTest::newRow("TLS, nothing offered")
        << QStringList() << true << false << true << QStringList{"own login"};
    // In the clear the password is never sent readable while the server offers another way.
    QTest::newRow("clear, everything")
        << all << false << true << true << QStringList{"SCRAM-SHA-256", "CRAM-MD5", "APOP"};
    QTest::newRow("clear, CRAM-MD5")
        << QStringList{"PLAIN", "CRAM-MD5"} << false << false << true << QStringList{"CRAM-MD5"};
    QTest::newRow("clear, APOP") << QStringList{"PLAIN"} << false << true << true
                                 << QStringList{"APOP"};
    QTest::newRow("clear, PLAIN only")
        << QStringList{"PLAIN"} << false << false << true << QStringList{"own login"};
    QTest::newRow("clear, SCRAM only") << QStringList{"SCRAM-SHA-256"} << false << false << true
                                       << QStringList{"SCRAM-SHA-256", "own login"};
    // SASL LOGIN only where the server does not offer its own plain login.
    QTest::newRow("TLS, no own login: SASL LOGIN last")
        << all << true << false << false << QStringList{"SCRAM-SHA-256", "PLAIN", "LOGIN"};
    QTest::newRow("TLS, neither: the own login all the same")
        << QStringList{"PLAIN"} << true << false << false << QStringList{"PLAIN", "own login"};
    QTest::newRow("clear, no own login: SASL LOGIN")
        << QStringList{"PLAIN", "login"} << false << false << false << QStringList{"LOGIN"};
    QTest::newRow("clear, no own login, CRAM-MD5: never LOGIN")
        << QStringList{"LOGIN", "CRAM-MD5"} << false << false << false << QStringList{"CRAM-MD5"};
    QTest::newRow("clear, no own login, APOP: never LOGIN")
        << QStringList{"LOGIN"} << false << true << false << QStringList{"APOP"};
}

void tst_Sasl::mechanismsStrongestFirst()
{
    QFETCH(QStringList, offered);
    QFETCH(bool, encrypted);
    QFETCH(bool, apop);
    QFETCH(bool, login);
    QFETCH(QStringList, tried);
    QCOMPARE(Names(Sasl::Mechanisms(offered, encrypted, apop, login)), tried);
}

void tst_Sasl::base64RoundTrips()
{
    QByteArray bytes;
    for (int n = 0; n < 70; ++n) {
        QCOMPARE(Sasl::ToBase64(bytes), bytes.toBase64());
        QCOMPARE(Sasl::FromBase64(bytes.toBase64()), std::optional<QByteArray>(bytes));
        bytes += char(n * 37 + 200); // every length, bytes past 0x7F among them
    }
}

void tst_Sasl::base64RefusesWhatIsNotCanonical_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("length not a multiple of four") << QByteArray("YWJ");
    QTest::newRow("padding left out") << QByteArray("YQ");
    QTest::newRow("padding inside") << QByteArray("YQ==YQ==");
    QTest::newRow("padding between data") << QByteArray("Y=J=");
    QTest::newRow("three paddings") << QByteArray("Y===");
    QTest::newRow("bits left over under the padding") << QByteArray("YR==");
    QTest::newRow("a space") << QByteArray("YW Jj");
    QTest::newRow("a line break") << QByteArray("YWJj\r\nYQ==");
    QTest::newRow("the URL alphabet") << QByteArray("-_-_");
    QTest::newRow("a byte past ASCII") << QByteArray("YWJ\xC3");
}

void tst_Sasl::base64RefusesWhatIsNotCanonical()
{
    QFETCH(QByteArray, text);
    QCOMPARE(Sasl::FromBase64(text), std::nullopt);
}

void tst_Sasl::oauthMessages()
{
    // RFC 7628 4.1, and the XOAUTH2 form of the same.
    const QString token = QStringLiteral("vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==");
    QCOMPARE(Sasl::OAuthBearerMessage(QStringLiteral("user@example.com"),
                                      QStringLiteral("server.example.com"), 143, token),
             QByteArray("n,a=user@example.com,\x01host=server.example.com\x01port=143\x01"
                        "auth=Bearer vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==\x01\x01"));
    // "," and "=" in the name are escaped in the GS2 header.
    QVERIFY(Sasl::OAuthBearerMessage(QStringLiteral("a,b=c"), QStringLiteral("h"), 1, token)
                .startsWith("n,a=a=2Cb=3Dc,\x01"));
    QCOMPARE(Sasl::XOAuth2Message(QStringLiteral("someuser@example.com"),
                                  QStringLiteral("ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg")),
             QByteArray("user=someuser@example.com\x01"
                        "auth=Bearer "
                        "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg\x01\x01"));
}

void tst_Sasl::oauthErrorChallenge_data()
{
    QTest::addColumn<int>("mechanism");
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QByteArray>("answer");
    const int bearer = int(Mechanism::OAuthBearer);
    const int xoauth = int(Mechanism::XOAuth2);
    QTest::newRow("OAUTHBEARER answers 0x01")
        << bearer << QByteArray(R"({"status":"invalid_token","scope":"example_scope"})")
        << QStringLiteral("invalid_token") << QByteArray("AQ==");
    QTest::newRow("XOAUTH2 answers an empty line")
        << xoauth << QByteArray(R"({"status":"401","schemes":"bearer mac"})")
        << QStringLiteral("401") << QByteArray("");
    QTest::newRow("a status that would garble the log") << xoauth << QByteArray(R"({"status":"4
01 <script>[31m"})") << QStringLiteral("401script31m") << QByteArray("");
    QTest::newRow("a status of no end")
        << bearer << QByteArray(R"({"status":")" + QByteArray(5000, 'x') + R"("})")
        << QString(64, u'x') << QByteArray("AQ==");
    QTest::newRow("not JSON") << bearer << QByteArray("<html>") << QString() << QByteArray("AQ==");
    QTest::newRow("a status that is no string")
        << xoauth << QByteArray(R"({"status":401})") << QString() << QByteArray("");
}

void tst_Sasl::oauthErrorChallenge()
{
    QFETCH(int, mechanism);
    QFETCH(QByteArray, json);
    Sasl::Exchange exchange(Mechanism(mechanism),
                            {QStringLiteral("user"), QStringLiteral("token"), std::nullopt,
                             QStringLiteral("host"), 993, nullptr});
    QVERIFY(exchange.Initial());
    QTEST(exchange.Answer(json.toBase64()), "answer");
    QVERIFY(exchange.Refusing());
    QTEST(exchange.ServerStatus(), "status");
    QCOMPARE(exchange.Failed(), Sasl::Exchange::Failure::None);
    // The refusal comes next; another challenge is one the client does not take.
    QCOMPARE(exchange.Answer(json.toBase64()), QByteArray("*"));
    QCOMPARE(exchange.Failed(), Sasl::Exchange::Failure::Malformed);
}

void tst_Sasl::exchangeRefusesUnsendableTokens_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("token");
    QTest::newRow("a space in the token") << QStringLiteral("user") << QStringLiteral("ab cd");
    QTest::newRow("a field separator in the token")
        << QStringLiteral("user") << QStringLiteral("ab\x01host=evil");
    QTest::newRow("a line break in the token")
        << QStringLiteral("user") << QStringLiteral("ab\r\nQUIT");
    QTest::newRow("a character past ASCII in the token")
        << QStringLiteral("user") << QStringLiteral("ab\u00e9");
    QTest::newRow("no token") << QStringLiteral("user") << QString();
    QTest::newRow("a field separator in the user") << QStringLiteral("user\x01"
                                                                     "auth=Bearer x")
                                                   << QStringLiteral("token");
}

void tst_Sasl::exchangeRefusesUnsendableTokens()
{
    QFETCH(QString, user);
    QFETCH(QString, token);
    for (const Mechanism mechanism : {Mechanism::OAuthBearer, Mechanism::XOAuth2}) {
        Sasl::Exchange exchange(mechanism,
                                {user, token, std::nullopt, QStringLiteral("h"), 1, nullptr});
        QCOMPARE(exchange.Initial(), std::nullopt);
        QCOMPARE(exchange.Failed(), Sasl::Exchange::Failure::Unsendable);
        QVERIFY(!exchange.Error().contains(token) || token.isEmpty());
    }
}

void tst_Sasl::exchangeCancelsUnexpectedChallenges()
{
    const Sasl::Credentials credentials{
        QStringLiteral("user"), QStringLiteral("pencil"), std::nullopt, {}, 0, [] {
            return QByteArray("n0nce");
        }};
    // PLAIN says all in its first message.
    Sasl::Exchange plain(Mechanism::Plain, credentials);
    QCOMPARE(plain.Initial(), std::optional<QByteArray>("AHVzZXIAcGVuY2ls"));
    QVERIFY(plain.Complete());
    QCOMPARE(plain.Answer(""), QByteArray("*"));
    QCOMPARE(plain.Failed(), Sasl::Exchange::Failure::Malformed);
    // CRAM-MD5 waits for its challenge, which must not be empty, and takes only one.
    Sasl::Exchange cram(Mechanism::CramMd5, credentials);
    QCOMPARE(cram.Initial(), std::optional<QByteArray>(""));
    QVERIFY(!cram.Complete());
    QCOMPARE(cram.Answer(""), QByteArray("*"));
    Sasl::Exchange cramTwice(Mechanism::CramMd5, credentials);
    QVERIFY(cramTwice.Initial());
    QVERIFY(cramTwice.Answer(QByteArray("<1@h>").toBase64()) != "*");
    QVERIFY(cramTwice.Complete());
    QCOMPARE(cramTwice.Answer(QByteArray("<1@h>").toBase64()), QByteArray("*"));
    // A SCRAM server that refuses in its last message: cancelled, and the server's refusal
    // decides, not a failure of the client's own.
    Sasl::Exchange scram(Mechanism::ScramSha256, credentials);
    QVERIFY(scram.Initial());
    QVERIFY(scram.Answer(QByteArray("r=n0nceSERVER,s=c2FsdA==,i=4096").toBase64()) != "*");
    QCOMPARE(scram.Answer(QByteArray("e=invalid-proof").toBase64()), QByteArray("*"));
    QCOMPARE(scram.Failed(), Sasl::Exchange::Failure::None);
    QVERIFY(!scram.Complete());
    // A challenge past the cap is not even decoded.
    Sasl::Exchange big(Mechanism::CramMd5, credentials);
    QVERIFY(big.Initial());
    QCOMPARE(big.Answer(QByteArray(Sasl::ChallengeLimit + 4, 'A')), QByteArray("*"));
    QCOMPARE(big.Failed(), Sasl::Exchange::Failure::Malformed);
}

void tst_Sasl::loginSendsTheUserThenThePassword()
{
    // Whatever the server's two challenges say, the first gets the user, the second the password;
    // nothing goes with the command.
    Sasl::Exchange login(
        Mechanism::SaslLogin,
        {QStringLiteral("ユーザー"), QStringLiteral("pä"), std::nullopt, {}, 0, nullptr});
    QCOMPARE(login.Initial(), std::optional<QByteArray>(""));
    QCOMPARE(login.Answer(QByteArray("Username:").toBase64()),
             QStringLiteral("ユーザー").toUtf8().toBase64());
    QCOMPARE(login.Answer(""), QStringLiteral("pä").toUtf8().toBase64());
    QVERIFY(login.Complete());
    QCOMPARE(login.Answer(QByteArray("Password:").toBase64()), QByteArray("*"));
    QCOMPARE(login.Failed(), Sasl::Exchange::Failure::Malformed);
    // Where the login goes in another form, its bytes.
    Sasl::Exchange cp932(Mechanism::SaslLogin,
                         {QStringLiteral("u"),
                          QStringLiteral("p"),
                          std::pair(QByteArray("\x93\xfa"), QByteArray("\x96{")),
                          {},
                          0,
                          nullptr});
    QVERIFY(cp932.Initial());
    QCOMPARE(cp932.Answer("VXNlcm5hbWU6"), QByteArray("\x93\xfa").toBase64());
    QCOMPARE(cp932.Answer("UGFzc3dvcmQ6"), QByteArray("\x96{").toBase64());
}

QTEST_GUILESS_MAIN(tst_Sasl)
#include "tst_sasl.moc"
