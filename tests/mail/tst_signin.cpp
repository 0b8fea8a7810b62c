/*
 * Signs in to a scripted loopback server over POP3 and IMAP, with passwords and with access
 * tokens, and compares the conversation, the outcome and the log with what is expected.
 * Transcripts describe the server's side: Play turns one into server steps, a mail check runs
 * against them, and the server's failures, the outcome and the window's log are read back. init
 * renews the server, window, session, settings and token source that the tests share. Tokens have
 * to be set before Play, which builds expected messages from them, and Play has to come before the
 * check.
 */
#include "mail/AccessTokens.h"
#include "mail/CheckCycle.h"
#include "mail/Pop3Session.h"
#include "platform/ConnectionSecurity.h"
#include "platform/TextSocket.h"
#include "support/MailFakes.h"
#include "support/OneSession.h"
#include "support/ScriptedImapServer.h"
#include "support/TestCertificates.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

using Kind = SessionOutcome::Kind;
using Mode = ConnectionSecurity::Mode;
using SignIn = SettingsValues::SignIn;

// The example exchange of RFC 7677 3, replayed with its client nonce.
const QByteArray ScramNonce = "rOprNGfwEbeRWgbNEkqO";
// The r= part has to equal ScramNonce, which init hands to the session in place of a random nonce.
// This message carries the user name but nothing made from the password.
const QByteArray ScramClientFirst = "n,,n=user,r=rOprNGfwEbeRWgbNEkqO";
// The server's nonce begins with the client's and adds its own part. Salt and iteration count
// enter the client's proof, so a change here makes ScramClientFinal and ScramServerFinal wrong as
// well.
const QByteArray ScramServerFirst = "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                                    "s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// The proof after p= is computed from the password "pencil", the salt, the iteration count and the
// messages before it. It is a fixed text here, so the session has to arrive at exactly these
// bytes.
const QByteArray ScramClientFinal = "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                                    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
// The server's signature over the same exchange. A client that knows the password can compute it
// too, and so tell whether the server knows the account's secret.
const QByteArray ScramServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";
// Differs from ScramServerFinal in the first four characters after "v=" and keeps its length and
// alphabet. It still decodes, so what fails is the comparison of the signatures and not the
// reading of the message.
const QByteArray ScramWrongFinal = "v=AAAATRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";
// Also written out as "user" in the SCRAM constants, in Cram, in Play's token messages and in many
// transcripts; a change here has to be made in all of them.
const QString User = QStringLiteral("user");
// The fixed SCRAM proof holds for this password alone. Rows with another password therefore have
// no SCRAM exchange in their transcripts.
const QString Password = QStringLiteral("pencil");

// Kept as plain text because Cram computes its digest over the decoded challenge, while the
// transcripts send it through B.
const QByteArray CramChallenge = "<1896.697170952@postoffice.example.net>";
// Rows append it to the greeting after a space. The angle brackets are part of what APOP hashes,
// so Apop uses the text whole.
const QByteArray ApopStamp = "<1896.697170952@dbc.mtview.ca.us>";

// Base64 in the standard alphabet, with padding and without line breaks, so a result fits on one
// protocol line.
QByteArray B(const QByteArray& bytes) { return bytes.toBase64(); }

// The expected CRAM-MD5 answer: the user name, a space and the HMAC-MD5 of the challenge as 32
// lower-case hex digits, the whole in base64. The challenge is the message and the password the
// key; swapping the two arguments would still compile and give another digest.
QByteArray Cram(const QString& password)
{
    return B("user " + QMessageAuthenticationCode::hash(CramChallenge, password.toUtf8(),
                                                        QCryptographicHash::Md5)
                           .toHex());
}

// APOP's digest is a plain MD5 over the timestamp followed directly by the password. It goes out
// as 32 hex digits and not in base64, as the second argument of the APOP command.
QByteArray Apop(const QString& password)
{
    return QCryptographicHash::hash(ApopStamp + password.toUtf8(), QCryptographicHash::Md5).toHex();
}

// The part of a SCRAM sign-in that POP3 and IMAP share when the first message goes on the command
// line; command is "AUTH SCRAM-SHA-256" or "A1 AUTHENTICATE SCRAM-SHA-256". It stops at the
// server's last challenge, because what follows differs: an empty line and the server's OK after a
// good signature, "*" after a wrong one.
QByteArrayList ScramExchange(const QByteArray& command, const QByteArray& serverFinal)
{
    return {"C: " + command + ' ' + B(ScramClientFirst), "S: + " + B(ScramServerFirst),
            "C: " + B(ScramClientFinal), "S: + " + B(serverFinal)};
}

// What follows a successful POP3 sign-in. STAT reports no messages, so the session goes straight
// on to QUIT and no listing has to be scripted.
const QByteArrayList Pop3End = {"C: STAT", "S: +OK 0 0", "C: QUIT", "S: +OK bye", "CLOSE"};

// What follows a successful IMAP sign-in: an unread search that finds nothing, then LOGOUT. tag is
// the number of the first command after the sign-in. When A1 signed in, ImapEnd(2) expects A2
// EXAMINE, A3 UID SEARCH and A4 LOGOUT; a further command during sign-in moves all three.
QByteArrayList ImapEnd(int tag)
{
    // Counts from the first tag: with tag 4, t(0) is "A4" and t(2) is "A6". The server's replies
    // use the same tag as the command they answer.
    const auto t = [tag](int n) { return 'A' + QByteArray::number(tag + n); };
    return {"C: " + t(0) + " EXAMINE \"INBOX\"",
            "S: " + t(0) + " OK [READ-ONLY] done",
            "C: " + t(1) + " UID SEARCH UNSEEN",
            "S: * SEARCH\r\n" + t(1) + " OK done",
            "C: " + t(2) + " LOGOUT",
            "S: * BYE\r\n" + t(2) + " OK bye"};
}

// A CAPA reply that offers USER beside the given SASL mechanisms. It ends with the lone dot of a
// multi-line reply, to which Play adds the last line end. Rows about a server without USER, or
// without SASL, write their reply out instead.
QByteArray Capa(const QByteArray& sasl)
{
    return "S: +OK\r\nUSER\r\nSASL " + sasl + "\r\nPIPELINING\r\n.";
}

// Answers with the tokens queued, the last one again once they run out; "!" as a token is an
// answer that asks to sign in again.
class FakeTokens : public AccessTokens
{
public:
    // Indexed by requests, so the first token answers the first request. Play numbers its
    // placeholders by the same list, from 1.
    QStringList tokens;
    // Counts refused answers ("!") as well as tokens. Tests compare it to prove that no token was
    // asked for, or that a refusal led to just one more request.
    int requests = 0;
    // The tokens reported back as not accepted, in the order of the reports.
    QStringList refused;
    QString note; // beside every token

    void Request(const SettingsValues::Account& account, QObject* context, Done done) override
    {
        QCOMPARE(account.User, User);
        // The inner value() is the fallback once the queue has run out. With one token queued, the
        // second request asks for index 1, finds nothing and gets index 0 again; the test of the
        // check cycle relies on this. With an empty list both calls yield an empty string instead
        // of reading out of bounds.
        const QString token = tokens.value(requests, tokens.value(tokens.size() - 1));
        ++requests;
        Answer answer;
        if (token == u'!') {
            answer.signInAgain = true;
            answer.error = QStringLiteral("invalid_grant");
        } else {
            answer.token = token;
            answer.note = note;
        }
        // Answers from the event loop, after Request has returned, as a real source that has to
        // ask a server would. The lambda holds copies of done and answer because the locals are
        // gone by then, and with context as receiver the call is dropped if that object is
        // destroyed first.
        QTimer::singleShot(0, context, [done, answer] { done(answer); });
    }
    // Records the report and nothing more: the queue does not move here. The next Request gets a
    // fresh token because requests has already been counted up.
    void Refused(const SettingsValues::Account& account, const QString& token) override
    {
        QCOMPARE(account.User, User);
        refused << token;
    }
};

