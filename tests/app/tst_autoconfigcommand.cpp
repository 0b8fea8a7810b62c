/*
 * Tests the command at three depths. parse() checks only how arguments become a request; program()
 * starts the built binary through RunProgram and judges exit code, standard output and standard
 * error; the remaining tests call AutoconfigCommand and ProviderTable directly, where the input or
 * the lookups can be made up. The exit codes expected are 0 for settings found, 1 for nothing
 * found and 2 for an address or command line that cannot be used.
 */
#include "app/AutoconfigCommand.h"
#include "app/CommandLine.h"
#include "mail/ProviderTable.h"
#include "support/ChildProcess.h"
#include "support/LookupStandIns.h"
#include "support/TempConfig.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QtTest>

// mirobu --autoconfig: how it is asked for, what it prints and how it ends. The program itself
// is run only for addresses its table knows, so that nothing leaves the machine; a lookup that
// finds nothing runs in-process with its lookups pointed at loopback.
class AutoconfigCommandTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parse_data();
    void parse();
    void program_data();
    void program();
    void nothingFound();
    void outputIsSafeForATerminal();
    void aUserNameToTypeIsSaidSo();
};

namespace {

// What one run of the program left behind. Output stays as bytes because the JSON parser takes
// bytes; standard error is decoded for searching.
struct Outcome
{
    // -1 means the program did not start or finish in time, -2 that it crashed. Neither is an exit
    // code a test expects, so both fail the comparison.
    int code = -1;
    QByteArray out;
    QString err;
};

Outcome RunProgram(const QStringList& arguments)
{
    TempConfig config;
    QProcess program;
    DieWithParent(program, SIGKILL);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without these the child has no display to find, even when the tests run on a desktop.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(name));
    // The three folders point into the temporary configuration, so the run neither reads nor
    // changes the settings of whoever runs the tests.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.ConfigDir());
    env.insert(QStringLiteral("XDG_STATE_HOME"), config.StateDir());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), config.RuntimeDir());
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(MIROBU_BINARY), arguments);
    Outcome outcome;
    // After 30 seconds the child is stopped and the default Outcome returned, so a hang shows as
    // code -1 and does not block the suite.
    if (!program.waitForStarted() || !program.waitForFinished(30000)) {
        StopChild(program);
        return outcome;
    }
    outcome.code = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -2;
    outcome.out = program.readAllStandardOutput();
    outcome.err = QString::fromUtf8(program.readAllStandardError());
    return outcome;
}

} // namespace

// The json and address columns count only for rows whose action is Autoconfig; parse() returns
// before comparing them for bad usage.
void AutoconfigCommandTest::parse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QString>("address");
    const int autoconfig = CommandLineRequest::Autoconfig;
    const int bad = CommandLineRequest::BadUsage;
    QTest::newRow("plain") << QStringList{"--autoconfig", "taro@example.jp"} << autoconfig << false
                           << "taro@example.jp";
    QTest::newRow("with =") << QStringList{"--autoconfig=taro@example.jp", "--json"} << autoconfig
                            << true << "taro@example.jp";
    QTest::newRow("no address") << QStringList{"--autoconfig"} << bad << false << "";
    QTest::newRow("twice") << QStringList{"--autoconfig", "a@b.jp", "--autoconfig", "c@d.jp"} << bad
                           << false << "";
    QTest::newRow("with --list") << QStringList{"--autoconfig", "a@b.jp", "--list"} << bad << false
                                 << "";
    QTest::newRow("with --config")
        << QStringList{"--autoconfig", "a@b.jp", "--config", "f"} << bad << false << "";
    QTest::newRow("--json alone") << QStringList{"--json"} << bad << false << "";
}

void AutoconfigCommandTest::parse()
{
    QFETCH(QStringList, arguments);
    // Parse expects the program's name as the first argument, as in argv.
    arguments.prepend(QStringLiteral("mirobu"));
    const CommandLineRequest request = CommandLine::Parse(arguments);
    QTEST(int(request.action), "action");
    if (request.action != CommandLineRequest::Autoconfig)
        return;
    QTEST(request.json, "json");
    QTEST(request.address, "address");
}

// The two addresses with code 0 are in the built-in table; the other rows are refused with 2 for
// their form, before anything could be looked up.
void AutoconfigCommandTest::program_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::newRow("found, as JSON")
        << QStringList{"--autoconfig", "hanako@docomo.ne.jp", "--json"} << 0;
    QTest::newRow("found, as text") << QStringList{"--autoconfig", "hanako@docomo.ne.jp"} << 0;
    QTest::newRow("not an address") << QStringList{"--autoconfig", "hanako"} << 2;
    QTest::newRow("an IP address") << QStringList{"--autoconfig", "hanako@127.0.0.1"} << 2;
    QTest::newRow("a line break in the address")
        << QStringList{"--autoconfig", "hanako\n@docomo.ne.jp"} << 2;
    QTest::newRow("no address") << QStringList{"--autoconfig"} << 2;
}

