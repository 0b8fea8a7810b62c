#include "mail/CheckCycle.h"
#include "mail/Pop3Session.h"
#include "platform/TextSocket.h"
#include "settings/SettingsFile.h"
#include "settings/SettingsKeys.h"
#include "settings/SettingsModel.h"
#include "settings/StoredSettings.h"
#include "support/DovecotFixture.h"
#include "support/MailFakes.h"
#include "support/OneSession.h"
#include "support/ScriptedPop3Server.h"
#include "support/TempConfig.h"
#include "support/TestCertificates.h"

#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

using Charset = SettingsValues::Charset;
using Kind = SessionOutcome::Kind;
using Steps = ScriptedPop3Server::Steps;

// "日本語パス", which both charsets can write, and "pässwörd日本", which code page 932 cannot.
const QString Japanese = QStringLiteral("日本語パス");
const QByteArray JapaneseUtf8 = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x91\xE3\x82\xB9";
const QByteArray JapaneseCp932 = "\x93\xFA\x96\x7B\x8C\xEA\x83\x70\x83\x58";
const QString Umlauts = QStringLiteral("pässwörd日本");
const QByteArray UmlautsUtf8 = "p\xC3\xA4ssw\xC3\xB6rd\xE6\x97\xA5\xE6\x9C\xAC";
// "ユーザー" as a user name.
const QString KanaUser = QStringLiteral("ユーザー");
const QByteArray KanaUserUtf8 = "\xE3\x83\xA6\xE3\x83\xBC\xE3\x82\xB6\xE3\x83\xBC";
const QByteArray KanaUserCp932 = "\x83\x86\x81\x5B\x83\x55\x81\x5B";

const QByteArray Refused = "-ERR [AUTH] Authentication failed.\r\n";
const QString RetryCp932 = QStringLiteral(
    "ユーザー名とパスワードをコードページ932 (シフトJIS)で送り直すため、接続し直します\r\n");
const QString RetryUtf8 =
    QStringLiteral("ユーザー名とパスワードをUTF-8で送り直すため、接続し直します\r\n");

QByteArray Login(const QByteArray& user, const QByteArray& password)
{
    return "USER " + user + "\r\nPASS " + password + "\r\n";
}

// Fake settings that also remember a login charset per account.
class CharsetSettings : public FakeSettings
{
public:
    QList<Charset> charsets;

    Charset LoginCharset(int i) const override
    {
        return i >= 1 && i <= charsets.size() ? charsets[i - 1] : Charset::Utf8;
    }
};

// The server's side of one login: each line the client sends is answered "+OK" but the last,
// which gets `last`; a login let in goes on to an empty mailbox.
void ScriptLogin(ScriptedPop3Server& server, const QByteArray& lines, const QByteArray& last,
                 bool more)
{
    Steps& s = server.Script().Send("+OK ready\r\n");
    QByteArrayList sent = lines.split('\n');
    sent.removeLast(); // after the last line end
    for (qsizetype i = 0; i < sent.size(); ++i)
        s.Expect(sent[i] + '\n').Send(i + 1 < sent.size() ? QByteArray("+OK\r\n") : last);
    if (last.startsWith("+OK"))
        s.Expect("STAT\r\n").Send("+OK 0 0\r\n").Expect("QUIT\r\n").Send("+OK bye\r\n").Close();
    else if (more)
        s.Expect("QUIT\r\n"); // the client leaves before it tries the other form
    else
        s.Silent();
}

QString FileValue(const QString& path, QLatin1String key)
{
    QSettings ini(path, QSettings::IniFormat);
    return ini.value(QLatin1String("frmSetting/") + key).toString();
}

// A pass now, whatever the interval, and its end.
bool PassNow(CheckCycle& cycle)
{
    QSignalSpy ended(&cycle, &CheckCycle::CheckEnded);
    cycle.CheckNow();
    return ended.count() > 0 || ended.wait(30000);
}