// Adds the way of signing in to the accounts that FakeSettings hands out, so that a test can
// switch all of them from passwords to tokens with one assignment.
class SignInSettings : public FakeSettings
{
public:
    // Read at each AccountAt call and not copied into the accounts, so it may be set before or
    // after the account list.
    SignIn auth = SignIn::Password;
    SettingsValues::Account AccountAt(int i) const override
    {
        SettingsValues::Account account = FakeSettings::AccountAt(i);
        account.Auth = auth;
        return account;
    }
};

} // namespace

// The macro specialises a template of Qt, so it has to stand at global scope, after the unnamed
// namespace has been closed. tokenMayGo and tokenInTheClear aside, mode travels as an int: see
// AddColumns.
Q_DECLARE_METATYPE(Mode)

// How a conversation signs in, against a scripted server: the mechanism chosen from what the
// server offers and how the connection is secured, the exact exchange of each, what a refusal
// or a lying server leads to, and that nothing secret reaches the log.
class tst_SignIn : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    // QtTest calls a slot ending in _data first to fill the table, then the slot of the same name
    // once for each row.
    void pop3_data();
    void pop3();
    void imap_data();
    void imap();
    void tokens_data();
    void tokens();
    void tokenMayGo_data();
    void tokenMayGo();
    void tokenInTheClear_data();
    void tokenInTheClear();
    void aNoteBesideTheTokenIsLogged();
    void cycleHandsItsTokensToEverySession();

private:
    // The columns that Run fetches by name; shared by the password tests of both protocols.
    void AddColumns();
    // Plays one row of pop3_data or imap_data and checks it. It fetches all columns but the
    // transcript itself, so it can be called just from a test that has those columns.
    void Run(bool imap, const QByteArrayList& transcript);
    // Plays the transcript: "C: " a line the client must send, "S: " what the server sends (a
    // line end added), "TLS" the server's side of a handshake, "CLOSE" a close. @OAUTHBEARER1@
    // and the like stand for the base64 of a token's first message, made with the port.
    void Play(const QByteArrayList& transcript);

    // Made once for all tests, since init leaves it alone; making keys anew for each row would
    // gain nothing.
    TestCertificates m_certificates;
    // The session holds this object's address, so init assigns a new value to it instead of
    // creating another object.
    SignInSettings m_settings;
    FakeTokens m_tokens;
    // Replaced before each row, so connection counts and failures start at zero and the port may
    // differ from row to row.
    std::unique_ptr<ScriptedPop3Server> m_server;
    std::unique_ptr<FakeMailWindow> m_window;
    std::unique_ptr<OneSession> m_one;
};

void tst_SignIn::initTestCase()
{
    QVERIFY2(m_certificates.Make(), qPrintable(m_certificates.Error()));
    // The list of extra authorities is static in TextSocket, so it reaches the sockets that
    // sessions create on their own. Without the test's authority, rows that start with "TLS" would
    // end at the certificate and no sign-in would be seen.
    TextSocket::SetExtraCaCertificates({m_certificates.Ca()});
}

void tst_SignIn::cleanupTestCase() { TextSocket::SetExtraCaCertificates({}); }

// QtTest runs this before each test function and before each row of a table, so a failed row
// leaves no tokens, log or half-played script to the next one.
void tst_SignIn::init()
{
    m_settings = SignInSettings();
    m_tokens = FakeTokens();
    m_server = std::make_unique<ScriptedPop3Server>();
    m_window = std::make_unique<FakeMailWindow>();
    m_one = std::make_unique<OneSession>(m_window.get(), &m_settings);
    m_one->SetReplyTimeOut(3000);
    // The server picks its port when it is created, so the session has to be told anew each time.
    // Accounts used through m_one therefore need no port of their own.
    m_one->SetPort(m_server->Port());
    // SCRAM normally takes a random nonce, which would change proof and signature with each run.
    // With the fixed one the session has to reproduce the constants above byte for byte.
    m_one->Options().scramNonce = [] { return ScramNonce; };
}

// Translates a transcript into the steps of one or more connections. Nothing is sent or awaited
// here: the steps run when the session connects, and mismatches show up later in the server's
// Failures().
void tst_SignIn::Play(const QByteArrayList& transcript)
{
    const quint16 port = m_server->Port();
    const auto message = [port](const QByteArray& name, const QByteArray& token) {
        // The literal is split after "\x01" because a hex escape takes in as many hex digits as
        // follow: "\x01auth" would read the "a" as part of the escape. "\x01host" and "\x01port"
        // need no split, as h and p are no hex digits.
        if (name == "OAUTHBEARER")
            return B("n,a=user,\x01host=127.0.0.1\x01port=" + QByteArray::number(port) +
                     "\x01"
                     "auth=Bearer " +
                     token + "\x01\x01");
        // XOAUTH2 has no header and no host, just the user and the bearer token. The literal is
        // split for the same reason as above.
        return B("user=user\x01"
                 "auth=Bearer " +
                 token + "\x01\x01");
    };
    // Each call of Script() is taken as the script of one further connection, which is why the
    // pointer is fetched once here and again at "NEXT".
    ScriptedPop3Server::Steps* steps = &m_server->Script();
    // Takes a copy of each line, since the placeholders are replaced in place and the caller's
    // transcript has to stay as it is.
    for (QByteArray line : transcript) {
        for (qsizetype i = 0; i < m_tokens.tokens.size(); ++i) {
            // Placeholders count from 1 and the number follows the mechanism's name directly:
            // "@XOAUTH21@" is XOAUTH2 with the first token, "@XOAUTH22@" the same with the second.
            // When no tokens are queued the loop does nothing.
            const QByteArray n = QByteArray::number(i + 1);
            const QByteArray token = m_tokens.tokens[i].toLatin1();
            line.replace("@OAUTHBEARER" + n + '@', message("OAUTHBEARER", token));
            line.replace("@XOAUTH2" + n + '@', message("XOAUTH2", token));
        }
        // Both prefixes are three characters, the space included, so "C: " alone expects an empty
        // line. A multi-line reply is one "S: " entry with its inner line ends written out; just
        // the last one is added. A line that fits no branch is dropped silently, so a mistyped
        // prefix such as "C:CAPA" would leave the step out.
        if (line.startsWith("C: "))
            steps->Expect(line.mid(3) + "\r\n");
        else if (line.startsWith("S: "))
            steps->Send(line.mid(3) + "\r\n");
        else if (line == "TLS")
            steps->StartTls(m_certificates.Get(TestCertificates::Good).certificate,
                            m_certificates.Get(TestCertificates::Good).key);
        else if (line == "CLOSE")
            steps->Close();
        else if (line == "NEXT") // the conversation calls again
            steps = &m_server->Script();
    }
}

void tst_SignIn::AddColumns()
{
    // Rows fill the columns in this order with <<. Mode is stored as int here, and the rows cast
    // it.
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArrayList>("transcript");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("logged");
}