void AutoconfigCommandTest::program()
{
    QFETCH(QStringList, arguments);
    const Outcome outcome = RunProgram(arguments);
    QTEST(outcome.code, "code");
    // On failure standard output stays empty, so a script reading it gets no half result, and the
    // reason goes to standard error without an escape character.
    if (outcome.code != 0) {
        QVERIFY(outcome.out.isEmpty());
        QVERIFY(!outcome.err.isEmpty());
        QVERIFY(!outcome.err.contains(u'\x1b'));
        return;
    }
    if (!arguments.contains(QStringLiteral("--json"))) {
        const QString text = QString::fromUtf8(outcome.out);
        QVERIFY(text.contains(QStringLiteral("サーバー: imap.spmode.ne.jp\n")));
        QVERIFY(text.contains(QStringLiteral("IMAP専用パスワード")));
        return;
    }
    // One newline in all: the JSON is a single line, which a reader can take line by line.
    QCOMPARE(outcome.out.count('\n'), 1);
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(outcome.out, &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    QCOMPARE(object.value("protocol").toString(), QStringLiteral("imap"));
    QCOMPARE(object.value("host").toString(), QStringLiteral("imap.spmode.ne.jp"));
    QCOMPARE(object.value("port").toInt(), 993);
    QCOMPARE(object.value("security").toInt(), 1);
    QCOMPARE(object.value("user").toString(), QStringLiteral("hanako@docomo.ne.jp"));
    QCOMPARE(object.value("auth").toInt(), 0);
    // The source tells that the answer came from the built-in table and not from a lookup on the
    // network.
    QCOMPARE(object.value("source").toString(), QStringLiteral("table"));
    QVERIFY(object.value("note").toString().contains(QStringLiteral("IMAP専用パスワード")));
}

void AutoconfigCommandTest::nothingFound()
{
    const AccountLookup::Seams seams = LookupsThatFindNothing();
    // The port the lookups go to stays the test's: no other program can start listening there.
    QTcpServer squatter;
    // This listen is meant to fail: the port the lookups are sent to must already be held. If it
    // succeeded, another program could take the port and answer.
    QVERIFY(!squatter.listen(QHostAddress::LocalHost, seams.guessTarget({}, 0).second));
    // Code 1 is a well-formed address without a result, as opposed to 2 for an unusable one.
    QCOMPARE(AutoconfigCommand::Run(QStringLiteral("taro@example.test"), true, &seams), 1);
}

// Found settings may come from a server, so their text is treated as hostile: the fields hold an
// escape sequence, a bell, a C1 control, a line separator and plain line breaks.
void AutoconfigCommandTest::outputIsSafeForATerminal()
{
    FoundAccount found;
    found.source = FoundAccount::Source::Autoconfig;
    found.servers = {{SettingsValues::Pop3, QStringLiteral("pop.example.test"), 995, 1}};
    found.user = QStringLiteral("ta\x1b]0;owned\aro\u009b2J\u2028");
    found.name = QStringLiteral("Evil\r\nProvider");
    found.note = QStringLiteral("note\n\x1b[2Jmore");

    const QString json = AutoconfigCommand::Text(found, true);
    const QString text = AutoconfigCommand::Text(found, false);
    for (const QString& out : {json, text}) {
        for (const QChar c : out) {
            const char16_t u = c.unicode();
            // Refuses everything below 0x20 but the newline, 0x7f to 0x9f, and U+2028. For example
            // ESC (0x1b) falls to the first test and U+009B to the second.
            QVERIFY2(!(u < 0x20 && u != u'\n') && !(u >= 0x7f && u < 0xa0) && u != 0x2028,
                     qPrintable(QString::number(u, 16)));
        }
    }
    QVERIFY(!json.contains(u'\n'));
    // The breaks inside name and note would raise this count if they came through.
    QCOMPARE(text.count(u'\n'), 7); // one line per field, nothing else breaks a line
    // JSON keeps every character, escaped.
    const QJsonObject object = QJsonDocument::fromJson(json.toUtf8()).object();
    QCOMPARE(object.value("user").toString(), found.user);
    QCOMPARE(object.value("note").toString(), found.note);
    QCOMPARE(object.value("source").toString(), QStringLiteral("autoconfig"));
    QCOMPARE(object.value("protocol").toString(), QStringLiteral("pop3"));
}

void AutoconfigCommandTest::aUserNameToTypeIsSaidSo()
{
    // i.softbank.jp issues a user name apart from the address.
    const std::optional<MailAddress> address =
        ParseMailAddress(QStringLiteral("taro@i.softbank.jp"));
    // The optional is checked before it is dereferenced below, as is the provider pointer.
    QVERIFY(address);
    const Provider* provider = ProviderTable::Builtin().ForDomain(address->domain);
    QVERIFY(provider);
    const FoundAccount found = ProviderTable::Fill(*provider, *address);
    const QJsonObject object =
        QJsonDocument::fromJson(AutoconfigCommand::Text(found, true).toUtf8()).object();
    // toString() gives an empty string for a missing key too, so the key's presence is checked
    // first: the user must be there and empty.
    QVERIFY(object.contains(QStringLiteral("user")));
    QCOMPARE(object.value("user").toString(), QString());
    QVERIFY(object.value("note").toString().contains(QStringLiteral("My SoftBank")));
    // In the text form a bare empty field would look like a fault, so a hint to the note takes its
    // place.
    QVERIFY(
        AutoconfigCommand::Text(found, false)
            .contains(QStringLiteral("ユーザー: (プロバイダーが発行したものを入力、注意を参照)")));
}

// No GUI application is created, so the tests need no display themselves.
QTEST_GUILESS_MAIN(AutoconfigCommandTest)
#include "tst_autoconfigcommand.moc"
