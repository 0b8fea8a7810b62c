#include "mail/Pop3Session.h"
#include "platform/ConnectionSecurity.h"
#include "platform/TextSocket.h"
#include "support/DovecotFixture.h"
#include "support/MailFakes.h"
#include "support/MessageFactory.h"
#include "support/OneSession.h"
#include "support/RecordingProxy.h"
#include "support/ScriptedPop3Server.h"
#include "support/TestCertificates.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

using Cert = TestCertificates::Kind;
using Mode = ConnectionSecurity::Mode;

const QByteArray Password = "s3cret-pw";
constexpr int Messages = 2;
// Long enough for every step of a good conversation on loopback, short enough for the rows
// that end by the time-out.
constexpr int TimeOutMs = 2500;
const QString Encrypted = QStringLiteral(" で暗号化して接続しました (");
// In the pinOf column: the pin a hand-edited file holds, "CertPin1=ABCD".
constexpr int HandEditedPin = -2;

// Where a row connects, always through a relay that records what crossed the wire.
enum class Target {
    DovecotTls,   // Dovecot's port that speaks TLS from the first byte
    DovecotPlain, // Dovecot's plain port, which offers STLS
    Scripted,     // the scripted server, with the row's script
};

enum class Script {
    None,
    TlsHandshakeOnly, // starts TLS with the row's certificate; the client must refuse it
    TlsConversation,  // TLS with the row's certificate, then a whole empty-mailbox conversation
    StlsRefused,
    StlsOtherReply, // neither "+OK" nor "-ERR" to STLS: no acceptance either
    StlsInjected,   // "+OK" to STLS with a line behind it in the clear, then TLS
    Silent,         // accepts and never answers, the ClientHello included
    TlsOldVersion,  // TLS, but only a version older than the client takes
    TlsLongChain,   // TLS, with a certificate chain longer than the client reads
    ClosedAtOnce,   // accepts and closes, before any handshake could end
    StlsThenClosed, // "+OK" to STLS, then closes instead of the handshake
};

} // namespace

Q_DECLARE_METATYPE(Target)
Q_DECLARE_METATYPE(Script)
Q_DECLARE_METATYPE(Mode)

// Every way a protected connection can go, against the private Dovecot with TLS and against a
// scripted server that shows the certificates made for the test. For each: whether anything of
// the login crossed the wire in the clear, what the server received, the log, and that the
// socket ends closed.
class tst_SecureConnection : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void conversations_data();
    void conversations();
    void startupCheckShowsTheFailure();
    void wrongPasswordFailsWithTheServersLine_data();
    void wrongPasswordFailsWithTheServersLine();
    void socketSendsNothingElseInTheClear();
    void socketDropsWhatCameInTheClearBeforeTheHandshake();
    void socketSendsALongCommandOnce();
    void pinsAreReadWhole_data();
    void pinsAreReadWhole();

private:
    TestCertificates m_certificates;
    DovecotFixture m_dovecot;
};

void tst_SecureConnection::initTestCase()
{
    QVERIFY2(m_certificates.Make(), qPrintable(m_certificates.Error()));
    TextSocket::SetExtraCaCertificates({m_certificates.Ca()});
    const TestCertificates::Identity& good = m_certificates.Get(Cert::Good);
    m_dovecot.EnableTls(good.certificateFile, good.keyFile);
    m_dovecot.AddUser("alice", Password, MessageFactory(11).RawMessages(Messages));
    QVERIFY2(m_dovecot.Start(), qPrintable(m_dovecot.Error()));
}

void tst_SecureConnection::cleanupTestCase() { TextSocket::SetExtraCaCertificates({}); }

