/*
 * Checks the command-line OAuth sign-in from outside, by its exit code, its output and what it
 * leaves in the settings file and the keyring. A test writes a two-account file with
 * WriteSettings, starts the program through Run, then compares the stored refresh token with the
 * last one the authorization server issued. The servers and the keyring are started once and
 * shared by the tests, while init resets the token mode and the settings folder before each test
 * or data row. Request counts and keyring entries carry over, so the order of the tests matters.
 */
#include "settings/PasswordScrambler.h"
#include "settings/SettingsFile.h"
#include "settings/SettingsModel.h"
#include "support/ChildProcess.h"
#include "support/DovecotFixture.h"
#include "support/KeyringFixture.h"
#include "support/MessageFactory.h"
#include "support/OAuthServer.h"
#include "support/TempConfig.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

struct Outcome
{
    // Stays -1 when the program could not be started or ran out of time; Run gives -2 for a crash,
    // so neither can pass for an exit code the tests expect.
    int code = -1;
    QString out, err;
};

using Mode = OAuthServer::TokenMode;

} // namespace

// Lets the enum travel as a test data column in failedSignIn. The macro specializes a Qt template,
// so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(OAuthServer::TokenMode)

// mirobu --sign-in, run as the program itself with no display, the test browser in $BROWSER and
// the authorization server of the test support in this process; the refresh token goes to a
// real GNOME Keyring on a private bus, or scrambled into the file.
class tst_SignIn : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs these slots in the order declared, and badUsageAndSettings needs to come before
    // the tests that sign in.
    void initTestCase();
    void init();
    void badUsageAndSettings_data();
    void badUsageAndSettings();
    void signsInToTheFile();
    void signsInToTheKeyring();
    void failedSignIn_data();
    void failedSignIn();
    void listChecksWithTheSignIn();

private:
    void WriteSettings(bool useKeyring, int auth = 1, quint16 port = 1110);
    QString ConfigPath() const
    {
        return m_config->ConfigDir() + QStringLiteral("/mirobu/mirobu.ini");
    }
    // Each extra entry has the form NAME=value and is applied last, so it can override the
    // variables Run sets itself.
    Outcome Run(const QStringList& arguments, const QStringList& extraEnvironment = {});
    QString FileText() const;

    // Created in initTestCase, but declared first and so destroyed last, after the keyring and
    // both servers.
    std::unique_ptr<TempConfig> m_config;
    KeyringFixture m_keyring;
    OAuthServer m_server;
    DovecotFixture m_dovecot;
};

void tst_SignIn::initTestCase()
{
    m_config = std::make_unique<TempConfig>();
    QVERIFY2(m_keyring.StartBus() && m_keyring.StartKeyring(), qPrintable(m_keyring.Error()));
    QVERIFY(m_server.Start());
    // This name goes into User2 and the keyring entry, and has to match the Dovecot user added
    // below.
    m_server.User = QStringLiteral("alice");
    m_dovecot.SetMechanisms("oauthbearer xoauth2 plain login");
    // The authorization server is already running here, because Dovecot is given its introspection
    // address before it starts.
    m_dovecot.EnableOAuth2(m_server.IntrospectUrl());
    m_dovecot.AddUser("alice", "alice-pw",
                      {MessageFactory::Compose(" a@example.jp", " OAuth で届いた",
                                               " Sun, 20 Dec 2026 09:00:00 +0900")});
    QVERIFY2(m_dovecot.Start(), qPrintable(m_dovecot.Error()));
}

// failedSignIn leaves the server in junk or huge mode, which would spoil the next sign-in. The
// keyring is not emptied here.
void tst_SignIn::init()
{
    m_server.SetTokenMode(Mode::Normal);
    QDir(m_config->ConfigDir()).removeRecursively();
    QDir().mkpath(m_config->ConfigDir());
}