// In these rows the end of a transcript matters as much as its lines: where it stops after a
// refusal, the session is expected to try nothing further on that connection.
void tst_SignIn::pop3_data()
{
    AddColumns();
    const int none = int(Mode::None);
    const int tls = int(Mode::SslTls);
    const QByteArray greeting = "S: +OK ready";

    // PLAIN stands first in the server's list, yet SCRAM is expected: the session's own ranking
    // decides, not the server's order. The logged text is one unbroken piece, so CAPA, the
    // challenges and the sign-in's "+OK" must leave no line between the mechanism's name and the
    // reply to STAT.
    QTest::newRow("SCRAM first, the server's signature checked")
        << none << Password
        << QByteArrayList{greeting, "C: CAPA", Capa("PLAIN SCRAM-SHA-256 CRAM-MD5")} +
               ScramExchange("AUTH SCRAM-SHA-256", ScramServerFinal) +
               QByteArrayList{"C: ", "S: +OK logged in"} + Pop3End
        << Kind::Ok << QStringLiteral("+OK ready\r\nAUTH SCRAM-SHA-256\r\n+OK 0 0\r\n");
    // The session answers the wrong signature with "*", which cancels the exchange. PLAIN is on
    // offer and the connection is encrypted, but a server that cannot prove it knows the secret
    // must not be given the password next, so no further command is scripted.
    QTest::newRow("SCRAM's signature does not match: failed, nothing weaker tried")
        << tls << Password
        << QByteArrayList{"TLS", greeting, "C: CAPA", Capa("SCRAM-SHA-256 PLAIN")} +
               ScramExchange("AUTH SCRAM-SHA-256", ScramWrongFinal) + QByteArrayList{"C: *"}
        << Kind::LoginRefused << QStringLiteral("サーバーの署名が一致しません");
    // Here the server says "+OK" right after the client's proof and skips its own. Taking that as
    // success would make the signature check pointless, so the outcome is a refused login and no
    // STAT follows.
    QTest::newRow("SCRAM accepted without the server's signature")
        << none << Password
        << QByteArrayList{greeting,
                          "C: CAPA",
                          Capa("SCRAM-SHA-256"),
                          "C: AUTH SCRAM-SHA-256 " + B(ScramClientFirst),
                          "S: + " + B(ScramServerFirst),
                          "C: " + B(ScramClientFinal),
                          "S: +OK welcome"}
        << Kind::LoginRefused << QStringLiteral("サーバーが署名を示さないままログインを認めました");
    // A refusal by the server, unlike a wrong signature, lets the session go on to the next
    // mechanism on the same connection. After PLAIN has failed too, USER and PASS are not tried
    // although CAPA lists USER: one fallback is the limit.
    QTest::newRow("SCRAM refused: PLAIN next, once")
        << tls << Password
        << QByteArrayList{"TLS",
                          greeting,
                          "C: CAPA",
                          Capa("SCRAM-SHA-256 PLAIN"),
                          "C: AUTH SCRAM-SHA-256 " + B(ScramClientFirst),
                          "S: -ERR [AUTH] no SCRAM secret for this user",
                          "C: AUTH PLAIN " + B(QByteArray("\0user\0pencil", 12)),
                          "S: -ERR [AUTH] Authentication failed"}
        << Kind::LoginRefused
        << QStringLiteral("-ERR [AUTH] no SCRAM secret for this user\r\nSCRAM-SHA-256 "
                          "でログインできなかったため、次の方式で試します\r\nAUTH PLAIN\r\n"
                          "-ERR [AUTH] Authentication failed");
    // The server reports the failure inside the exchange, as an e= message where the signature
    // would be. The session still has to cancel with "*" and read the "-ERR" that answers it;
    // otherwise that line would be taken for the reply to USER.
    QTest::newRow("SCRAM refused: USER and PASS next")
        << tls << Password
        << QByteArrayList{"TLS",
                          greeting,
                          "C: CAPA",
                          Capa("SCRAM-SHA-256"),
                          "C: AUTH SCRAM-SHA-256 " + B(ScramClientFirst),
                          "S: + " + B(ScramServerFirst),
                          "C: " + B(ScramClientFinal),
                          "S: + " + B("e=invalid-proof"),
                          "C: *",
                          "S: -ERR [AUTH] Authentication failed",
                          "C: USER user",
                          "S: +OK",
                          "C: PASS pencil",
                          "S: +OK in"} +
               Pop3End
        << Kind::Ok << QStringLiteral("次の方式で試します\r\n+OK\r\n+OK 0 0");
    // The message is NUL, user, NUL, password: 1 + 4 + 1 + 6 = 12 bytes. The length has to be
    // given, since a QByteArray made from the bare literal would end at the leading NUL and be
    // empty.
    QTest::newRow("PLAIN inside TLS, with its initial response")
        << tls << Password
        << QByteArrayList{"TLS",
                          greeting,
                          "C: CAPA",
                          Capa("PLAIN LOGIN"),
                          "C: AUTH PLAIN " + B(QByteArray("\0user\0pencil", 12)),
                          "S: +OK in"} +
               Pop3End
        << Kind::Ok << QStringLiteral("AUTH PLAIN\r\n+OK 0 0");
    // With the six bytes around the user name the message is 236 bytes, 316 in base64. Behind
    // "AUTH PLAIN " that makes 327 characters, past the 255 octets a POP3 command line may have,
    // so the session is expected to send the bare command and wait for the empty challenge.
    const QString longPassword(230, u'p');
    QTest::newRow("PLAIN too long for the command line: after the server's challenge")
        << tls << longPassword
        << QByteArrayList{"TLS",
                          greeting,
                          "C: CAPA",
                          Capa("PLAIN"),
                          "C: AUTH PLAIN",
                          "S: + ",
                          "C: " + B(QByteArray("\0user\0", 6) + longPassword.toLatin1()),
                          "S: +OK in"} +
               Pop3End
        << Kind::Ok << QStringLiteral("AUTH PLAIN\r\n+OK 0 0");
    // PLAIN and LOGIN would show the password to anyone on the wire when there is no TLS; CRAM-MD5
    // sends a digest, so it is chosen although it is listed last.
    QTest::newRow("no TLS: CRAM-MD5 instead of PLAIN or USER")
        << none << Password
        << QByteArrayList{greeting,
                          "C: CAPA",
                          Capa("PLAIN LOGIN CRAM-MD5"),
                          "C: AUTH CRAM-MD5",
                          "S: + " + B(CramChallenge),
                          "C: " + Cram(Password),
                          "S: +OK in"} +
               Pop3End
        << Kind::Ok << QStringLiteral("AUTH CRAM-MD5\r\n+OK 0 0");
    // Two other ways remain after the refusal, APOP through the greeting's timestamp and USER
    // through CAPA, and the transcript allows neither. Offering CRAM-MD5 marks a server that can
    // do without the readable password, so a refusal must not lead to sending it.
    QTest::newRow("no TLS: CRAM-MD5 refused, the password never sent readable")
        << none << Password
        << QByteArrayList{greeting + ' ' + ApopStamp,
                          "C: CAPA",
                          Capa("PLAIN CRAM-MD5"),
                          "C: AUTH CRAM-MD5",
                          "S: + " + B(CramChallenge),
                          "C: " + Cram(Password),
                          "S: -ERR [AUTH] Authentication failed"}
        << Kind::LoginRefused << QStringLiteral("-ERR [AUTH] Authentication failed");
    // The timestamp already is the challenge, so the sign-in takes a single command. Just the word
    // APOP is logged, without user and digest.
    QTest::newRow("no TLS: APOP from the greeting's timestamp, without CAPA")
        << none << Password
        << QByteArrayList{greeting + ' ' + ApopStamp, "C: APOP user " + Apop(Password),
                          "S: +OK in"} +
               Pop3End
        << Kind::Ok << QStringLiteral("\r\nAPOP\r\n+OK 0 0");
    // PLAIN without TLS hides no more than USER and PASS do, so it brings no change of method.
    // This is the case where the password does go out readable, because the server offers nothing
    // that would hide it.
    QTest::newRow("no TLS, PLAIN offered alone: USER and PASS as always")
        << none << Password
        << QByteArrayList{greeting,      "C: CAPA",        Capa("PLAIN"), "C: USER user",
                          "S: +OK user", "C: PASS pencil", "S: +OK in"} +
               Pop3End
        << Kind::Ok << QStringLiteral("+OK ready\r\n+OK user\r\n+OK 0 0");
    QTest::newRow("inside TLS, no SASL: USER and PASS")
        << tls << Password
        << QByteArrayList{"TLS",          greeting,      "C: CAPA",        "S: +OK\r\nUSER\r\n.",
                          "C: USER user", "S: +OK user", "C: PASS pencil", "S: +OK in"} +
               Pop3End
        << Kind::Ok << QStringLiteral("+OK user\r\n+OK 0 0");
    // SASL LOGIN only where CAPA leaves USER out; its challenges may say anything.
    const QByteArrayList login = {"C: AUTH LOGIN", "S: + " + B("Username:"), "C: " + B("user"),
                                  "S: + " + B("Password:"), "C: " + B("pencil")};
    // PLAIN is listed too, but without TLS the session is expected to take LOGIN.
    QTest::newRow("no TLS, CAPA without USER: AUTH LOGIN")
        << none << Password
        << QByteArrayList{greeting, "C: CAPA", "S: +OK\r\nSASL PLAIN LOGIN\r\n."} + login +
               QByteArrayList{"S: +OK in"} + Pop3End
        << Kind::Ok << QStringLiteral("+OK ready\r\nAUTH LOGIN\r\n+OK 0 0");
    // The server's prompts are empty and "Passwort" here. The session has to go by their order,
    // the user name first and the password second, and not by their text.
    QTest::newRow("inside TLS, CAPA without USER: SCRAM refused, AUTH LOGIN next")
        << tls << Password
        << QByteArrayList{"TLS",
                          greeting,
                          "C: CAPA",
                          "S: +OK\r\nSASL SCRAM-SHA-256 LOGIN\r\n.",
                          "C: AUTH SCRAM-SHA-256 " + B(ScramClientFirst),
                          "S: -ERR [AUTH] no SCRAM secret for this user",
                          "C: AUTH LOGIN",
                          "S: + ",
                          "C: " + B("user"),
                          "S: + " + B("Passwort"),
                          "C: " + B("pencil"),
                          "S: +OK in"} +
               Pop3End
        << Kind::Ok << QStringLiteral("次の方式で試します\r\nAUTH LOGIN\r\n+OK 0 0");
    // The session gives up the exchange with "*" and computes no digest over a challenge it could
    // not decode.
    QTest::newRow("a challenge that is not base64 is cancelled")
        << none << Password
        << QByteArrayList{greeting,           "C: CAPA",           Capa("CRAM-MD5"),
                          "C: AUTH CRAM-MD5", "S: + <not base64>", "C: *"}
        << Kind::LoginRefused << QStringLiteral("サーバーの認証チャレンジが正しくありません");
    // 20000 is a multiple of four and "A" belongs to the alphabet, so the challenge is valid
    // base64 and fails by its length alone. The outcome is CutOff and not a refused login, and no
    // "*" is expected: the session stops receiving instead of answering.
    QTest::newRow("a challenge past its cap is cut off")
        << none << Password
        << QByteArrayList{greeting, "C: CAPA", Capa("CRAM-MD5"), "C: AUTH CRAM-MD5",
                          "S: + " + QByteArray(20000, 'A')}
        << Kind::CutOff << QStringLiteral("受信データが大きすぎるため受信を打ち切りました");
    // The same password in two encodings, 15 bytes here and 10 bytes in kanaCp932. An account
    // whose password was set in the older encoding refuses the first and takes the second.
    const QByteArray kanaUtf8 = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x91\xE3\x82\xB9";
    const QByteArray kanaCp932 = "\x93\xFA\x96{\x8C\xEA\x83p\x83X";
    // Six bytes with an explicit length, as both NULs have to survive; the password's bytes are
    // appended in either encoding.
    const QByteArray plainHead("\0user\0", 6);
    // The refused session says QUIT, and the server closes without a reply. On the second
    // connection SCRAM is on offer as well, yet PLAIN is expected again: the new attempt changes
    // the encoding of the password and keeps the mechanism.
    QTest::newRow("PLAIN refused in UTF-8: again in code page 932 on a new connection")
        << tls << QString::fromUtf8(kanaUtf8)
        << QByteArrayList{"TLS",
                          greeting,
                          "C: CAPA",
                          Capa("PLAIN"),
                          "C: AUTH PLAIN " + B(plainHead + kanaUtf8),
                          "S: -ERR [AUTH] Authentication failed",
                          "C: QUIT",
                          "CLOSE",
                          "NEXT",
                          "TLS",
                          greeting,
                          "C: CAPA",
                          Capa("PLAIN SCRAM-SHA-256"),
                          "C: AUTH PLAIN " + B(plainHead + kanaCp932),
                          "S: +OK in"} +
               Pop3End
        << Kind::Ok << QStringLiteral("で送り直すため、接続し直します\r\n");
    // The user name is sent unchanged on both connections; just the password's bytes differ. The
    // prompts have to be answered from the start again, as nothing carries over from the closed
    // connection.
    QTest::newRow("AUTH LOGIN refused in UTF-8: again in code page 932 on a new connection")
        << tls << QString::fromUtf8(kanaUtf8)
        << QByteArrayList{"TLS",
                          greeting,
                          "C: CAPA",
                          "S: +OK\r\nSASL LOGIN\r\n.",
                          "C: AUTH LOGIN",
                          "S: + " + B("Username:"),
                          "C: " + B("user"),
                          "S: + " + B("Password:"),
                          "C: " + B(kanaUtf8),
                          "S: -ERR [AUTH] Authentication failed",
                          "C: QUIT",
                          "CLOSE",
                          "NEXT",
                          "TLS",
                          greeting,
                          "C: CAPA",
                          "S: +OK\r\nSASL LOGIN\r\n.",
                          "C: AUTH LOGIN",
                          "S: + " + B("Username:"),
                          "C: " + B("user"),
                          "S: + " + B("Password:"),
                          "C: " + B(kanaCp932),
                          "S: +OK in"} +
               Pop3End
        << Kind::Ok << QStringLiteral("で送り直すため、接続し直します\r\n");
    const QString unpreparable = QStringLiteral("pen\u0007cil");
    // No AUTH SCRAM-SHA-256 is expected at all: the session finds out before sending anything and
    // passes on to PLAIN, which takes the password's UTF-8 bytes as they are.
    QTest::newRow("a password SCRAM cannot prepare goes in the next mechanism")
        << tls << unpreparable
        << QByteArrayList{"TLS",
                          greeting,
                          "C: CAPA",
                          Capa("SCRAM-SHA-256 PLAIN"),
                          "C: AUTH PLAIN " + B(QByteArray("\0user\0", 6) + unpreparable.toUtf8()),
                          "S: +OK in"} +
               Pop3End
        << Kind::Ok << QStringLiteral("AUTH PLAIN\r\n+OK 0 0");
}