void tst_SecureConnection::conversations_data()
{
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<Target>("target");
    QTest::addColumn<Script>("script");
    QTest::addColumn<int>("certificate"); // what the scripted server shows
    QTest::addColumn<int>("pinOf");       // the certificate whose fingerprint is pinned, or -1
    QTest::addColumn<bool>("loggedIn");   // the server received the password
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("logged");

    QTest::newRow("SSL/TLS ok") << Mode::SslTls << Target::DovecotTls << Script::None << 0 << -1
                                << true << Messages << Encrypted;
    QTest::newRow("STARTTLS ok") << Mode::StartTls << Target::DovecotPlain << Script::None << 0
                                 << -1 << true << Messages << Encrypted;
    QTest::newRow("wrong host name")
        << Mode::SslTls << Target::Scripted << Script::TlsHandshakeOnly << int(Cert::WrongName)
        << -1 << false << 0
        << QStringLiteral("サーバー 127.0.0.1 の証明書を受け入れられません: 証明書の名前がサーバー"
                          "名と一致しません");
    QTest::newRow("expired") << Mode::SslTls << Target::Scripted << Script::TlsHandshakeOnly
                             << int(Cert::Expired) << -1 << false << 0
                             << QStringLiteral("127.0.0.1 の証明書を受け入れられません: 証明書の"
                                               "有効期限が切れています");
    QTest::newRow("self-signed without a pin")
        << Mode::SslTls << Target::Scripted << Script::TlsHandshakeOnly << int(Cert::SelfSigned)
        << -1 << false << 0
        << QStringLiteral("127.0.0.1 の証明書を受け入れられません: 証明書は自己署名です");
    QTest::newRow("pinned self-signed ok")
        << Mode::SslTls << Target::Scripted << Script::TlsConversation << int(Cert::SelfSigned)
        << int(Cert::SelfSigned) << true << 0 << QStringLiteral("メールは有りません");
    // A pin that cannot be read is no missing pin: nothing is accepted, CA-signed or not.
    QTest::newRow("unreadable pin on a valid certificate")
        << Mode::SslTls << Target::Scripted << Script::TlsHandshakeOnly << int(Cert::Good)
        << HandEditedPin << false << 0
        << QStringLiteral("サーバー 127.0.0.1 の証明書を受け入れられません: 保存されている証明書"
                          "の指紋 (SHA-256) を読めません");
    QTest::newRow("pin mismatch on a valid certificate")
        << Mode::SslTls << Target::Scripted << Script::TlsHandshakeOnly << int(Cert::Good)
        << int(Cert::OtherGood) << false << 0
        << QStringLiteral("サーバー 127.0.0.1 の証明書が固定した証明書から変わりました");
    QTest::newRow("STLS refused") << Mode::StartTls << Target::Scripted << Script::StlsRefused << 0
                                  << -1 << false << 0
                                  << QStringLiteral("-ERR not here\r\n\r\nサーバーが STARTTLS に"
                                                    "対応していません (alice@127.0.0.1)\r\n\r\n");
    QTest::newRow("STLS answered with neither status")
        << Mode::StartTls << Target::Scripted << Script::StlsOtherReply << 0 << -1 << false << 0
        << QStringLiteral("サーバーが STARTTLS に対応していません");
    QTest::newRow("STLS answered, plaintext injected before the handshake")
        << Mode::StartTls << Target::Scripted << Script::StlsInjected << int(Cert::Good) << -1
        << true << 0 << QStringLiteral("メールは有りません");
    QTest::newRow("TLS to the plaintext port")
        << Mode::SslTls << Target::DovecotPlain << Script::None << 0 << -1 << false << 0
        << QStringLiteral("このポートは暗号化しない接続用のようです: 「STARTTLS」を選ぶか");
    // A server that speaks TLS and fails: a TLS failure, never a port for plain connections.
    QTest::newRow("a TLS version too old")
        << Mode::SslTls << Target::Scripted << Script::TlsOldVersion << int(Cert::Good) << -1
        << false << 0 << QStringLiteral("サーバー 127.0.0.1 と TLS で接続できません (");
    QTest::newRow("a certificate chain too long to read")
        << Mode::SslTls << Target::Scripted << Script::TlsLongChain << int(Cert::Good) << -1
        << false << 0 << QStringLiteral("サーバー 127.0.0.1 と TLS で接続できません (");
    // A server that closes instead of finishing the handshake has not given a plain conversation.
    QTest::newRow("closed during the SSL/TLS handshake")
        << Mode::SslTls << Target::Scripted << Script::ClosedAtOnce << 0 << -1 << false << 0
        << QStringLiteral(
               "サーバー 127.0.0.1 と TLS で接続できません (サーバーが接続を閉じました)");
    QTest::newRow("closed during the STARTTLS handshake")
        << Mode::StartTls << Target::Scripted << Script::StlsThenClosed << 0 << -1 << false << 0
        << QStringLiteral(
               "サーバー 127.0.0.1 と TLS で接続できません (サーバーが接続を閉じました)");
    QTest::newRow("plaintext to the TLS port")
        << Mode::StartTls << Target::DovecotTls << Script::None << 0 << -1 << false << 0
        << QStringLiteral("タイムアウト \r\nサーバーから挨拶がありません。このポートは SSL/TLS "
                          "用のようです");
    QTest::newRow("stalled handshake")
        << Mode::SslTls << Target::Scripted << Script::Silent << int(Cert::Good) << -1 << false << 0
        << QStringLiteral("タイムアウト \r\n\r\nログインに失敗しました");
}