void tst_SignIn::WriteSettings(bool useKeyring, int auth, quint16 port)
{
    // The file is written at the latest when this object is destroyed on return, so the program
    // started afterwards and FileText both see the complete settings.
    QSettings ini(ConfigPath(), QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("frmSetting"));
    // Account 1 has only a password and account 2 has the OAuth keys, so number 3 is the first one
    // out of range.
    ini.setValue(QStringLiteral("ServerCount"), 2);
    ini.setValue(QStringLiteral("Server1"), QStringLiteral("mail.example.jp"));
    ini.setValue(QStringLiteral("User1"), QStringLiteral("other"));
    ini.setValue(QStringLiteral("Password1"), PasswordScrambler::ScramblePassword("pw"));
    ini.setValue(QStringLiteral("Server2"), QStringLiteral("127.0.0.1"));
    ini.setValue(QStringLiteral("User2"), m_server.User);
    ini.setValue(QStringLiteral("CheckUser1"), 0); // never looked up
    ini.setValue(QStringLiteral("Port2"), port);
    ini.setValue(QStringLiteral("Auth2"), auth);
    ini.setValue(QStringLiteral("OAuthProvider2"), QStringLiteral("custom"));
    ini.setValue(QStringLiteral("OAuthClientId2"), m_server.ClientId);
    ini.setValue(QStringLiteral("OAuthAuthorize2"), m_server.AuthorizeUrl().toString());
    ini.setValue(QStringLiteral("OAuthToken2"), m_server.TokenUrl().toString());
    ini.setValue(QStringLiteral("OAuthScope2"), QStringLiteral("mail offline"));
    // The key is written only to turn the keyring off; without it the program is expected to use
    // the keyring.
    if (!useKeyring)
        ini.setValue(QStringLiteral("UseKeyring"), 0);
}

// A file that cannot be opened gives an empty text, in which no token would be found either, so
// WriteSettings has to come first.
QString tst_SignIn::FileText() const
{
    QFile file(ConfigPath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

Outcome tst_SignIn::Run(const QStringList& arguments, const QStringList& extraEnvironment)
{
    // The authorization server answers from this process: the program is waited for with the
    // event loop running.
    QProcess program;
    DieWithParent(program, SIGKILL);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Removed from the copied environment so that a run from a desktop session has no display
    // either, and no platform plugin is chosen from outside.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config->ConfigDir());
    env.insert(QStringLiteral("XDG_STATE_HOME"), m_config->StateDir());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_config->RuntimeDir());
    env.insert(QStringLiteral("BROWSER"), QStringLiteral(MIROBU_TEST_BROWSER));
    // Only the first equals sign separates: A=b=c sets A to b=c.
    for (const QString& entry : extraEnvironment)
        env.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
    program.setProcessEnvironment(env);
    QSignalSpy finished(&program, &QProcess::finished);
    program.start(QStringLiteral(MIROBU_BINARY), arguments);
    Outcome outcome;
    // A start that fails or a run longer than 60 seconds returns the untouched Outcome: code -1
    // and both texts empty.
    if (!program.waitForStarted() || !finished.wait(60000)) {
        StopChild(program);
        return outcome;
    }
    // QProcess gives a meaningful exit code only after a normal exit.
    outcome.code = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -2;
    outcome.out = QString::fromUtf8(program.readAllStandardOutput());
    outcome.err = QString::fromUtf8(program.readAllStandardError());
    return outcome;
}

void tst_SignIn::badUsageAndSettings_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("auth");
    QTest::addColumn<QString>("error");
    QTest::newRow("no number") << QStringList{"--sign-in"} << 1 << "--sign-in には値が要ります";
    QTest::newRow("not a number") << QStringList{"--sign-in", "two"} << 1 << "番号";
    QTest::newRow("zero") << QStringList{"--sign-in", "0"} << 1 << "番号";
    QTest::newRow("with json") << QStringList{"--sign-in", "2", "--json"} << 1 << "--json";
    QTest::newRow("with list") << QStringList{"--sign-in", "2", "--list"} << 1 << "一つだけ";
    QTest::newRow("no such account")
        << QStringList{"--sign-in", "3"} << 1 << "アカウント 3 はありません";
    // Account 1 has no Auth1 key, while the next row sets Auth2 to 0; both must be refused with
    // the same message.
    QTest::newRow("a password account") << QStringList{"--sign-in", "1"} << 1 << "OAuth 2.0";
    QTest::newRow("not set to OAuth") << QStringList{"--sign-in", "2"} << 0 << "OAuth 2.0";
    // The usual file is still written, but --config points elsewhere, so the comparison shows that
    // it was not touched instead.
    QTest::newRow("no settings file")
        << QStringList{"--sign-in", "2", "--config", "/nonexistent/m.ini"} << 1 << "設定ファイル";
}