// The caller passes the transcript and the protocol; the rest comes from the current row. The
// account and the script are in place before the check starts, and the server is examined after
// its last connection has ended.
void tst_SignIn::Run(bool imap, const QByteArrayList& transcript)
{
    QFETCH(int, mode);
    QFETCH(QString, password);
    QFETCH(Kind, kind);
    QFETCH(QString, logged);
    FakeAccount account{QStringLiteral("127.0.0.1"), User, password};
    account.security = qint16(mode);
    account.protocol = imap ? SettingsValues::Imap : SettingsValues::Pop3;
    m_settings.accounts = {account};
    Play(transcript);
    QVERIFY(m_one->CheckMailbox(1, 10000));
    // The count is read after the check, so a row with a second connection waits for that one.
    // Without the wait, a step still under way on the server's side could be missed by the look at
    // Failures().
    QVERIFY(m_server->WaitForDisconnect(m_server->ConnectionCount(), 5000));
    // Looked at before the outcome, because a line the server did not expect explains a wrong
    // outcome better than the outcome itself.
    QVERIFY2(m_server->Failures().isEmpty(), qPrintable(m_server->Failures().join(u'\n')));
    QVERIFY2(m_one->Outcome().kind == kind, qPrintable(m_one->Outcome().text));
    QVERIFY2(m_window->log.contains(logged), qPrintable(m_window->log));
    // Neither the password nor anything the client sent after a mechanism's name is logged.
    QVERIFY2(!m_window->log.contains(password), qPrintable(m_window->log));
    // Takes the secrets to look for from the transcript itself, so a new row is covered without
    // further work. Server lines are skipped, since many of them are meant to be logged.
    for (const QByteArray& line : transcript) {
        if (!line.startsWith("C: "))
            continue;
        // Splitting an empty line still gives one empty word, so last() has something to return
        // for "C: ".
        const QByteArrayList words = line.mid(3).split(' ');
        const QByteArray data = words.last();
        // Tells a sign-in command from others. POP3 has its verb in the first word, IMAP behind
        // the tag in the second.
        const bool named = words.size() > 1 &&
                           (words[0] == "AUTH" || words[0] == "APOP" || words[1] == "AUTHENTICATE");
        // A lone word is an answer to a challenge; the size limit leaves out "*" and the empty
        // line. A command counts once it carries data: "AUTH PLAIN x" has 3 words and passes the
        // limit of 2, and "A1 AUTHENTICATE PLAIN x" has 4 against 3, as imap adds one for the tag.
        // "AUTH CRAM-MD5" has just 2, and its last word is a name that may be logged. CAPA, STAT
        // and QUIT are lone words of four characters too, so they must not appear in the log
        // either.
        if (data.size() >= 4 && (words.size() == 1 || (named && words.size() > 2 + imap)))
            QVERIFY2(!m_window->log.contains(QString::fromLatin1(data)), data.constData());
    }
}