bool FileHas(const QString& path, QLatin1String key)
{
    QSettings ini(path, QSettings::IniFormat);
    return ini.contains(QLatin1String("frmSetting/") + key);
}

} // namespace

// User names and passwords go as UTF-8; a refused login with characters past ASCII is tried once
// more in code page 932, and whichever form the server took is tried first next time.
class tst_LoginCharset : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void scriptedLogins_data();
    void scriptedLogins();
    void serverClosesAfterTheRefusal();
    void rememberedForTheNextPass();
    void dovecotUsers_data();
    void dovecotUsers();

private:
    std::unique_ptr<TempConfig> m_config;
    TestCertificates m_certificates;
    DovecotFixture m_dovecot;
};

void tst_LoginCharset::initTestCase()
{
    m_config = std::make_unique<TempConfig>();
    // Dovecot's plain scheme compares the password's bytes with the stored ones, so each user
    // holds the form its password was set in.
    m_dovecot.AddUser("utf8", UmlautsUtf8);
    m_dovecot.AddUser("utf8jp", JapaneseUtf8);
    m_dovecot.AddUser("sjis", JapaneseCp932);
    QVERIFY2(m_certificates.Make(), qPrintable(m_certificates.Error()));
    TextSocket::SetExtraCaCertificates({m_certificates.Ca()});
    const TestCertificates::Identity& good = m_certificates.Get(TestCertificates::Good);
    m_dovecot.EnableTls(good.certificateFile, good.keyFile);
    QVERIFY2(m_dovecot.Start(), qPrintable(m_dovecot.Error()));
}

void tst_LoginCharset::cleanupTestCase() { TextSocket::SetExtraCaCertificates({}); }

void tst_LoginCharset::scriptedLogins_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("remembered");
    // What the client sends on each connection, in order; the last line of each but the last
    // connection is refused.
    QTest::addColumn<QByteArrayList>("logins");
    QTest::addColumn<QByteArray>("refusal");
    QTest::addColumn<bool>("letIn"); // the last line of the last connection is accepted
    QTest::addColumn<int>("learnt"); // -1: nothing
    QTest::addColumn<QString>("retryLine");

    const QString alice = QStringLiteral("alice");
    const int utf8 = int(Charset::Utf8);
    const int cp932 = int(Charset::Cp932);
    QTest::newRow("UTF-8 let in at once")
        << alice << Japanese << utf8 << QByteArrayList{Login("alice", JapaneseUtf8)} << Refused
        << true << utf8 << QString();
    QTest::newRow("code page 932 after UTF-8 is refused")
        << alice << Japanese << utf8
        << QByteArrayList{Login("alice", JapaneseUtf8), Login("alice", JapaneseCp932)} << Refused
        << true << cp932 << RetryCp932;
    QTest::newRow("both forms refused: the fallback is tried once")
        << alice << Japanese << utf8
        << QByteArrayList{Login("alice", JapaneseUtf8), Login("alice", JapaneseCp932)} << Refused
        << false << -1 << RetryCp932;
    QTest::newRow("an ASCII password is never retried")
        << alice << QStringLiteral("secret") << utf8 << QByteArrayList{Login("alice", "secret")}
        << Refused << false << -1 << QString();
    QTest::newRow("remembered code page 932 goes first")
        << alice << Japanese << cp932 << QByteArrayList{Login("alice", JapaneseCp932)} << Refused
        << true << cp932 << QString();
    QTest::newRow("remembered code page 932 refused, UTF-8 let in")
        << alice << Japanese << cp932
        << QByteArrayList{Login("alice", JapaneseCp932), Login("alice", JapaneseUtf8)} << Refused
        << true << utf8 << RetryUtf8;
    // "p?ssw?rd" is nobody's password.
    QTest::newRow("no code page 932 form, nothing to retry")
        << alice << Umlauts << utf8 << QByteArrayList{Login("alice", UmlautsUtf8)} << Refused
        << false << -1 << QString();
    QTest::newRow("remembered code page 932 without a form goes as UTF-8")
        << alice << Umlauts << cp932 << QByteArrayList{Login("alice", UmlautsUtf8)} << Refused
        << true << utf8 << QString();
    QTest::newRow("a mailbox in use is not retried")
        << alice << Japanese << utf8 << QByteArrayList{Login("alice", JapaneseUtf8)}
        << QByteArray("-ERR [IN-USE] Mailbox is locked\r\n") << false << -1 << QString();
    QTest::newRow("a refused ASCII user name is not sent again")
        << alice << Japanese << utf8 << QByteArrayList{"USER alice\r\n"} << Refused << false << -1
        << QString();
    QTest::newRow("a user name past ASCII, refused at PASS")
        << KanaUser << QStringLiteral("secret") << utf8
        << QByteArrayList{Login(KanaUserUtf8, "secret"), Login(KanaUserCp932, "secret")} << Refused
        << true << cp932 << RetryCp932;
    QTest::newRow("a user name past ASCII, refused at USER")
        << KanaUser << QStringLiteral("secret") << utf8
        << QByteArrayList{"USER " + KanaUserUtf8 + "\r\n", Login(KanaUserCp932, "secret")}
        << QByteArray("-ERR no such user\r\n") << true << cp932 << RetryCp932;
}