void tst_SignIn::badUsageAndSettings()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, auth);
    QFETCH(QString, error);
    WriteSettings(false, auth);
    const QString before = FileText();
    const Outcome outcome = Run(arguments);
    // Code 2 means bad usage or settings, as opposed to 1 for a sign-in that was tried and failed.
    QCOMPARE(outcome.code, 2);
    QVERIFY2(outcome.err.contains(error), qPrintable(outcome.err));
    // An absolute count, so no earlier test may have asked for a token.
    QCOMPARE(m_server.TokenRequests(), 0);
    QCOMPARE(FileText(), before);
}

void tst_SignIn::signsInToTheFile()
{
    WriteSettings(false);
    // The server's count runs on across tests, so only the difference is compared: one sign-in
    // makes one token request.
    const int requests = m_server.TokenRequests();
    const Outcome outcome = Run({"--sign-in", "2", "--config", ConfigPath()});
    QVERIFY2(outcome.code == 0, qPrintable(outcome.err));
    QCOMPARE(m_server.TokenRequests(), requests + 1);
    // The address was printed as well as opened.
    QVERIFY(outcome.out.contains(m_server.AuthorizeUrl().toString() + u'?'));
    QVERIFY(outcome.out.contains(QStringLiteral("サインインしました")));
    QSettings ini(ConfigPath(), QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("frmSetting"));
    const QString token = m_server.LastRefreshToken();
    QCOMPARE(PasswordScrambler::UnscramblePassword(ini.value("OAuthRefresh2").toString()), token);
    // The token belongs to account 2, so nothing may be stored under the number of the other
    // account.
    QVERIFY(!ini.contains(QStringLiteral("OAuthRefresh1")));
    // No token in the clear anywhere.
    for (const QString& text : {FileText(), outcome.out, outcome.err}) {
        QVERIFY(!text.contains(token));
        QVERIFY(!text.contains(m_server.LastAccessToken()));
    }
    // With the keyring off no entry may appear. This test runs before the one that creates an
    // entry of the same name.
    QVERIFY(m_keyring
                .Lookup(QStringLiteral("mirobu"),
                        QStringLiteral("oauth:%1@127.0.0.1:1110").arg(m_server.User))
                .isNull());
}

void tst_SignIn::signsInToTheKeyring()
{
    WriteSettings(true);
    // Without --config the program has to find the same file through XDG_CONFIG_HOME.
    const Outcome outcome = Run({"--sign-in", "2"});
    QVERIFY2(outcome.code == 0, qPrintable(outcome.err));
    const QString token = m_server.LastRefreshToken();
    QCOMPARE(m_keyring.Lookup(QStringLiteral("mirobu"),
                              QStringLiteral("oauth:%1@127.0.0.1:1110").arg(m_server.User)),
             token);
    // The name without a number covers both accounts.
    QVERIFY(!FileText().contains(QStringLiteral("OAuthRefresh")));
    QVERIFY(!outcome.out.contains(token) && !outcome.err.contains(token));

    // Deleting the account in the settings deletes its refresh token.
    auto file = std::make_unique<SettingsFile>();
    // The model works in this process, so it is pointed at the file the program used before it
    // takes ownership of the object.
    file->SetFilePath(ConfigPath());
    SettingsModel model(std::move(file));
    SettingsValues values = model.Values();
    // Makes sure both accounts were loaded, so that removeLast takes away account 2, the one with
    // the token.
    QCOMPARE(values.Accounts.size(), 2);
    values.Accounts.removeLast();
    QVERIFY(model.Commit(values));
    // Polled, since the entry may disappear only after Commit has returned.
    QTRY_VERIFY(m_keyring
                    .Lookup(QStringLiteral("mirobu"),
                            QStringLiteral("oauth:%1@127.0.0.1:1110").arg(m_server.User))
                    .isNull());
}