void tst_SignIn::pop3()
{
    QFETCH(QByteArrayList, transcript);
    Run(false, transcript);
}

// The greetings here carry the capabilities, so no CAPABILITY command is scripted. The sign-in
// starts with tag A1.
void tst_SignIn::imap_data()
{
    AddColumns();
    const int none = int(Mode::None);
    const int tls = int(Mode::SslTls);

    QTest::newRow("SCRAM with SASL-IR, the server's signature checked")
        << none << Password
        << QByteArrayList{"S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=SCRAM-SHA-256 AUTH=PLAIN] "
                          "ready"} +
               ScramExchange("A1 AUTHENTICATE SCRAM-SHA-256", ScramServerFinal) +
               QByteArrayList{"C: ", "S: A1 OK Logged in"} + ImapEnd(2)
        << Kind::Ok << QStringLiteral("ready\r\nA1 AUTHENTICATE SCRAM-SHA-256\r\nA2 OK");
    // Without SASL-IR the first message may not stand on the command line. ScramExchange puts it
    // there, so the steps are written out, with an empty challenge in between.
    QTest::newRow("SCRAM without SASL-IR: its first message after the empty challenge")
        << none << Password
        << QByteArrayList{"S: * OK [CAPABILITY IMAP4rev1 AUTH=SCRAM-SHA-256] ready",
                          "C: A1 AUTHENTICATE SCRAM-SHA-256",
                          "S: + ",
                          "C: " + B(ScramClientFirst),
                          "S: + " + B(ScramServerFirst),
                          "C: " + B(ScramClientFinal),
                          "S: + " + B(ScramServerFinal),
                          "C: ",
                          "S: A1 OK Logged in"} +
               ImapEnd(2)
        << Kind::Ok << QStringLiteral("A1 AUTHENTICATE SCRAM-SHA-256\r\n");
    QTest::newRow("SCRAM's signature does not match")
        << none << Password
        << QByteArrayList{"S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=SCRAM-SHA-256] ready"} +
               ScramExchange("A1 AUTHENTICATE SCRAM-SHA-256", ScramWrongFinal) +
               QByteArrayList{"C: *"}
        << Kind::LoginRefused << QStringLiteral("サーバーの署名が一致しません");
    QTest::newRow("SCRAM accepted without the server's signature")
        << none << Password
        << QByteArrayList{"S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=SCRAM-SHA-256] ready",
                          "C: A1 AUTHENTICATE SCRAM-SHA-256 " + B(ScramClientFirst),
                          "S: + " + B(ScramServerFirst), "C: " + B(ScramClientFinal),
                          "S: A1 OK welcome"}
        << Kind::LoginRefused << QStringLiteral("サーバーが署名を示さないままログインを認めました");
    // All but the last character of the challenge belong to the base64 alphabet. A decoder that
    // skips foreign characters, as QByteArray::fromBase64 does by default, would accept it; the
    // session has to refuse it.
    QTest::newRow("a challenge that is not base64 is cancelled")
        << none << Password
        << QByteArrayList{"S: * OK [CAPABILITY IMAP4rev1 AUTH=CRAM-MD5] ready",
                          "C: A1 AUTHENTICATE CRAM-MD5", "S: + PDE4OTYu*", "C: *"}
        << Kind::LoginRefused << QStringLiteral("サーバーの認証チャレンジが正しくありません");
    // The refused AUTHENTICATE has used up A1, so LOGIN goes out as A2 on the same connection. Its
    // refusal ends the check, and the log gives the server's line first and the program's
    // explanation after it.
    QTest::newRow("SCRAM refused: LOGIN next, once")
        << tls << Password
        << QByteArrayList{"TLS",
                          "S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=SCRAM-SHA-256] ready",
                          "C: A1 AUTHENTICATE SCRAM-SHA-256 " + B(ScramClientFirst),
                          "S: A1 NO [AUTHENTICATIONFAILED] no",
                          "C: A2 LOGIN \"user\" \"pencil\"",
                          "S: A2 NO [AUTHENTICATIONFAILED] Authentication failed."}
        << Kind::LoginRefused
        << QStringLiteral("A2 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"
                          "ユーザー名またはパスワードが違います");
    QTest::newRow("PLAIN inside TLS with SASL-IR")
        << tls << Password
        << QByteArrayList{"TLS", "S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] ready",
                          "C: A1 AUTHENTICATE PLAIN " + B(QByteArray("\0user\0pencil", 12)),
                          "S: A1 OK in"} +
               ImapEnd(2)
        << Kind::Ok << QStringLiteral("A1 AUTHENTICATE PLAIN\r\n");
    // The challenge is a bare "+" without the space that other rows send; the session has to
    // accept both.
    QTest::newRow("PLAIN inside TLS without SASL-IR")
        << tls << Password
        << QByteArrayList{"TLS",
                          "S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready",
                          "C: A1 AUTHENTICATE PLAIN",
                          "S: +",
                          "C: " + B(QByteArray("\0user\0pencil", 12)),
                          "S: A1 OK in"} +
               ImapEnd(2)
        << Kind::Ok << QStringLiteral("A1 AUTHENTICATE PLAIN\r\n");
    // LOGINDISABLED rules out the LOGIN command, which leaves the challenge mechanism as the way
    // in.
    QTest::newRow("no TLS, LOGINDISABLED: CRAM-MD5")
        << none << Password
        << QByteArrayList{"S: * OK [CAPABILITY IMAP4rev1 LOGINDISABLED AUTH=CRAM-MD5] ready",
                          "C: A1 AUTHENTICATE CRAM-MD5", "S: + " + B(CramChallenge),
                          "C: " + Cram(Password), "S: A1 OK in"} +
               ImapEnd(2)
        << Kind::Ok << QStringLiteral("A1 AUTHENTICATE CRAM-MD5\r\n");
    QTest::newRow("no TLS, PLAIN offered: LOGIN as always")
        << none << Password
        << QByteArrayList{"S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] ready",
                          "C: A1 LOGIN \"user\" \"pencil\"", "S: A1 OK in"} +
               ImapEnd(2)
        << Kind::Ok << QStringLiteral("A2 OK [READ-ONLY] done");
    // The server announces SASL-IR, yet the user name is expected after the first prompt and not
    // on the command line.
    QTest::newRow("inside TLS, LOGINDISABLED: AUTHENTICATE LOGIN, never with SASL-IR")
        << tls << Password
        << QByteArrayList{"TLS",
                          "S: * OK [CAPABILITY IMAP4rev1 SASL-IR LOGINDISABLED AUTH=LOGIN] ready",
                          "C: A1 AUTHENTICATE LOGIN",
                          "S: + " + B("Username:"),
                          "C: " + B("user"),
                          "S: + " + B("Password:"),
                          "C: " + B("pencil"),
                          "S: A1 OK in"} +
               ImapEnd(2)
        << Kind::Ok << QStringLiteral("A1 AUTHENTICATE LOGIN\r\nA2 OK");
    // The script ends with the greeting, so the session is expected to give up without sending a
    // sign-in. This is stricter than the POP3 row without USER, where AUTH LOGIN is used without
    // TLS.
    QTest::newRow("no TLS, LOGINDISABLED: no AUTHENTICATE LOGIN either")
        << none << Password
        << QByteArrayList{"S: * OK [CAPABILITY IMAP4rev1 LOGINDISABLED AUTH=LOGIN] ready"}
        << Kind::LoginRefused << QStringLiteral("(LOGINDISABLED)");
    // Both ways left are closed: LOGIN by the capability, and PLAIN because the connection is not
    // encrypted. The server's refusal of SCRAM is therefore the final result.
    QTest::newRow("SCRAM refused, LOGINDISABLED: nothing else to try")
        << none << Password
        << QByteArrayList{"S: * OK [CAPABILITY IMAP4rev1 SASL-IR LOGINDISABLED "
                          "AUTH=SCRAM-SHA-256 AUTH=PLAIN] ready",
                          "C: A1 AUTHENTICATE SCRAM-SHA-256 " + B(ScramClientFirst),
                          "S: A1 NO [AUTHENTICATIONFAILED] Authentication failed."}
        << Kind::LoginRefused << QStringLiteral("A1 NO [AUTHENTICATIONFAILED]");
}