void tst_SecureConnection::conversations()
{
    QFETCH(Mode, mode);
    QFETCH(Target, target);
    QFETCH(Script, script);
    QFETCH(int, certificate);
    QFETCH(int, pinOf);
    QFETCH(bool, loggedIn);
    QFETCH(int, rows);
    QFETCH(QString, logged);

    ScriptedPop3Server server;
    const TestCertificates::Identity& shown = m_certificates.Get(Cert(certificate));
    ScriptedPop3Server::Steps& steps = server.Script();
    // From the greeting on; after STLS the conversation goes on without one.
    const auto conversation = [&steps](bool greeting = true) {
        if (greeting)
            steps.Send("+OK ready\r\n");
        steps.Expect("USER alice\r\n")
            .Send("+OK\r\n")
            .Expect("PASS " + Password + "\r\n")
            .Send("+OK in\r\n")
            .Expect("STAT\r\n")
            .Send("+OK 0 0\r\n")
            .Expect("QUIT\r\n")
            .Send("+OK bye\r\n")
            .Close();
    };
    switch (script) {
    case Script::None: break;
    case Script::TlsHandshakeOnly: steps.StartTls(shown.certificate, shown.key); break;
    case Script::TlsConversation:
        steps.StartTls(shown.certificate, shown.key);
        conversation();
        break;
    case Script::StlsRefused:
        steps.Send("+OK ready\r\n").Expect("STLS\r\n").Send("-ERR not here\r\n");
        break;
    case Script::StlsOtherReply:
        steps.Send("+OK ready\r\n").Expect("STLS\r\n").Send("* OK go ahead\r\n");
        break;
    case Script::StlsInjected:
        steps.Send("+OK ready\r\n")
            .Expect("STLS\r\n")
            .Send("+OK go ahead\r\n+OK injected\r\n")
            .StartTls(shown.certificate, shown.key);
        conversation(false);
        break;
    case Script::Silent: steps.Silent(); break;
    case Script::ClosedAtOnce: steps.Close(); break;
    case Script::StlsThenClosed:
        steps.Send("+OK ready\r\n").Expect("STLS\r\n").Send("+OK begin\r\n").Close();
        break;
    case Script::TlsLongChain: {
        // The TLS library reads no chain beyond 100 KiB; copies of the CA make one longer.
        QList<QSslCertificate> chain;
        for (qsizetype size = 0; size <= 120 * 1024; size += m_certificates.Ca().toDer().size())
            chain.append(m_certificates.Ca());
        steps.StartTls(shown.certificate, shown.key, chain);
        break;
    }
    case Script::TlsOldVersion:
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        steps.StartTls(shown.certificate, shown.key, {}, QSsl::TlsV1_1);
        QT_WARNING_POP
        break;
    }
    const quint16 port = target == Target::DovecotTls     ? m_dovecot.TlsPort()
                         : target == Target::DovecotPlain ? m_dovecot.Port()
                                                          : server.Port();
    if (target != Target::Scripted)
        server.Script().Silent(); // taken by nobody: keeps the failure list honest
    RecordingProxy wire(port);
    QVERIFY(wire.Port() != 0);

    FakeSettings settings;
    FakeAccount account{QStringLiteral("127.0.0.1"), QStringLiteral("alice"),
                        QString::fromLatin1(Password)};
    account.security = qint16(mode);
    if (pinOf == HandEditedPin) {
        account.certPin = QStringLiteral("ABCD");
    } else if (pinOf >= 0) {
        // Pins are read in either case, with or without colons.
        account.certPin =
            ConnectionSecurity::ShownFingerprint(
                ConnectionSecurity::Fingerprint(m_certificates.Get(Cert(pinOf)).certificate))
                .toLower();
    }
    settings.accounts = {account};
    FakeMailWindow window;
    OneSession check(&window, &settings);
    check.SetReplyTimeOut(TimeOutMs);
    check.SetPort(wire.Port());
    QVERIFY(check.CheckMailbox(1));

    QCOMPARE(check.Last()->Socket().State(), qint16(0));
    // Only a conversation that logged in and listed the mailbox counts as checked.
    QCOMPARE(check.Outcome().Ok(), loggedIn);
    QVERIFY2(window.log.contains(logged), qPrintable(window.log));
    QCOMPARE(window.rows.size(), rows);
    // Nothing of the login ever crossed the wire readable.
    const QByteArray clear = wire.FromClient();
    QVERIFY2(!clear.contains(Password) && !clear.contains("USER") && !clear.contains("PASS"),
             clear.constData());
    if (target == Target::Scripted) {
        // The scripted server speaks TLS wherever it is asked to: never the advice for a port
        // that speaks plain POP3.
        QVERIFY2(!window.log.contains(QStringLiteral("暗号化しない接続用")),
                 qPrintable(window.log));
        const QByteArray received = server.Received(1);
        QCOMPARE(received.contains("PASS " + Password), loggedIn);
        if (!loggedIn)
            QVERIFY2(!received.contains("USER"), received.constData());
        if (script != Script::Silent && script != Script::TlsHandshakeOnly)
            QVERIFY2(server.WaitForDisconnect(1), "the server's connection stays open");
    } else {
        QCOMPARE(window.log.contains(QStringLiteral("メールが%1通あります").arg(Messages)),
                 loggedIn);
    }
    if (loggedIn) {
        QCOMPARE(window.log.count(Encrypted), 1); // once per conversation
        QVERIFY(!window.log.contains(QStringLiteral("injected")));
        QVERIFY(!window.log.contains(QStringLiteral("失敗")));
    } else {
        QVERIFY2(window.log.contains(QStringLiteral("ログインに失敗しました")) ||
                     window.log.contains(QStringLiteral("接続できませんでした")) ||
                     window.log.contains(QStringLiteral("STARTTLS に対応していません")),
                 qPrintable(window.log));
        // A refused certificate is no refused login.
        if (check.Outcome().kind == SessionOutcome::Kind::TlsFailure)
            QVERIFY2(!window.log.contains(QStringLiteral("ログインに失敗しました")),
                     qPrintable(window.log));
    }
}

