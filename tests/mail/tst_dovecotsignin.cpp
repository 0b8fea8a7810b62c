/*
 * Signs in to real Dovecot servers over POP3 and IMAP and checks which mechanism was used, both in
 * the client's log and in the server's. Four servers, one for each entry of Offers, are started
 * once and shared by the rows. A row names its server by index and gives the protocol, the
 * connection security and the credentials; the test turns these into an account, runs one mailbox
 * check and compares the outcome, the rows and the two logs. Because a server's log grows from row
 * to row, only the part added since the row began is read.
 */
#include "platform/ConnectionSecurity.h"
#include "platform/TextSocket.h"
#include "support/DovecotFixture.h"
#include "support/MailFakes.h"
#include "support/MessageFactory.h"
#include "support/OneSession.h"
#include "support/TestCertificates.h"

#include <QRegularExpression>
#include <QtTest>

#include <memory>

namespace {

using Kind = SessionOutcome::Kind;
using Mode = ConnectionSecurity::Mode;

// What each private server offers; the sign-in takes the strongest. The last one names
// LOGINDISABLED for IMAP, even inside TLS, where SASL LOGIN takes the LOGIN command's place.
const QByteArray Offers[] = {"scram-sha-256 cram-md5 plain login", "cram-md5 apop plain login",
                             "apop plain login", "cram-md5 login"};
// Sizes m_servers and bounds the loop over Offers, so it has to change together with that list.
constexpr int ServerCount = 4;

// Hanako's password: a space, quotes, a backslash and letters outside ASCII, which quoting or a
// wrong encoding would damage. The server is given it as UTF-8.
const QString Hanako = QStringLiteral("パス \"wörd\" \\x");

} // namespace

Q_DECLARE_METATYPE(Mode)

// The sign-in against a real server: private Dovecots offering SCRAM-SHA-256, CRAM-MD5, APOP
// and LOGIN, for POP3 and IMAP, each conversation checked from the server's side as well: its log
// names the mechanism of every authentication.
class tst_DovecotSignIn : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void mechanism_data();
    void mechanism();

private:
    TestCertificates m_certificates;
    // Indexed like Offers and the "server" column. Declared after m_certificates, so the servers
    // are destroyed before it.
    std::unique_ptr<DovecotFixture> m_servers[ServerCount];
};

void tst_DovecotSignIn::initTestCase()
{
    QVERIFY2(m_certificates.Make(), qPrintable(m_certificates.Error()));
    // Static, so it holds for every socket in the process until cleanupTestCase empties it again.
    TextSocket::SetExtraCaCertificates({m_certificates.Ca()});
    const TestCertificates::Identity& good = m_certificates.Get(TestCertificates::Good);
    const QByteArray message =
        MessageFactory::Compose(" a@example.jp", " hello", " Sun, 20 Dec 2026 09:00:00 +0900");
    for (int i = 0; i < ServerCount; ++i) {
        m_servers[i] = std::make_unique<DovecotFixture>();
        DovecotFixture& dovecot = *m_servers[i];
        dovecot.EnableTls(good.certificateFile, good.keyFile);
        dovecot.EnableImap();
        dovecot.SetMechanisms(Offers[i]);
        // Only the last server, so its IMAP rows have to sign in through AUTHENTICATE.
        if (i == 3)
            dovecot.SetImapCapability("+LOGINDISABLED");
        // One message for each user: an accepted sign-in must list exactly one row.
        dovecot.AddUser("alice", "alice-pw", {message});
        dovecot.AddUser("hanako", Hanako.toUtf8(), {message});
        QVERIFY2(dovecot.Start(), qPrintable(dovecot.Error()));
    }
}

void tst_DovecotSignIn::cleanupTestCase() { TextSocket::SetExtraCaCertificates({}); }