void tst_SignIn::imap()
{
    QFETCH(QByteArrayList, transcript);
    Run(true, transcript);
}

// These rows run over TLS with an empty password, so a sign-in can succeed through a token alone.
void tst_SignIn::tokens_data()
{
    QTest::addColumn<bool>("imap");
    QTest::addColumn<QStringList>("tokens"); // empty: no AccessTokens at all
    QTest::addColumn<QByteArrayList>("transcript");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("logged");
    // The tokens the session is expected to report through Refused, in order. tokens() also
    // derives the number of requests from this list.
    QTest::addColumn<QStringList>("refused");

    const QString token = QStringLiteral("ya29.a0Af-short_token~1");
    const QString fresh = QStringLiteral("ya29.fresh/token+2==");
    // 403 characters. The XOAUTH2 message around it is 427 bytes, 572 in base64, so it does not
    // fit on a POP3 command line. The short token gives 47 bytes and 64 characters, which do fit.
    const QString longToken = QStringLiteral("EwB") + QString(400, u'x');
    const QByteArray capa = Capa("PLAIN OAUTHBEARER XOAUTH2");
    const QByteArray error = B(R"({"status":"invalid_token","scope":"x"})");

    // The server offers both token mechanisms, and PLAIN as well; OAUTHBEARER is the expected
    // choice.
    QTest::newRow("POP3 OAUTHBEARER with its initial response")
        << false << QStringList{token}
        << QByteArrayList{"TLS",
                          "S: +OK ready",
                          "C: CAPA",
                          capa,
                          "C: AUTH OAUTHBEARER @OAUTHBEARER1@",
                          "S: +OK in"} +
               Pop3End
        << Kind::Ok << QStringLiteral("AUTH OAUTHBEARER\r\n+OK 0 0") << QStringList();
    QTest::newRow("POP3 XOAUTH2, a long token after the server's challenge")
        << false << QStringList{longToken}
        << QByteArrayList{"TLS",
                          "S: +OK ready",
                          "C: CAPA",
                          Capa("PLAIN XOAUTH2"),
                          "C: AUTH XOAUTH2",
                          "S: + ",
                          "C: @XOAUTH21@",
                          "S: +OK in"} +
               Pop3End
        << Kind::Ok << QStringLiteral("AUTH XOAUTH2\r\n+OK 0 0") << QStringList();
    // With no list to choose from, XOAUTH2 is what the session tries.
    QTest::newRow("POP3 XOAUTH2 where CAPA names no mechanism")
        << false << QStringList{token}
        << QByteArrayList{"TLS", "S: +OK ready", "C: AUTH XOAUTH2 @XOAUTH21@", "S: +OK in"} +
               Pop3End
        << Kind::Ok << QStringLiteral("AUTH XOAUTH2\r\n") << QStringList();
    // The server first explains its refusal in a challenge, and the client has to send a short
    // answer before the "-ERR" comes. The session then reports the token as refused, asks for
    // another and connects anew; the second connection expects the second token.
    QTest::newRow("POP3 error challenge, then a fresh token on a new connection")
        << false << QStringList{token, fresh}
        << QByteArrayList{"TLS",
                          "S: +OK ready",
                          "C: CAPA",
                          capa,
                          "C: AUTH OAUTHBEARER @OAUTHBEARER1@",
                          "S: + " + error,
                          "C: AQ==",
                          "S: -ERR [AUTH] Authentication failed",
                          "C: QUIT",
                          "CLOSE",
                          "NEXT",
                          "TLS",
                          "S: +OK ready",
                          "C: CAPA",
                          capa,
                          "C: AUTH OAUTHBEARER @OAUTHBEARER2@",
                          "S: +OK in"} +
               Pop3End
        << Kind::Ok
        << QStringLiteral("(status: invalid_token)\r\n-ERR [AUTH] Authentication failed\r\n"
                          "アクセストークンを取得し直して、接続し直します")
        << QStringList{token};
    // XOAUTH2 answers the error challenge with an empty line, where OAUTHBEARER sends a short
    // dummy. The second refusal is reported like the first, hence both tokens in the last column,
    // but it leads to no third connection.
    QTest::newRow("POP3 refused twice: failed after one fresh token")
        << false << QStringList{token, fresh}
        << QByteArrayList{"TLS",
                          "S: +OK ready",
                          "C: CAPA",
                          Capa("XOAUTH2"),
                          "C: AUTH XOAUTH2 @XOAUTH21@",
                          "S: + " + error,
                          "C: ",
                          "S: -ERR [AUTH] Authentication failed",
                          "C: QUIT",
                          "CLOSE",
                          "NEXT",
                          "TLS",
                          "S: +OK ready",
                          "C: CAPA",
                          Capa("XOAUTH2"),
                          "C: AUTH XOAUTH2 @XOAUTH22@",
                          "S: -ERR [AUTH] Authentication failed"}
        << Kind::LoginRefused << QStringLiteral("ログインに失敗しました")
        << QStringList{token, fresh};
    // The token has been requested by the time CAPA arrives but is not sent, so it is not reported
    // as refused. The password mechanisms on offer are no substitute for an account that signs in
    // by token.
    QTest::newRow("POP3 server that takes no token")
        << false << QStringList{token}
        << QByteArrayList{"TLS", "S: +OK ready", "C: CAPA", Capa("PLAIN SCRAM-SHA-256")}
        << Kind::LoginRefused << QStringLiteral("OAUTHBEARER, XOAUTH2) に対応していません")
        << QStringList();
    // The answer carries an error instead of a token, so the session ends before it connects. The
    // source's error is logged first, the advice to sign in after it.
    QTest::newRow("sign in again: no server is called")
        << false << QStringList{QStringLiteral("!")} << QByteArrayList{} << Kind::SignInNeeded
        << QStringLiteral("invalid_grant\r\nサインインし直してください\r\n") << QStringList();
    QTest::newRow("no source of tokens: not checked")
        << true << QStringList() << QByteArrayList{} << Kind::NotChecked
        << QStringLiteral("アクセストークンを取得できないため、チェックしません") << QStringList();
    QTest::newRow("IMAP OAUTHBEARER with SASL-IR")
        << true << QStringList{token}
        << QByteArrayList{"TLS",
                          "S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=OAUTHBEARER "
                          "AUTH=XOAUTH2] ready",
                          "C: A1 AUTHENTICATE OAUTHBEARER @OAUTHBEARER1@", "S: A1 OK in"} +
               ImapEnd(2)
        << Kind::Ok << QStringLiteral("A1 AUTHENTICATE OAUTHBEARER\r\n") << QStringList();
    // The status holds a line break and markup, as JSON escapes inside a raw literal; the log is
    // expected to show "400b", so a server cannot start a log line of its own. Tags go on counting
    // across the new connection: LOGOUT was A2, so the second sign-in is A3 and ImapEnd starts at
    // 4.
    QTest::newRow("IMAP XOAUTH2 without SASL-IR, error challenge, fresh token")
        << true << QStringList{token, fresh}
        << QByteArrayList{"TLS",
                          "S: * OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] ready",
                          "C: A1 AUTHENTICATE XOAUTH2",
                          "S: + ",
                          "C: @XOAUTH21@",
                          "S: + " + B(R"({"status":"400\r\n<b>","schemes":"Bearer"})"),
                          "C: ",
                          "S: A1 NO [AUTHENTICATIONFAILED] Invalid credentials",
                          "C: A2 LOGOUT",
                          "CLOSE",
                          "NEXT",
                          "TLS",
                          "S: * OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] ready",
                          "C: A3 AUTHENTICATE XOAUTH2",
                          "S: + ",
                          "C: @XOAUTH22@",
                          "S: A3 OK in"} +
               ImapEnd(4)
        << Kind::Ok << QStringLiteral("(status: 400b)") << QStringList{token};
}