void tst_SecureConnection::startupCheckShowsTheFailure()
{
    // A refused certificate fails as a socket error does: a box at the start-up check.
    ScriptedPop3Server server;
    const TestCertificates::Identity& self = m_certificates.Get(Cert::SelfSigned);
    server.Script().StartTls(self.certificate, self.key);
    FakeSettings settings;
    FakeAccount account{QStringLiteral("127.0.0.1"), QStringLiteral("alice"),
                        QString::fromLatin1(Password)};
    account.security = qint16(Mode::SslTls);
    settings.accounts = {account};
    FakeMailWindow window;
    OneSession check(&window, &settings);
    check.SetReplyTimeOut(TimeOutMs);
    check.SetPort(server.Port());
    const bool startup = true;
    check.SetStartupFlag(&startup);
    QVERIFY(check.CheckMailbox(1));
    const QStringList shown = window.reports;
    QCOMPARE(shown.size(), 2);
    QVERIFY2(shown[0].contains(QStringLiteral("証明書は自己署名です")), qPrintable(shown[0]));
    QCOMPARE(shown[1], QStringLiteral("接続できませんでした"));
    QCOMPARE(window.startupReports, 2);
    QCOMPARE(check.Outcome().kind, SessionOutcome::Kind::TlsFailure);
    QCOMPARE(check.Last()->Socket().State(), qint16(0));
}