void tst_LoginCharset::scriptedLogins()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(int, remembered);
    QFETCH(QByteArrayList, logins);
    QFETCH(QByteArray, refusal);
    QFETCH(bool, letIn);
    QFETCH(int, learnt);
    QFETCH(QString, retryLine);

    ScriptedPop3Server server;
    QVERIFY(server.Port() != 0);
    for (qsizetype i = 0; i < logins.size(); ++i) {
        const bool last = i + 1 == logins.size();
        ScriptLogin(server, logins[i], last && letIn ? QByteArray("+OK in\r\n") : refusal, !last);
    }
    CharsetSettings settings;
    settings.accounts = {{QStringLiteral("127.0.0.1"), user, password}};
    settings.charsets = {Charset(remembered)};
    FakeMailWindow window;
    OneSession check(&window, &settings);
    check.SetPort(server.Port());
    check.SetReplyTimeOut(5000);
    QVERIFY(check.CheckMailbox(1));

    QVERIFY2(server.Failures().isEmpty(), qPrintable(server.Failures().join(u'\n')));
    QCOMPARE(server.ConnectionCount(), int(logins.size()));
    for (qsizetype i = 0; i + 1 < logins.size(); ++i)
        QCOMPARE(server.Received(int(i + 1)), "CAPA\r\n" + logins[i] + "QUIT\r\n");
    QCOMPARE(check.Outcome().kind, letIn ? Kind::Ok : Kind::LoginRefused);
    if (!letIn) // the last refusal is the cause
        QCOMPARE(check.Outcome().serverLine, QString::fromLatin1(refusal).trimmed());
    const std::optional<Charset> accepted = check.Last()->Output().loginCharset;
    QCOMPARE(accepted ? int(*accepted) : -1, learnt);
    QCOMPARE(window.log.count(QStringLiteral("で送り直すため")), retryLine.isEmpty() ? 0 : 1);
    if (!retryLine.isEmpty())
        QVERIFY2(window.log.contains(QString::fromLatin1(refusal) + retryLine),
                 qPrintable(window.log));
    QVERIFY2(!window.log.contains(password), "the password must not be logged");
}