void tst_SignIn::failedSignIn_data()
{
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("error");
    // The token server behaves normally here; the forged state alone has to stop the sign-in.
    QTest::newRow("wrong state") << Mode::Normal << "forged"
                                 << "state が一致しません";
    QTest::newRow("junk") << Mode::Junk << QString() << "JSON ではありません";
    QTest::newRow("10 MB") << Mode::Huge << QString() << "大きすぎます";
}

void tst_SignIn::failedSignIn()
{
    QFETCH(Mode, mode);
    QFETCH(QString, state);
    QFETCH(QString, error);
    WriteSettings(false);
    const QString before = FileText();
    m_server.SetTokenMode(mode);
    const Outcome outcome =
        Run({"--sign-in", "2"},
            state.isNull() ? QStringList() : QStringList{"MIROBU_TEST_BROWSER_STATE=" + state});
    QCOMPARE(outcome.code, 1);
    QVERIFY2(outcome.err.contains(error), qPrintable(outcome.err));
    // A failed sign-in must leave the settings exactly as they were, with no partial token.
    QCOMPARE(FileText(), before);
}

// The one-shot check signs in with the stored refresh token, keeps the one the provider
// rotates, and asks to sign in again once the grant is revoked; no token is ever printed.
void tst_SignIn::listChecksWithTheSignIn()
{
    // Account 2 needs Dovecot's real port here, since the mail is fetched as well; the entry's
    // name changes with it.
    WriteSettings(true, 1, m_dovecot.Port());
    const QString key = QStringLiteral("oauth:alice@127.0.0.1:%1").arg(m_dovecot.Port());
    const Outcome signedIn = Run({"--sign-in", "2"});
    QVERIFY2(signedIn.code == 0, qPrintable(signedIn.err));
    const QString first = m_server.LastRefreshToken();

    const Outcome listed = Run({"--list", "--json"});
    QVERIFY2(listed.code == 0, qPrintable(listed.err + listed.out));
    QVERIFY2(listed.out.contains(QStringLiteral("\"subject\":\"OAuth で届いた\"")),
             qPrintable(listed.out));
    QVERIFY(listed.out.contains(QStringLiteral("\"outcome\":\"ok\"")));
    // The refresh rotated the refresh token, and the keyring holds the new one.
    const QString rotated = m_server.LastRefreshToken();
    // A different token shows that the check really refreshed instead of reusing what the sign-in
    // had obtained.
    QVERIFY(rotated != first);
    QCOMPARE(m_keyring.Lookup(QStringLiteral("mirobu"), key), rotated);

    // The current token is revoked, so the next refresh fails with invalid_grant even though the
    // keyring still holds an entry.
    m_server.Revoke(rotated);
    const Outcome refused = Run({"--list", "--json"});
    QCOMPARE(refused.code, 1);
    QVERIFY2(refused.out.contains(QStringLiteral("\"outcome\":\"サインインし直してください\"")),
             qPrintable(refused.out));
    QVERIFY2(refused.err.contains(QStringLiteral("invalid_grant")), qPrintable(refused.err));
    // Searched at the end, when the tokens are known, so that the output of all three runs is held
    // against each of them.
    for (const Outcome& outcome : {signedIn, listed, refused})
        for (const QString& secret : {first, rotated, m_server.LastAccessToken()})
            QVERIFY(!outcome.out.contains(secret) && !outcome.err.contains(secret));
    QVERIFY(!FileText().contains(QStringLiteral("OAuthRefresh")));
}

// Needs no display itself, yet provides the event loop in which the authorization server answers.
QTEST_GUILESS_MAIN(tst_SignIn)
#include "tst_signin.moc"