void tst_SecureConnection::wrongPasswordFailsWithTheServersLine_data()
{
    QTest::addColumn<Mode>("mode");
    QTest::newRow("SSL/TLS") << Mode::SslTls;
    QTest::newRow("STARTTLS") << Mode::StartTls;
}

void tst_SecureConnection::wrongPasswordFailsWithTheServersLine()
{
    // The line that says the connection is encrypted is the program's own news, not the cause
    // of a failure: the failure is what the server said.
    QFETCH(Mode, mode);
    FakeSettings settings;
    FakeAccount account{QStringLiteral("127.0.0.1"), QStringLiteral("alice"),
                        QStringLiteral("not-the-password")};
    account.security = qint16(mode);
    settings.accounts = {account};
    FakeMailWindow window;
    OneSession check(&window, &settings);
    check.SetReplyTimeOut(TimeOutMs);
    check.SetPort(mode == Mode::SslTls ? m_dovecot.TlsPort() : m_dovecot.Port());
    QVERIFY(check.CheckMailbox(1));
    QVERIFY2(window.log.contains(QStringLiteral("で暗号化して接続しました")),
             qPrintable(window.log));
    QCOMPARE(check.Outcome().kind, SessionOutcome::Kind::LoginRefused);
    QVERIFY2(check.Outcome().text.startsWith(QStringLiteral("ログインに失敗しました: -ERR [AUTH]")),
             qPrintable(check.Outcome().text));
    QVERIFY(check.Outcome().serverLine.startsWith(QStringLiteral("-ERR [AUTH]")));
}

void tst_SecureConnection::socketSendsNothingElseInTheClear()
{
    // Whatever the conversation asks, a socket that is to be encrypted lets only one STLS
    // through before it is.
    ScriptedPop3Server server;
    server.Script().Send("+OK ready\r\n").Expect("STLS\r\n").Silent();
    TextSocket socket;
    QVERIFY(socket.Connect(QStringLiteral("127.0.0.1"), server.Port(), Mode::StartTls));
    QTRY_COMPARE(socket.State(), qint16(TextSocket::Connected));
    QVERIFY(!socket.SendData(QStringLiteral("USER alice\r\n")));
    QVERIFY(socket.SendData(QStringLiteral("STLS\r\n")));
    QVERIFY(!socket.SendData(QStringLiteral("STLS\r\n")));
    QVERIFY(!socket.SendData(QStringLiteral("PASS x\r\n")));
    QVERIFY(!socket.SendLines({QStringLiteral("STAT\r\n"), QStringLiteral("QUIT\r\n")}));
    QTRY_COMPARE(server.Received(1), QByteArray("STLS\r\n"));
    QTest::qWait(50); // and nothing after it
    QCOMPARE(server.Received(1), QByteArray("STLS\r\n"));
    socket.Close();

    TextSocket tls; // SSL/TLS: nothing at all before the handshake has ended
    ScriptedPop3Server silent;
    silent.Script().Silent();
    QVERIFY(tls.Connect(QStringLiteral("127.0.0.1"), silent.Port(), Mode::SslTls));
    QTRY_COMPARE(tls.State(), qint16(TextSocket::Connected));
    QVERIFY(!tls.SendData(QStringLiteral("STLS\r\n")));
    QVERIFY(!tls.SendData(QStringLiteral("USER alice\r\n")));
    tls.Close();
}