// Many servers hang up on a refused password: the close that comes with the refusal does not
// end the conversation, which goes on with the other form.
void tst_LoginCharset::serverClosesAfterTheRefusal()
{
    ScriptedPop3Server server;
    QVERIFY(server.Port() != 0);
    server.Script()
        .Send("+OK ready\r\n")
        .Expect("USER alice\r\n")
        .Send("+OK\r\n")
        .Expect("PASS " + JapaneseUtf8 + "\r\n")
        .Send(Refused)
        .Close();
    ScriptLogin(server, Login("alice", JapaneseCp932), "+OK in\r\n", false);
    FakeSettings settings;
    settings.accounts = {{QStringLiteral("127.0.0.1"), QStringLiteral("alice"), Japanese}};
    FakeMailWindow window;
    OneSession check(&window, &settings);
    check.SetPort(server.Port());
    check.SetReplyTimeOut(5000);
    QVERIFY(check.CheckMailbox(1));
    QVERIFY2(server.Failures().isEmpty(), qPrintable(server.Failures().join(u'\n')));
    QCOMPARE(server.ConnectionCount(), 2);
    QVERIFY2(check.Outcome().Ok(), qPrintable(check.Outcome().text));
    QCOMPARE(check.Last()->Output().loginCharset, std::optional(Charset::Cp932));
    QVERIFY2(!window.log.contains(QStringLiteral("サーバーが接続を閉じました")),
             qPrintable(window.log));
}

// Through the settings as the program keeps them: the window hands what a pass learns to the
// model, which keeps it in the file; the next pass and a check from the command line start with
// it, and the command line's check writes nothing.
void tst_LoginCharset::rememberedForTheNextPass()
{
    ScriptedPop3Server server;
    QVERIFY(server.Port() != 0);
    SettingsModel model;
    const QString path = model.Store().FilePath();
    model.Store().SetValue(SettingsKeys::UseKeyring, false);
    SettingsValues values;
    SettingsValues::Account account;
    account.Server = QStringLiteral("127.0.0.1");
    account.User = QStringLiteral("alice");
    account.Password = Japanese;
    values.Accounts = {account};
    model.Commit(values);
    QVERIFY(!FileHas(path, QLatin1String("LoginCharset1"))); // absent for the default

    FakeMailWindow window;
    QTimer timCheck, timBeep;
    CheckCycle cycle(&window, &model, &timCheck, &timBeep);
    cycle.SetPort(server.Port());
    cycle.SetReplyTimeOut(5000);
    connect(&cycle, &CheckCycle::LoginCharsetAccepted, &model,
            &SettingsModel::RememberLoginCharset);
    const QByteArray utf8 = Login("alice", JapaneseUtf8);
    const QByteArray cp932 = Login("alice", JapaneseCp932);

    ScriptLogin(server, utf8, Refused, true);
    ScriptLogin(server, cp932, "+OK in\r\n", false);
    QVERIFY(PassNow(cycle));
    QCOMPARE(model.LoginCharset(1), Charset::Cp932);
    QCOMPARE(FileValue(path, QLatin1String("LoginCharset1")), QStringLiteral("cp932"));

    ScriptLogin(server, cp932, "+OK in\r\n", false);
    QVERIFY(PassNow(cycle));
    QCOMPARE(server.ConnectionCount(), 3);

    {
        // The server now holds the UTF-8 form; the command line's check learns it and keeps
        // nothing.
        QString error;
        std::optional<StoredSettings> stored = StoredSettings::Read(path, &error);
        QVERIFY2(stored, qPrintable(error));
        QCOMPARE(stored->LoginCharset(1), Charset::Cp932);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();
        FakeMailWindow printed;
        CheckCycle once(&printed, &*stored, &timCheck, &timBeep);
        once.SetPort(server.Port());
        QSignalSpy accepted(&once, &CheckCycle::LoginCharsetAccepted);
        ScriptLogin(server, cp932, Refused, true);
        ScriptLogin(server, utf8, "+OK in\r\n", false);
        QVERIFY(PassNow(once));
        QCOMPARE(accepted.size(), 1);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
    }

    // The program's next pass learns it too, and the key goes: UTF-8 is the default.
    ScriptLogin(server, cp932, Refused, true);
    ScriptLogin(server, utf8, "+OK in\r\n", false);
    QVERIFY(PassNow(cycle));
    QVERIFY2(server.Failures().isEmpty(), qPrintable(server.Failures().join(u'\n')));
    QCOMPARE(server.ConnectionCount(), 7);
    QCOMPARE(model.LoginCharset(1), Charset::Utf8);
    QVERIFY(!FileHas(path, QLatin1String("LoginCharset1")));
}