// Runs one row of tokens_data. Run is not used, as it looks for the password in the log and here
// the tokens are the secret.
void tst_SignIn::tokens()
{
    QFETCH(bool, imap);
    QFETCH(QStringList, tokens);
    QFETCH(QByteArrayList, transcript);
    QFETCH(Kind, kind);
    QFETCH(QString, logged);
    QFETCH(QStringList, refused);
    FakeAccount account{QStringLiteral("127.0.0.1"), User, QString()};
    account.security = qint16(Mode::SslTls);
    account.protocol = imap ? SettingsValues::Imap : SettingsValues::Pop3;
    m_settings.accounts = {account};
    m_settings.auth = SignIn::OAuth;
    m_tokens.tokens = tokens;
    // Left unset for an empty list, which is how a row describes a program without any source of
    // tokens.
    if (!tokens.isEmpty())
        m_one->Options().tokens = &m_tokens;
    Play(transcript);
    QVERIFY(m_one->CheckMailbox(1, 10000));
    // Rows that end before connecting have no connection whose end could be awaited.
    if (m_server->ConnectionCount() > 0)
        QVERIFY(m_server->WaitForDisconnect(m_server->ConnectionCount(), 5000));
    if (transcript.isEmpty()) {
        QCOMPARE(m_server->ConnectionCount(), 0);
    } else {
        QVERIFY2(m_server->Failures().isEmpty(), qPrintable(m_server->Failures().join(u'\n')));
    }
    QVERIFY2(m_one->Outcome().kind == kind, qPrintable(m_one->Outcome().text));
    QVERIFY2(m_window->log.contains(logged), qPrintable(m_window->log));
    QCOMPARE(m_tokens.refused, refused);
    // One request for the check and one more if a token was refused, however many were. Two
    // refusals in a row still make 2 requests; with no source of tokens there are 0.
    QCOMPARE(m_tokens.requests, tokens.isEmpty() ? 0 : 1 + int(!refused.isEmpty()));
    // "!" is the mark for a failed request and no secret, so it is left out of the search.
    for (const QString& t : std::as_const(tokens))
        QVERIFY2(t == u'!' || !m_window->log.contains(t), qPrintable(m_window->log));
    // Looks for the decoded first message in the log. The error challenge of the last IMAP row
    // holds this word too, so the session may log the status out of it but not the whole text.
    QVERIFY2(!m_window->log.contains(QStringLiteral("Bearer")), qPrintable(m_window->log));
}

void tst_SignIn::tokenMayGo_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<bool>("allowed");
    const QString remote = QStringLiteral("outlook.office365.com");
    QTest::newRow("TLS") << remote << Mode::SslTls << true;
    QTest::newRow("STARTTLS") << remote << Mode::StartTls << true;
    QTest::newRow("in the clear") << remote << Mode::None << false;
    QTest::newRow("in the clear, 127.0.0.1") << QStringLiteral("127.0.0.1") << Mode::None << true;
    QTest::newRow("in the clear, 127.8.9.10") << QStringLiteral("127.8.9.10") << Mode::None << true;
    QTest::newRow("in the clear, ::1") << QStringLiteral("::1") << Mode::None << true;
    QTest::newRow("in the clear, localhost") << QStringLiteral("LocalHost") << Mode::None << true;
    QTest::newRow("in the clear, a private address")
        << QStringLiteral("192.168.1.10") << Mode::None << false;
    // 0.0.0.0 reaches this machine on Linux, but it is no loopback address to go by.
    QTest::newRow("in the clear, 0.0.0.0") << QStringLiteral("0.0.0.0") << Mode::None << false;
    // A test for the prefix "127." or for a leading "localhost" would let this row and the next
    // one through, although both names can lead to any machine.
    QTest::newRow("in the clear, a name that begins like loopback")
        << QStringLiteral("127.0.0.1.example.com") << Mode::None << false;
    QTest::newRow("in the clear, a name under localhost")
        << QStringLiteral("localhost.example.com") << Mode::None << false;
    QTest::newRow("in the clear, no host") << QString() << Mode::None << false;
}