void tst_SecureConnection::socketDropsWhatCameInTheClearBeforeTheHandshake()
{
    // What the server sent behind its "+OK" to STLS and the conversation has not read yet came
    // in the clear: it is neither taken as a reply nor fed to the handshake.
    ScriptedPop3Server server;
    const TestCertificates::Identity& good = m_certificates.Get(Cert::Good);
    server.Script()
        .Send("+OK ready\r\n")
        .Expect("STLS\r\n")
        .Send("+OK go ahead\r\n+OK injected\r\n")
        .StartTls(good.certificate, good.key)
        .Send("+OK encrypted\r\n")
        .Silent();
    TextSocket socket;
    QSignalSpy arrived(&socket, &TextSocket::DataArrival);
    QSignalSpy encrypted(&socket, &TextSocket::Encrypted);
    QVERIFY(socket.Connect(QStringLiteral("127.0.0.1"), server.Port(), Mode::StartTls));
    QVERIFY(arrived.wait());
    QCOMPARE(socket.GetData(), QByteArray("+OK ready\r\n"));
    arrived.clear();
    QVERIFY(socket.SendData(QStringLiteral("STLS\r\n")));
    QVERIFY(arrived.wait()); // both lines, written at once, and left unread
    socket.StartTls();
    QVERIFY(encrypted.wait());
    QByteArray received;
    QTRY_VERIFY((received += socket.GetData()).endsWith("\r\n"));
    QCOMPARE(received, QByteArray("+OK encrypted\r\n"));
    socket.Close();
}

void tst_SecureConnection::socketSendsALongCommandOnce()
{
    // A line longer than the kernel takes at once goes out in two parts: the rest follows the
    // part taken, and nothing is sent twice.
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    TextSocket socket;
    QVERIFY(socket.Connect(QStringLiteral("127.0.0.1"), listener.serverPort()));
    QVERIFY(listener.waitForNewConnection(5000));
    QTcpSocket* peer = listener.nextPendingConnection();
    QByteArray received;
    connect(peer, &QTcpSocket::readyRead, this, [&received, peer] { received += peer->readAll(); });
    QTRY_COMPARE(socket.State(), qint16(TextSocket::Connected));
    // Larger than loopback's send and receive buffers together, read by nobody while it is sent.
    QByteArray line(64 * 1024 * 1024, 'x');
    for (qsizetype i = 0; i < line.size(); i += 4096)
        line[i] = char('a' + (i / 4096) % 26); // a part sent twice would not line up
    line += "\r\n";
    QVERIFY(socket.SendBytes(line));
    QVERIFY(socket.SendBytes("NOOP\r\n"));
    QTRY_VERIFY_WITH_TIMEOUT(received.endsWith("NOOP\r\n"), 20000);
    QCOMPARE(received.size(), line.size() + 6);
    QVERIFY(received == line + "NOOP\r\n");
    socket.Close();
}

void tst_SecureConnection::pinsAreReadWhole_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("read");
    const QString hex = QStringLiteral("0123456789ABCDEF").repeated(4);
    QTest::newRow("64 digits") << hex << true;
    QTest::newRow("lower case, with colons")
        << QString::fromLatin1(QByteArray::fromHex(hex.toLatin1()).toHex(':')) << true;
    QTest::newRow("one byte short") << hex.left(62) << false;
    QTest::newRow("one byte over") << hex + QStringLiteral("00") << false;
    QTest::newRow("an odd digit over") << hex + QStringLiteral("0") << false;
    QTest::newRow("hand-edited") << QStringLiteral("ABCD") << false;
    QTest::newRow("not hex") << hex.left(63) + QStringLiteral("G") << false;
    QTest::newRow("full-width digit") << hex.left(63) + QStringLiteral("０") << false;
    QTest::newRow("empty") << QString() << false;
}

void tst_SecureConnection::pinsAreReadWhole()
{
    // A pin is a whole SHA-256 digest or nothing: a part of one would match no certificate's
    // fingerprint the way a user expects.
    QFETCH(QString, text);
    QFETCH(bool, read);
    const std::optional<QByteArray> pin = ConnectionSecurity::ParsePin(text);
    QCOMPARE(pin.has_value(), read);
    if (read)
        QCOMPARE(pin->toHex().toUpper(), QByteArray("0123456789ABCDEF").repeated(4));
}

QTEST_GUILESS_MAIN(tst_SecureConnection)
#include "tst_secureconnection.moc"