void tst_LoginCharset::dovecotUsers_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("remembered");
    QTest::addColumn<bool>("letIn");
    QTest::addColumn<QString>("retryLine");
    QTest::addColumn<int>("learnt");   // what the cycle hands on: -1 nothing, as remembered
    QTest::addColumn<int>("security"); // as stored: 0 none, 1 SSL/TLS, 2 STARTTLS

    const int utf8 = int(Charset::Utf8);
    const int cp932 = int(Charset::Cp932);
    QTest::newRow("UTF-8 password") << "utf8" << Umlauts << utf8 << true << QString() << -1 << 0;
    QTest::newRow("code page 932 password")
        << "sjis" << Japanese << utf8 << true << RetryCp932 << cp932 << 0;
    QTest::newRow("code page 932 password, remembered")
        << "sjis" << Japanese << cp932 << true << QString() << -1 << 0;
    QTest::newRow("UTF-8 password where code page 932 is remembered")
        << "utf8jp" << Japanese << cp932 << true << RetryUtf8 << utf8 << 0;
    QTest::newRow("wrong in both forms")
        << "sjis" << QStringLiteral("日本語パズ") << utf8 << false << RetryCp932 << -1 << 0;
    // The second login starts a new connection, encrypted as the first.
    QTest::newRow("code page 932 password over SSL/TLS")
        << "sjis" << Japanese << utf8 << true << RetryCp932 << cp932 << 1;
    QTest::newRow("code page 932 password over STARTTLS")
        << "sjis" << Japanese << utf8 << true << RetryCp932 << cp932 << 2;
}

void tst_LoginCharset::dovecotUsers()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(int, remembered);
    QFETCH(bool, letIn);
    QFETCH(QString, retryLine);
    QFETCH(int, learnt);
    QFETCH(int, security);

    CharsetSettings settings;
    settings.accounts = {{QStringLiteral("127.0.0.1"), user, password}};
    settings.accounts[0].security = qint16(security);
    settings.accounts[0].port = security == 1 ? m_dovecot.TlsPort() : m_dovecot.Port();
    settings.charsets = {Charset(remembered)};
    FakeMailWindow window;
    QTimer timCheck, timBeep;
    CheckCycle cycle(&window, &settings, &timCheck, &timBeep);
    cycle.SetReplyTimeOut(10000);
    QSignalSpy accepted(&cycle, &CheckCycle::LoginCharsetAccepted);
    QVERIFY(PassNow(cycle));

    QCOMPARE(window.outcomes.size(), 1);
    const SessionOutcome& outcome = window.outcomes[0].second;
    QCOMPARE(outcome.kind, letIn ? Kind::Ok : Kind::LoginRefused);
    if (!letIn)
        QVERIFY2(outcome.serverLine.startsWith(QStringLiteral("-ERR [AUTH]")),
                 qPrintable(outcome.serverLine));
    QCOMPARE(window.log.count(QStringLiteral("で送り直すため")), retryLine.isEmpty() ? 0 : 1);
    if (!retryLine.isEmpty())
        QVERIFY2(window.log.contains(retryLine), qPrintable(window.log));
    if (security != 0) // each connection was encrypted before anything else was sent
        QCOMPARE(window.log.count(QStringLiteral("で暗号化して接続しました")),
                 retryLine.isEmpty() ? 1 : 2);
    QCOMPARE(accepted.size(), learnt < 0 ? 0 : 1);
    if (learnt >= 0)
        QCOMPARE(accepted[0][1].value<Charset>(), Charset(learnt));
}

QTEST_GUILESS_MAIN(tst_LoginCharset)
#include "tst_logincharset.moc"