// Calls the rule directly; tokenInTheClear shows that a whole check obeys it.
void tst_SignIn::tokenMayGo()
{
    QFETCH(QString, host);
    QFETCH(Mode, mode);
    QFETCH(bool, allowed);
    QCOMPARE(MailSession::TokenMayGo(host, mode), allowed);
}

// An empty transcript stands for a check that must not reach the server at all.
void tst_SignIn::tokenInTheClear_data()
{
    QTest::addColumn<bool>("imap");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QByteArrayList>("transcript");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("logged");

    // 0.0.0.0 names no loopback address, yet it reaches the scripted server: without the
    // refusal, the token would be asked for and sent there.
    const QString refusal = QStringLiteral("暗号化しない接続ではアクセストークンを送らないため");
    QTest::newRow("POP3 in the clear to another host: nothing asked for or sent")
        << false << QStringLiteral("0.0.0.0") << QByteArrayList() << Kind::NotChecked << refusal;
    QTest::newRow("IMAP in the clear to another host: nothing asked for or sent")
        << true << QStringLiteral("0.0.0.0") << QByteArrayList() << Kind::NotChecked << refusal;
    QTest::newRow("POP3 in the clear to loopback, as to a local bridge")
        << false << QStringLiteral("127.0.0.1")
        << QByteArrayList{"S: +OK ready", "C: CAPA", Capa("XOAUTH2"), "C: AUTH XOAUTH2 @XOAUTH21@",
                          "S: +OK in"} +
               Pop3End
        << Kind::Ok << QStringLiteral("AUTH XOAUTH2\r\n");
    QTest::newRow("IMAP in the clear to loopback, as to a local bridge")
        << true << QStringLiteral("127.0.0.1")
        << QByteArrayList{"S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=OAUTHBEARER] ready",
                          "C: A1 AUTHENTICATE OAUTHBEARER @OAUTHBEARER1@", "S: A1 OK in"} +
               ImapEnd(2)
        << Kind::Ok << QStringLiteral("A1 AUTHENTICATE OAUTHBEARER\r\n");
}

void tst_SignIn::tokenInTheClear()
{
    QFETCH(bool, imap);
    QFETCH(QString, host);
    QFETCH(QByteArrayList, transcript);
    QFETCH(Kind, kind);
    QFETCH(QString, logged);
    FakeAccount account{host, User, QString()};
    account.security = qint16(Mode::None);
    account.protocol = imap ? SettingsValues::Imap : SettingsValues::Pop3;
    m_settings.accounts = {account};
    m_settings.auth = SignIn::OAuth;
    m_tokens.tokens = {QStringLiteral("bridge-token")};
    m_one->Options().tokens = &m_tokens;
    // Play would take a script from the server even for an empty transcript, one that no
    // connection comes for. Failures() is examined for these rows too, so it is not called.
    if (!transcript.isEmpty())
        Play(transcript);
    QVERIFY(m_one->CheckMailbox(1, 10000));
    if (m_server->ConnectionCount() > 0)
        QVERIFY(m_server->WaitForDisconnect(m_server->ConnectionCount(), 5000));
    QVERIFY2(m_server->Failures().isEmpty(), qPrintable(m_server->Failures().join(u'\n')));
    QCOMPARE(m_server->ConnectionCount(), transcript.isEmpty() ? 0 : 1);
    // Zero requests shows that the refusal comes before the token is fetched, and not merely
    // before it is sent.
    QCOMPARE(m_tokens.requests, transcript.isEmpty() ? 0 : 1);
    QVERIFY2(m_one->Outcome().kind == kind, qPrintable(m_one->Outcome().text));
    QVERIFY2(m_window->log.contains(logged), qPrintable(m_window->log));
    QVERIFY(!m_window->log.contains(QStringLiteral("bridge-token")));
}

void tst_SignIn::aNoteBesideTheTokenIsLogged()
{
    // A rotated refresh token that could not be stored: the sign-in goes on, and the account's
    // log tells, on a line of its own.
    m_tokens.tokens = {QStringLiteral("noted-token")};
    // The line break and the word behind it imitate a note that would pass for two lines of the
    // log.
    m_tokens.note = QStringLiteral("保存できませんでした\nQUIT");
    m_one->Options().tokens = &m_tokens;
    Play(QByteArrayList{"S: +OK ready", "C: AUTH XOAUTH2 @XOAUTH21@", "S: +OK in"} + Pop3End);
    FakeAccount account{QStringLiteral("127.0.0.1"), User, QString()};
    m_settings.accounts = {account};
    m_settings.auth = SignIn::OAuth;
    QVERIFY(m_one->CheckMailbox(1, 10000));
    QVERIFY2(m_one->Outcome().Ok(), qPrintable(m_one->Outcome().text));
    // startsWith places the note before the server's greeting, and the line break has become a
    // space, so the note stays on one line. The sign-in itself goes on as without a note.
    QVERIFY2(m_window->log.startsWith(QStringLiteral("保存できませんでした QUIT\r\n")),
             qPrintable(m_window->log));
}

// Goes through CheckCycle, which creates its sessions itself, so m_one and the options set on it
// play no part here.
void tst_SignIn::cycleHandsItsTokensToEverySession()
{
    const QString token = QStringLiteral("cycle-token");
    m_tokens.tokens = {token};
    // One script for each of the two accounts. Both expect the first placeholder, because the
    // queue holds a single token that FakeTokens hands out again.
    for (int i = 0; i < 2; ++i)
        Play(QByteArrayList{"S: +OK ready", "C: AUTH XOAUTH2 @XOAUTH21@", "S: +OK in"} + Pop3End);
    FakeAccount account{QStringLiteral("127.0.0.1"), User, QString()};
    // m_one's port does not reach the sessions of the cycle, so the account has to name the
    // server's port.
    account.port = m_server->Port();
    m_settings.accounts = {account, account};
    // The other tests of whole token sign-ins use SignIn::OAuth; with this value the source of
    // tokens has to be asked in the same way.
    m_settings.auth = SignIn::OnlineAccounts;
    // Declared before the cycle, which gets their addresses, so they outlive it.
    QTimer timCheck, timBeep;
    CheckCycle cycle(m_window.get(), &m_settings, &timCheck, &timBeep);
    cycle.SetReplyTimeOut(3000);
    cycle.SetAccessTokens(&m_tokens);
    QVERIFY(RunCheckToEnd(cycle));
    QVERIFY2(m_server->Failures().isEmpty(), qPrintable(m_server->Failures().join(u'\n')));
    QCOMPARE(m_server->ConnectionCount(), 2);
    // One request per session: the second account has the same user, and still the token of the
    // first is not reused without asking.
    QCOMPARE(m_tokens.requests, 2);
    QCOMPARE(m_window->outcomes.size(), 2);
    for (const auto& outcome : std::as_const(m_window->outcomes))
        QVERIFY2(outcome.second.Ok(), qPrintable(outcome.second.text));
}

QTEST_GUILESS_MAIN(tst_SignIn)
#include "tst_signin.moc"