void tst_DovecotSignIn::mechanism_data()
{
    QTest::addColumn<int>("server");
    QTest::addColumn<bool>("imap");
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("used"); // by the server's log, in order
    // Text the client's log must hold: the command naming the mechanism, or the failure message.
    QTest::addColumn<QString>("logged");

    const QString alice = QStringLiteral("alice");
    const QString hanako = QStringLiteral("hanako");
    const QString pw = QStringLiteral("alice-pw");
    const QStringList scram{QStringLiteral("SCRAM-SHA-256")};
    const QStringList cram{QStringLiteral("CRAM-MD5")};
    const QStringList apop{QStringLiteral("APOP")};
    const QStringList plain{QStringLiteral("PLAIN")};
    const QStringList login{QStringLiteral("LOGIN")};

    QTest::newRow("POP3 SCRAM-SHA-256") << 0 << false << Mode::None << alice << pw << scram
                                        << QStringLiteral("AUTH SCRAM-SHA-256\r\n");
    QTest::newRow("POP3 SCRAM-SHA-256, a password of spaces, quotes and kana")
        << 0 << false << Mode::None << hanako << Hanako << scram
        << QStringLiteral("AUTH SCRAM-SHA-256\r\n");
    QTest::newRow("POP3 SCRAM-SHA-256 after STLS")
        << 0 << false << Mode::StartTls << alice << pw << scram
        << QStringLiteral("AUTH SCRAM-SHA-256\r\n");
    QTest::newRow("POP3 CRAM-MD5 in the clear") << 1 << false << Mode::None << hanako << Hanako
                                                << cram << QStringLiteral("AUTH CRAM-MD5\r\n");
    // Server 2 has no CRAM-MD5, which leaves APOP. The line breaks on both sides require the
    // command to be logged alone, without user or digest.
    QTest::newRow("POP3 APOP in the clear")
        << 2 << false << Mode::None << hanako << Hanako << apop << QStringLiteral("\r\nAPOP\r\n");
    // The same server as the row above, but inside TLS PLAIN is expected in place of APOP.
    QTest::newRow("POP3 PLAIN inside TLS") << 2 << false << Mode::SslTls << hanako << Hanako
                                           << plain << QStringLiteral("AUTH PLAIN\r\n");
    // The lists joined give SCRAM-SHA-256, CRAM-MD5: one fallback, and in the clear neither PLAIN
    // nor LOGIN.
    QTest::newRow("POP3 wrong password: SCRAM, then CRAM-MD5 once")
        << 0 << false << Mode::None << alice << QStringLiteral("wrong") << scram + cram
        << QStringLiteral("ログインに失敗しました");
    QTest::newRow("IMAP SCRAM-SHA-256") << 0 << true << Mode::None << hanako << Hanako << scram
                                        << QStringLiteral("AUTHENTICATE SCRAM-SHA-256\r\n");
    QTest::newRow("IMAP SCRAM-SHA-256 over IMAPS")
        << 0 << true << Mode::SslTls << alice << pw << scram
        << QStringLiteral("AUTHENTICATE SCRAM-SHA-256\r\n");
    QTest::newRow("IMAP CRAM-MD5 in the clear")
        << 1 << true << Mode::None << hanako << Hanako << cram
        << QStringLiteral("AUTHENTICATE CRAM-MD5\r\n");
    QTest::newRow("IMAP PLAIN after STARTTLS") << 2 << true << Mode::StartTls << hanako << Hanako
                                               << plain << QStringLiteral("AUTHENTICATE PLAIN\r\n");
    QTest::newRow("IMAP LOGIN over IMAPS, the LOGIN command disabled")
        << 3 << true << Mode::SslTls << hanako << Hanako << login
        << QStringLiteral("AUTHENTICATE LOGIN\r\n");
    QTest::newRow("IMAP in the clear, the LOGIN command disabled: CRAM-MD5")
        << 3 << true << Mode::None << hanako << Hanako << cram
        << QStringLiteral("AUTHENTICATE CRAM-MD5\r\n");
    QTest::newRow("IMAP wrong password: SCRAM, then PLAIN once inside TLS")
        << 0 << true << Mode::SslTls << alice << QStringLiteral("wrong") << scram + plain
        << QStringLiteral("ログインに失敗しました");
}

void tst_DovecotSignIn::mechanism()
{
    QFETCH(int, server);
    QFETCH(bool, imap);
    QFETCH(Mode, mode);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QStringList, used);
    QFETCH(QString, logged);
    DovecotFixture& dovecot = *m_servers[server];
    // Where this row's part of the shared log starts.
    const qsizetype logBefore = dovecot.Log().size();

    FakeAccount account{QStringLiteral("127.0.0.1"), user, password};
    account.protocol = imap ? SettingsValues::Imap : SettingsValues::Pop3;
    account.security = qint16(mode);
    // StartTls begins in the clear, so it shares the plain port with None; only SslTls has a port
    // of its own.
    if (imap)
        account.port = mode == Mode::SslTls ? dovecot.ImapsPort() : dovecot.ImapPort();
    else
        account.port = mode == Mode::SslTls ? dovecot.TlsPort() : dovecot.Port();
    FakeSettings settings;
    settings.accounts = {account};
    FakeMailWindow window;
    OneSession check(&window, &settings);
    check.SetReplyTimeOut(10000);
    // True for a refused password as well; whether the sign-in worked is told by Outcome().
    QVERIFY(check.CheckMailbox(1));

    // A row that is to be refused must use exactly this password.
    const bool accepted = password != u"wrong";
    QVERIFY2(check.Outcome().kind == (accepted ? Kind::Ok : Kind::LoginRefused),
             qPrintable(check.Outcome().text + u'\n' + window.log));
    QCOMPARE(window.rows.size(), accepted ? 1 : 0);
    QVERIFY2(window.log.contains(logged), qPrintable(window.log));
    QVERIFY2(!window.log.contains(password), qPrintable(window.log));

    // The server's account of it: the mechanism of each authentication the client began.
    static const QRegularExpression authLine(
        QStringLiteral("client in: AUTH\t\\d+\t([A-Z0-9-]+)\t"));
    QStringList seen;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            // The lambda runs again at each poll and rereads the whole tail, so earlier matches
            // must go or they would count twice.
            seen.clear();
            const QString log = dovecot.Log().mid(logBefore);
            for (auto m = authLine.globalMatch(log); m.hasNext();)
                seen << m.next().captured(1);
            // At least, not exactly: one authentication too many ends the wait and fails in the
            // comparison below, which also checks the order.
            return seen.size() >= used.size();
        }(),
        5000);
    QCOMPARE(seen, used);
}

QTEST_GUILESS_MAIN(tst_DovecotSignIn)
#include "tst_dovecotsignin.moc"
