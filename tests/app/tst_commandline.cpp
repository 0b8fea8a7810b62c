/*
 * Checks the command line from the parser up to the finished program. parse() and fields() call
 * the code in this process; the other tests write a settings file, start the binary through Run
 * and judge exit code, output and error text. initTestCase sets up the mail server, the keyring
 * and a refusing port once for all tests, while init() empties the configuration folder before
 * each test and each data row. Expected rows come partly from ShownMessages and partly from
 * ListRows, which reads the same mailbox through the mail code in this process.
 */
#include "app/CommandLine.h"
#include "app/OneShotCheck.h"
#include "app/ProgramFiles.h"
#include "mail/HeaderCache.h"
#include "mail/MailRow.h"
#include "mail/MailState.h"
#include "platform/InstanceChannel.h"
#include "platform/Keyring.h"
#include "platform/SingleInstance.h"
#include "platform/StateFile.h"
#include "platform/TextSocket.h"
#include "settings/PasswordScrambler.h"
#include "support/ChildProcess.h"
#include "support/DovecotFixture.h"
#include "support/KeyringFixture.h"
#include "support/MailFakes.h"
#include "support/MessageFactory.h"
#include "support/OneSession.h"
#include "support/RefusingPort.h"
#include "support/TempConfig.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLockFile>
#include <QProcess>
#include <QSettings>
#include <QTimer>
#include <QtTest>

#include <cstring>
#include <memory>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// One account as WriteSettings stores it. It is filled by position, so the order of the fields
// matters: {"alice", "alice-pw", 0, true, false, 2} is a checked account on the Dovecot's port
// with its password in the file and security 2.
struct Account
{
    QString user;
    QString password;
    quint16 port = 0; // 0: the private Dovecot's
    bool checked = true;
    bool inKeyring = false; // else scrambled in the file
    int security = 0;       // the stored Security<n>
    int protocol = 0;       // the stored Protocol<n>: 1 for IMAP, on the Dovecot's IMAP port
};

// The result of one run. A code of -1 means the program did not start or finish in time, -2 that
// it crashed; neither can be mistaken for the 0, 1 or 2 the tests expect.
struct Outcome
{
    int code = -1;
    QString out;
    QString err;
};

// What the list shows of each composed message, without the leading space of its cells.
struct Shown
{
    // Size, server and subject are missing here because the tests take them from ListRows.
    QString from, date;
};

const QString Taro = QStringLiteral("山田太郎");

// The order is fixed: ShownMessages runs parallel to this list, and initTestCase picks messages 0
// to 2 by position for the IMAP user. Each one has its difficulty: encoded words in Japanese, a
// tab in the subject, an empty subject, and an escape sequence in the subject.
QList<QByteArray> Messages()
{
    return {
        MessageFactory::Compose(" " + MessageFactory::EncodedWord(Taro) + " <taro@example.jp>",
                                " " + MessageFactory::EncodedWord(QStringLiteral("会議のお知らせ")),
                                " Tue, 16 Apr 2024 13:05:09 +0900"),
        MessageFactory::Compose(" Alice Brown <alice@example.com>", " Tab\there",
                                " Mon, 15 Apr 2024 09:12:31 +0900"),
        MessageFactory::Compose(" support@example.net", "", " Wed, 17 Apr 2024 08:47:55 +0900"),
        MessageFactory::Compose(" mallory@example.net", " \x1b[2Jcleared",
                                " Thu, 18 Apr 2024 17:30:02 +0900"),
    };
}

// Entry i belongs to message i of Messages(); a message added there needs its entry here.
const QList<Shown> ShownMessages = {
    {QStringLiteral("山田太郎 <taro@example.jp>"),
     QStringLiteral("Tue, 16 Apr 2024 13:05:09 +0900")},
    {QStringLiteral("Alice Brown <alice@example.com>"),
     QStringLiteral("Mon, 15 Apr 2024 09:12:31 +0900")},
    {QStringLiteral("support@example.net"), QStringLiteral("Wed, 17 Apr 2024 08:47:55 +0900")},
    {QStringLiteral("mallory@example.net"), QStringLiteral("Thu, 18 Apr 2024 17:30:02 +0900")},
};

// A file that cannot be opened reads as empty, so callers cannot tell it from an empty one.
QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Hidden and System are included so that dot files, sockets and pipes are listed as well; a stray
// lock or socket would otherwise go unnoticed. The result is sorted because a folder gives its
// entries in no fixed order, and two listings are compared as a whole.
QStringList FilesUnder(const QString& dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    files.sort();
    return files;
}

// A line that does not parse is reported and still adds an object, an empty one. Positions
// therefore stay in step with the lines, and the caller's comparison fails at the right entry.
QList<QJsonObject> JsonLines(const QString& out)
{
    QList<QJsonObject> objects;
    for (const QString& line : out.split(u'\n', Qt::SkipEmptyParts)) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            qWarning("not a JSON object: %s", qPrintable(line));
        objects.append(document.object());
    }
    return objects;
}

} // namespace

// The command line: its options, and the one-shot check run as the program itself, with no
// display, against a private Dovecot.
class tst_CommandLine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void parse_data();
    void parse();
    void fields_data();
    void fields();
    void helpAndVersion();
    void listPrintsTheRows_data();
    void listPrintsTheRows();
    void exitStatus_data();
    void exitStatus();
    void listReadsAPasswordFromTheKeyring();
    void listChecksImapAccountsOnce();

private:
    QString SettingsPath() const
    {
        // The file the program reads when --config is not given, since Run sets XDG_CONFIG_HOME to
        // this folder.
        return m_config->ConfigDir() + QStringLiteral("/mirobu/mirobu.ini");
    }
    void WriteSettings(const QString& path, const QList<Account>& accounts) const;
    // The environment is added to the program's, which has no display.
    Outcome Run(const QStringList& arguments, const QProcessEnvironment& environment = {}) const;
    // It lies in the configuration folder, so init() removes it. exitStatus_data already uses the
    // path, which works because QtTest runs initTestCase before any data function.
    QString PipePath() const { return m_config->ConfigDir() + QStringLiteral("/named pipe.ini"); }
    // An X display whose TCP port is the refusing port, and whose local sockets nobody holds.
    uint DeadDisplay() const { return m_deadPort - 6000u; }
    QList<MailRow> ListRows() const;

    std::unique_ptr<TempConfig> m_config;
    DovecotFixture m_dovecot;
    KeyringFixture m_keyring;
    RefusingPort m_refusing;
    quint16 m_deadPort = 0;
};

// Everything here lives for the whole run. Users and messages are added before the server starts,
// and the keyring's bus is up before any test opens a Keyring or starts the program.
void tst_CommandLine::initTestCase()
{
    m_config = std::make_unique<TempConfig>();
    // The process and the program it starts speak to this bus alone.
    QVERIFY2(m_keyring.StartBus() && m_keyring.StartKeyring(), qPrintable(m_keyring.Error()));
    m_dovecot.AddUser("alice", "alice-pw", Messages());
    m_dovecot.AddUser("empty", "empty-pw");
    // Two messages unseen, the one between them seen.
    m_dovecot.EnableImap();
    m_dovecot.AddUser("imap", "imap-pw", {Messages().value(0)});
    m_dovecot.AddMessage("imap", Messages().value(1), DovecotFixture::Folder::Seen);
    m_dovecot.AddMessage("imap", Messages().value(2));
    QVERIFY2(m_dovecot.Start(), qPrintable(m_dovecot.Error()));
    m_deadPort = m_refusing.Port();
    // Zero would mean "the Dovecot's port" to WriteSettings, and the account meant to fail would
    // then connect.
    QVERIFY(m_deadPort != 0);
}

// Runs before every data row as well. Only the configuration folder is emptied: what a test puts
// in the state folder it has to remove itself, as listPrintsTheRows does.
void tst_CommandLine::init()
{
    QDir(m_config->ConfigDir()).removeRecursively();
    QDir().mkpath(m_config->ConfigDir());
}

// Writes a settings file in the program's own format, so that the program reads it as if saved by
// itself. A failed check in here marks the test as failed but returns only from this method.
void tst_CommandLine::WriteSettings(const QString& path, const QList<Account>& accounts) const
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSettings ini(path, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("frmSetting"));
    ini.setValue(QStringLiteral("ServerCount"), int(accounts.size()));
    // Keys count from 1 and the list from 0: accounts[0] becomes Server1, User1 and so on.
    for (int i = 1; i <= accounts.size(); ++i) {
        const Account& account = accounts[i - 1];
        ini.setValue(QStringLiteral("Server%1").arg(i), QStringLiteral("127.0.0.1"));
        ini.setValue(QStringLiteral("User%1").arg(i), account.user);
        // An account in the keyring gets no Password key at all, so a login that works must have
        // taken the password from the keyring.
        if (account.inKeyring)
            ini.setValue(QStringLiteral("PasswordIn%1").arg(i), QStringLiteral("keyring"));
        else
            ini.setValue(QStringLiteral("Password%1").arg(i),
                         PasswordScrambler::ScramblePassword(account.password));
        // True is stored as -1, not 1.
        ini.setValue(QStringLiteral("CheckUser%1").arg(i), account.checked ? -1 : 0);
        // Port 0 in the test data is replaced by the port that fits the protocol; any other value,
        // such as the refusing port, is stored as it is.
        const quint16 usual = account.protocol == 1 ? m_dovecot.ImapPort() : m_dovecot.Port();
        ini.setValue(QStringLiteral("Port%1").arg(i),
                     int(account.port == 0 ? usual : account.port));
        // Protocol and Security are written only when they are not 0, so plain accounts also cover
        // a file that lacks these keys.
        if (account.protocol != 0)
            ini.setValue(QStringLiteral("Protocol%1").arg(i), account.protocol);
        if (account.security != 0)
            ini.setValue(QStringLiteral("Security%1").arg(i), account.security);
    }
    ini.endGroup();
    // The file must be complete on disk before another process reads it, and the status is only
    // meaningful after the write.
    ini.sync();
    QCOMPARE(ini.status(), QSettings::NoError);
}

// The program itself, with no display of any kind and no platform named.
Outcome tst_CommandLine::Run(const QStringList& arguments,
                             const QProcessEnvironment& environment) const
{
    QProcess program;
    DieWithParent(program, SIGKILL);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Removed from what this process inherited, so that a test started on a desktop behaves like
    // one started on a server.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config->ConfigDir());
    env.insert(QStringLiteral("XDG_STATE_HOME"), m_config->StateDir());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_config->RuntimeDir());
    // Inserted last, so a test's own DISPLAY or WAYLAND_DISPLAY is not removed by the loop above.
    env.insert(environment);
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(MIROBU_BINARY), arguments);
    Outcome outcome;
    // A child that hangs is stopped after 60 seconds and reported as code -1. The limit matters
    // for rows where an instance never answers or a pipe has no writer.
    if (!program.waitForStarted() || !program.waitForFinished(60000)) {
        StopChild(program);
        return outcome;
    }
    // The exit code means nothing after a crash, hence -2.
    outcome.code = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -2;
    outcome.out = QString::fromUtf8(program.readAllStandardOutput());
    outcome.err = QString::fromUtf8(program.readAllStandardError());
    return outcome;
}

// The rows the program's list shows for alice's mailbox.
QList<MailRow> tst_CommandLine::ListRows() const
{
    // Reads the mailbox in this process, with fakes for settings and window. The rows collected
    // are the expected values for server, size and subject, so the test need not compute message
    // sizes itself.
    FakeSettings settings;
    settings.accounts = {{QStringLiteral("127.0.0.1"), QStringLiteral("alice"),
                          QStringLiteral("alice-pw"), true, m_dovecot.Port()}};
    FakeMailWindow window;
    OneSession mailbox(&window, &settings);
    mailbox.SetReplyTimeOut(10000);
    mailbox.CheckMailbox(1);
    return window.rows;
}

// An empty error column means the arguments must be accepted. For bad usage the column holds a
// part of the reason, mostly the option or argument at fault.
void tst_CommandLine::parse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("error"); // a part of the reason, for bad usage

    using R = CommandLineRequest;
    QTest::newRow("nothing") << QStringList{} << int(R::Start) << false << ""
                             << "";
    QTest::newRow("list") << QStringList{"--list"} << int(R::List) << false << ""
                          << "";
    QTest::newRow("list as JSON from a file")
        << QStringList{"--list", "--json", "--config", "/tmp/m.ini"} << int(R::List) << true
        << "/tmp/m.ini"
        << "";
    // The value after = is kept whole, space included, and --config may come before the command it
    // belongs to.
    QTest::newRow("config with =")
        << QStringList{"--config=a b.ini", "--list"} << int(R::List) << false << "a b.ini"
        << "";
    QTest::newRow("one dash") << QStringList{"-list"} << int(R::List) << false << ""
                              << "";
    QTest::newRow("help") << QStringList{"-h"} << int(R::Help) << false << ""
                          << "";
    // Help is the exception to the rule that two commands together are refused.
    QTest::newRow("help wins") << QStringList{"--list", "--help"} << int(R::Help) << false << ""
                               << "";
    QTest::newRow("version") << QStringList{"--version"} << int(R::Version) << false << ""
                             << "";
    QTest::newRow("sign in") << QStringList{"--sign-in=2"} << int(R::SignIn) << false << ""
                             << "";
    QTest::newRow("autoconfig") << QStringList{"-autoconfig", "taro@example.jp"}
                                << int(R::Autoconfig) << false << ""
                                << "";
    QTest::newRow("check now") << QStringList{"--check-now"} << int(R::CheckNow) << false << ""
                               << "";
    QTest::newRow("show") << QStringList{"--show"} << int(R::Show) << false << ""
                          << "";
    QTest::newRow("quit") << QStringList{"--quit"} << int(R::Quit) << false << ""
                          << "";
    // The session manager restarts the program with the toolkit's own options.
    QTest::newRow("toolkit options are the toolkit's")
        << QStringList{"-session", "1234abcd", "-style=Fusion", "-reverse"} << int(R::Start)
        << false << ""
        << "";
    QTest::newRow("unknown option")
        << QStringList{"--frobnicate"} << int(R::BadUsage) << false << ""
        << "--frobnicate";
    QTest::newRow("a stray argument")
        << QStringList{"--list", "inbox"} << int(R::BadUsage) << false << ""
        << "inbox";
    QTest::newRow("two commands") << QStringList{"--list", "--quit"} << int(R::BadUsage) << false
                                  << ""
                                  << "一つだけ";
    QTest::newRow("json without list") << QStringList{"--json"} << int(R::BadUsage) << false << ""
                                       << "と共に";
    QTest::newRow("config without list")
        << QStringList{"--config", "a.ini"} << int(R::BadUsage) << false << ""
        << "と共に";
    QTest::newRow("config without its file")
        << QStringList{"--list", "--config"} << int(R::BadUsage) << false << ""
        << "--config";
    // An empty file name must be refused like a missing one; falling back to the usual file would
    // check accounts the user did not ask for.
    QTest::newRow("config empty") << QStringList{"--list", "--config="} << int(R::BadUsage) << false
                                  << ""
                                  << "--config";
    QTest::newRow("value for a flag")
        << QStringList{"--list=yes"} << int(R::BadUsage) << false << ""
        << "--list";
}

// Checks one set of arguments twice: as the request Parse makes of it, and as the choice of
// program to start, which is made from the raw argv.
void tst_CommandLine::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, action);
    QFETCH(bool, json);
    QFETCH(QString, config);
    QFETCH(QString, error);

    const CommandLineRequest request =
        CommandLine::Parse(QStringList{QStringLiteral("/usr/bin/mirobu")} + arguments);
    // Checked first, so that an unexpected refusal shows its reason and not just two differing
    // action numbers.
    QVERIFY2(request.error.contains(error), qPrintable(request.error));
    QCOMPARE(int(request.action), action);
    QCOMPARE(request.json, json);
    QCOMPARE(request.configFile, config);
    // contains() holds for every text when the expected part is empty, so the check above would
    // miss an error on a good line. This one closes the gap.
    QCOMPARE(request.error.isEmpty(), error.isEmpty());

    // The command starts the program without widgets for what needs no window, and the desktop
    // program at once for what starts or reaches the tray (a wrong guess costs a second start).
    std::vector<QByteArray> bytes{QByteArrayLiteral("mirobu")};
    for (const QString& argument : arguments)
        bytes.push_back(argument.toLocal8Bit());
    // argv holds pointers into the arrays in bytes, so bytes is filled completely first and must
    // stay alive and unchanged until ProgramFor returns.
    std::vector<char*> argv;
    for (QByteArray& argument : bytes)
        argv.push_back(argument.data());
    const std::string_view program = ProgramFiles::ProgramFor(int(argv.size()), argv.data());
    using R = CommandLineRequest;
    switch (R::Action(action)) {
    case R::Help:
    case R::Version:
    case R::List:
    case R::SignIn:
    case R::Autoconfig:
        QCOMPARE(program, ProgramFiles::CommandProgram);
        break;
    case R::Start:
    case R::CheckNow:
    case R::Show:
        QCOMPARE(program, ProgramFiles::DesktopProgram);
        break;
    // Either program will do for these two, so nothing is compared.
    case R::Quit:
    case R::BadUsage:
        break;
    }
}

// Each row is a cell of the list and what one tab-separated field must make of it. White space
// that would split a field or a line becomes a space; other control characters become U+FFFD, so
// they stay visible without having an effect.
void tst_CommandLine::fields_data()
{
    QTest::addColumn<QString>("cell");
    QTest::addColumn<QString>("field");
    QTest::newRow("leading space goes") << " 会議の件"
                                        << "会議の件";
    // Just one leading space is dropped, the one the list's cells start with. " a  b " loses that
    // one and keeps the double space and the one at the end.
    QTest::newRow("inner and trailing spaces stay") << " a  b "
                                                    << "a  b ";
    QTest::newRow("tab") << "a\tb"
                         << "a b";
    // The pair counts as one break. Replacing each character alone would give two spaces.
    QTest::newRow("CR LF is one space") << "a\r\nb"
                                        << "a b";
    QTest::newRow("lone CR and LF") << "a\rb\nc"
                                    << "a b c";
    QTest::newRow("escape is shown, not obeyed") << "\x1b[2Jx"
                                                 << "\uFFFD[2Jx";
    // Readers that split lines on them would make one row three.
    QTest::newRow("line and paragraph separators") << "a\u2028b\u2029c"
                                                   << "a b c";
    // U+0085 is a C1 control character and is replaced like the escape, not turned into a space
    // like the separators above.
    QTest::newRow("next line") << "a\u0085b"
                               << "a\uFFFDb";
    QTest::newRow("empty") << ""
                           << "";
}

void tst_CommandLine::fields()
{
    QFETCH(QString, cell);
    QFETCH(QString, field);
    QCOMPARE(OneShotCheck::Field(cell), field);
}

// Runs without a settings file, since init() has emptied the folder: neither option may depend on
// one.
void tst_CommandLine::helpAndVersion()
{
    const Outcome help = Run({QStringLiteral("--help")});
    QCOMPARE(help.code, 0);
    QVERIFY2(help.out.startsWith(QStringLiteral("使い方: mirobu")), qPrintable(help.out));
    for (const char* option : {"--list", "--json", "--config", "--check-now", "--show", "--quit"})
        QVERIFY2(help.out.contains(QLatin1String(option)), option);
    // Help that was asked for is a result, so it goes to standard output and leaves standard error
    // empty.
    QCOMPARE(help.err, QString());

    const Outcome version = Run({QStringLiteral("--version")});
    QCOMPARE(version.code, 0);
    QCOMPARE(version.out, QStringLiteral("Mirobu " MIROBU_VERSION "\n"));
}

// Two rows are enough to cover both formats and both places of the file, as the two choices are
// independent.
void tst_CommandLine::listPrintsTheRows_data()
{
    QTest::addColumn<bool>("json");
    QTest::addColumn<bool>("ownFile"); // --config, else the program's usual file
    QTest::newRow("tab-separated, usual file") << false << false;
    QTest::newRow("JSON Lines, file of its own") << true << true;
}

// Lists one mailbox through the program and compares it with the rows read in this process, then
// checks that the run left no trace: the settings, the folder tree and a running instance must all
// be as before. The JSON case also runs a second time with a remembered message.
void tst_CommandLine::listPrintsTheRows()
{
    QFETCH(bool, json);
    QFETCH(bool, ownFile);

    const QString path =
        ownFile ? m_config->Path() + QStringLiteral("/own settings.ini") : SettingsPath();
    // The account in the middle is disabled. Were it checked all the same, its failure would
    // change the exit code and add an outcome line, which the count of objects below would show.
    WriteSettings(path, {{QStringLiteral("alice"), QStringLiteral("alice-pw")},
                         {QStringLiteral("off"), QStringLiteral("x"), 1, false},
                         {QStringLiteral("empty"), QStringLiteral("empty-pw")}});
    const QByteArray settings = ReadFile(path);
    const QList<MailRow> list = ListRows();
    // Guards the loops below, which index both lists together.
    QCOMPARE(list.size(), ShownMessages.size());

    // A running instance holds the lock and listens on its channel: the check waits for
    // neither and says nothing to it.
    QLockFile lock(SingleInstance::Folder() + QStringLiteral("/mirobu.lock"));
    QVERIFY(lock.tryLock(0));
    QLocalServer instance;
    QVERIFY(instance.listen(InstanceChannel::Path(QStringLiteral("mirobu"))));
    // Taken after the lock and the socket exist, so they are part of both listings and only what
    // the program leaves behind can make a difference.
    const QStringList files = FilesUnder(m_config->Path());

    QStringList arguments{QStringLiteral("--list")};
    if (json)
        arguments << QStringLiteral("--json");
    if (ownFile)
        arguments << QStringLiteral("--config") << path;
    const Outcome outcome = Run(arguments);
    QVERIFY2(outcome.code == 0, qPrintable(outcome.err));

    const QStringList lines = outcome.out.split(u'\n', Qt::SkipEmptyParts);
    if (json) {
        const QList<QJsonObject> objects = JsonLines(outcome.out);
        // Four messages and two enabled accounts make six objects: 0 to 3 are alice's mail, 4 is
        // her outcome and 5 that of empty.
        QCOMPARE(objects.size(), list.size() + 2); // the messages, then one outcome per account
        for (int i = 0; i < list.size(); ++i) {
            const QJsonObject& object = objects[i];
            QCOMPARE(object.value(QStringLiteral("account")).toString(),
                     QStringLiteral("alice@127.0.0.1:%1").arg(m_dovecot.Port()));
            QCOMPARE(object.value(QStringLiteral("server")).toString(), list[i].Server);
            QCOMPARE(object.value(QStringLiteral("size")).toString(), list[i].Size);
            QCOMPARE(object.value(QStringLiteral("from")).toString(), ShownMessages[i].from);
            // toString() returns an empty string for a missing key as well, so the comparison
            // below could not tell whether the third message's empty subject was written.
            QVERIFY(object.value(QStringLiteral("subject")).isString()); // even when empty
            // Only the cell's leading space is cut. The tab and the escape character stay in the
            // value, because JSON can carry them escaped; only the tab-separated form replaces
            // them.
            QCOMPARE(object.value(QStringLiteral("subject")).toString(),
                     list[i].Subject.mid(list[i].Subject.startsWith(u' ') ? 1 : 0));
            QCOMPARE(object.value(QStringLiteral("date")).toString(), ShownMessages[i].date);
            // Dovecot gives every message an id; with nothing remembered, all mail is new.
            QVERIFY(!object.value(QStringLiteral("uid")).toString().isEmpty());
            QCOMPARE(object.value(QStringLiteral("new")), QJsonValue(true));
        }
        for (const QString& user : {QStringLiteral("alice"), QStringLiteral("empty")}) {
            // The outcomes follow all the messages in the order of the accounts, so alice's is at
            // list.size() and that of empty one further.
            const QJsonObject& object = objects[user == u"alice" ? list.size() : list.size() + 1];
            QCOMPARE(object.value(QStringLiteral("account")).toString(),
                     QStringLiteral("%1@127.0.0.1:%2").arg(user).arg(m_dovecot.Port()));
            QCOMPARE(object.value(QStringLiteral("outcome")).toString(), QStringLiteral("ok"));
        }
        // What the program in the notification area remembers is not new, and its header is
        // not fetched again: the row comes from the state file, which the check never writes.
        const QByteArray uid = objects[0].value(QStringLiteral("uid")).toString().toLatin1();
        // The entry uses the id the server gave the first message, under the key of the same host,
        // port and user. Its size of 42 and its sender are made up, so finding them in the output
        // shows that the row came from the file.
        RememberedMailbox remembered{HeaderCache::Key(QStringLiteral("127.0.0.1"), m_dovecot.Port(),
                                                      QStringLiteral("alice")),
                                     {{uid, 42, "+OK\r\nFrom: remembered@example.jp\r\n\r\n"}}};
        const QString state = m_config->StateDir() + QStringLiteral("/mirobu/mirobu.state");
        QVERIFY(StateFile::Write(state, MailState::Serialize({remembered})));
        const QByteArray stateBytes = ReadFile(state);
        const Outcome again = Run(arguments);
        QVERIFY2(again.code == 0, qPrintable(again.err));
        const QList<QJsonObject> second = JsonLines(again.out);
        QCOMPARE(second.size(), objects.size());
        // Only the remembered message is old; the loop below starts at 1 for the others, which the
        // file does not mention.
        QCOMPARE(second[0].value(QStringLiteral("new")), QJsonValue(false));
        QCOMPARE(second[0].value(QStringLiteral("from")).toString(),
                 QStringLiteral("remembered@example.jp"));
        QCOMPARE(second[0].value(QStringLiteral("size")).toString(), QStringLiteral("42"));
        for (int i = 1; i < list.size(); ++i)
            QCOMPARE(second[i].value(QStringLiteral("new")), QJsonValue(true));
        // Compared byte for byte: the run used the file without updating it, although it saw three
        // messages the file lacks.
        QCOMPARE(ReadFile(state), stateBytes);
        QVERIFY(QFile::remove(state)); // the test's own file, not the check's
        // rmdir succeeds only on an empty folder, so this also fails if the run left another file
        // beside the state. Both removals are needed for the tree to match the earlier listing.
        QVERIFY(QDir().rmdir(QFileInfo(state).absolutePath()));
    } else {
        // The tab-separated form has no outcome lines: as many lines as messages, even with two
        // accounts.
        QCOMPARE(lines.size(), list.size());
        for (int i = 0; i < list.size(); ++i) {
            const QStringList fields = lines[i].split(u'\t');
            // Server, size, sender, subject, date. The second message has a tab in its subject,
            // which would make six fields if it were not replaced.
            QCOMPARE(fields.size(), 5);
            QCOMPARE(fields[0], list[i].Server);
            QCOMPARE(fields[1], list[i].Size);
            QCOMPARE(fields[2], ShownMessages[i].from);
            QCOMPARE(fields[3], OneShotCheck::Field(list[i].Subject));
            QCOMPARE(fields[4], ShownMessages[i].date);
        }
        // Two fixed values beside the comparison with Field(), which would also pass if both sides
        // were wrong alike: the decoded Japanese subject, and the empty one that still keeps its
        // column.
        QCOMPARE(lines[0].split(u'\t')[3], QStringLiteral("会議のお知らせ"));
        QCOMPARE(lines[2].split(u'\t')[3], QString());
    }
    QVERIFY(!outcome.out.contains(u'\x1b'));

    // The log of the pass goes to standard error, and never a password.
    QVERIFY2(outcome.err.contains(QString::fromLatin1(m_dovecot.Greeting())),
             qPrintable(outcome.err));
    QVERIFY(outcome.err.contains(QStringLiteral("メールは有りません")));
    QVERIFY(!outcome.err.contains(QStringLiteral("alice-pw")));
    QVERIFY(!outcome.err.contains(QStringLiteral("empty-pw")));

    // The settings are unchanged to the byte, so a check from the command line does not save them
    // again.
    QCOMPARE(ReadFile(path), settings);
    QCOMPARE(FilesUnder(m_config->Path()), files);
    QVERIFY(!instance.hasPendingConnections());
}

// An IMAP account lists unread mail only, and listing must not mark it as read.
void tst_CommandLine::listChecksImapAccountsOnce()
{
    Account imap{QStringLiteral("imap"), QStringLiteral("imap-pw")};
    imap.protocol = 1;
    WriteSettings(SettingsPath(), {imap});
    // The flags are taken from the Maildir before the run and compared at the end. A fetch that
    // set the seen flag would change them.
    const QStringList flags = m_dovecot.MaildirFlags("imap");
    const Outcome outcome = Run({QStringLiteral("--list")});
    QVERIFY2(outcome.code == 0, qPrintable(outcome.err));
    const QStringList lines = outcome.out.split(u'\n', Qt::SkipEmptyParts);
    // Messages 0 and 2 are unseen, message 1 is seen and left out, hence two lines.
    QCOMPARE(lines.size(), 2);
    // value(2) gives an empty string when a line has too few fields, so a malformed line fails the
    // comparison and does not stop the test program.
    QCOMPARE(lines[0].split(u'\t').value(2), ShownMessages[0].from);
    QCOMPARE(lines[1].split(u'\t').value(2), ShownMessages[2].from);
    QVERIFY2(outcome.err.contains(QStringLiteral("未読メールが2通あります")),
             qPrintable(outcome.err));
    QVERIFY(!outcome.err.contains(QStringLiteral("imap-pw")));
    QCOMPARE(m_dovecot.MaildirFlags("imap"), flags);
}

void tst_CommandLine::exitStatus_data()
{
    // alice, wrong, dead, off; "-": no settings file; "pipe": a named pipe at PipePath(); a last
    // "mute": an instance runs and never answers; a last "x11", "x11 on TCP" or "wayland": the
    // display named is one nobody serves
    QTest::addColumn<QString>("accounts");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("outcome"); // a part of the last account's outcome, with --json
    QTest::addColumn<QString>("error");   // a part of standard error

    // JSON is used for most rows because only this form prints an outcome per account.
    const QStringList list{"--list", "--json"};
    // Code 1 stands for something tried that failed, such as a login or a command nobody took;
    // code 2 for a run that could not begin: bad usage, no usable settings or account, or no
    // display.
    QTest::newRow("wrong password") << "wrong" << list << 1 << "ログインに失敗しました: -ERR"
                                    << "ログインに失敗しました";
    // A refused connection is told in Japanese, as what it is, with the number after it.
    QTest::newRow("dead port") << "dead" << list << 1 << "接続できませんでした: サーバー 127.0.0.1"
                               << "に接続を拒否されました。";
    QTest::newRow("a good and a failing account")
        << "alice,dead" << list << 1 << "(ソケットエラー 0)"
        << "接続できませんでした (alice@";
    // Every account counts, not the last alone.
    QTest::newRow("a failing and a good account") << "dead,alice" << list << 1 << "ok"
                                                  << "接続できませんでした (alice@";
    // Asked to encrypt, a server that will not is a failure, never an empty list that passes.
    QTest::newRow("STARTTLS refused")
        << "plain-only" << list << 1 << "サーバーが STARTTLS に対応していません: -ERR"
        << "サーバーが STARTTLS に対応していません";
    QTest::newRow("no enabled account") << "off" << list << 2 << ""
                                        << "有効なアカウントがありません";
    QTest::newRow("no account") << "" << list << 2 << ""
                                << "有効なアカウントがありません";
    QTest::newRow("no settings file") << "-" << list << 2 << ""
                                      << "設定ファイルを読めません";
    // A file that is there but cannot be read is not a file without an enabled account.
    QTest::newRow("a 2 GB settings file") << "alice,huge" << list << 2 << ""
                                          << "設定ファイルを読めません(大きすぎます: 2048 MB)";
    QTest::newRow("a UTF-16 settings file") << "alice,utf16" << list << 2 << ""
                                            << "設定ファイルを読めません(UTF-16";
    // Opening it would wait for a writer.
    QTest::newRow("a named pipe as --config")
        << "pipe" << QStringList{"--list", "--config", PipePath()} << 2 << ""
        << "設定ファイルを読めません(ファイルではありません): " + PipePath();
    QTest::newRow("missing --config file")
        << "alice" << QStringList{"--list", "--config", "/nonexistent/mirobu.ini"} << 2 << ""
        << "設定ファイルを読めません: /nonexistent/mirobu.ini";
    // Control characters in a path or an account name would forge lines on a terminal.
    QTest::newRow("a --config path with control characters")
        << "alice"
        << QStringList{"--list", "--config", "/nonexistent/\x1b[2J\r\nmirobu: forged.ini"} << 2
        << ""
        << "/nonexistent/\uFFFD[2J\uFFFD\uFFFDmirobu: forged.ini";
    QTest::newRow("an account name with control characters")
        << "hostile" << list << 1 << ""
        << "al\uFFFD[2Jice\uFFFD\uFFFDmirobu: ok@127.0.0.1";
    // No instance to take the command, and nowhere to open the program's own windows.
    QTest::newRow("check now without a display") << "alice" << QStringList{"--check-now"} << 2 << ""
                                                 << "ディスプレイがありません";
    QTest::newRow("show without a display") << "alice" << QStringList{"--show"} << 2 << ""
                                            << "ディスプレイがありません";
    QTest::newRow("start without a display") << "alice" << QStringList{} << 2 << ""
                                             << "ディスプレイがありません";
    // A display that is named but gone (its server ended, an SSH tunnel closed) is no display.
    const QString dead = QString::number(DeadDisplay());
    // The display number is worked out from the refusing port, so it differs from run to run and
    // the expected message is built from it.
    QTest::newRow("start, DISPLAY names a display nobody serves")
        << "alice,x11" << QStringList{} << 2 << ""
        << QStringLiteral("ディスプレイがありません (ディスプレイ :%1 が応答しません)").arg(dead);
    QTest::newRow("show, DISPLAY names a display on TCP nobody serves")
        << "alice,x11 on TCP" << QStringList{"--show"} << 2 << ""
        << QStringLiteral("(ディスプレイ 127.0.0.1:%1 が応答しません)").arg(dead);
    QTest::newRow("start, -display names a display nobody serves")
        << "alice" << QStringList{"-display", ":" + dead} << 2 << ""
        << QStringLiteral("(ディスプレイ :%1 が応答しません)").arg(dead);
    QTest::newRow("start, a Wayland socket nobody serves")
        << "alice,wayland" << QStringList{} << 2 << ""
        << "(Wayland の wayland-gone が応答しません)";
    // A command nobody took was not done.
    QTest::newRow("check now, the instance never answers")
        << "alice,mute" << QStringList{"--check-now"} << 1 << ""
        << "起動中の Mirobu が応答しません";
    QTest::newRow("quit, the instance never answers")
        << "alice,mute" << QStringList{"--quit"} << 1 << ""
        << "起動中の Mirobu が応答しません";
    QTest::newRow("unknown option") << "alice" << QStringList{"--list", "--frobnicate"} << 2 << ""
                                    << "--frobnicate";
    QTest::newRow("two commands") << "alice" << QStringList{"--list", "--show"} << 2 << ""
                                  << "使い方: mirobu";
}

// Sets up what the row's accounts column describes, runs the program once and checks code and
// messages. The first part makes the file, the second the surroundings: a silent instance or a
// dead display. They share one column, so its last word may name a condition and not an account.
void tst_CommandLine::exitStatus()
{
    QFETCH(QString, accounts);
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QString, outcome);
    QFETCH(QString, error);

    if (accounts == u"pipe") {
        // No settings are written in this case; init() has made the folder the pipe goes into.
        QVERIFY(::mkfifo(QFile::encodeName(PipePath()).constData(), 0600) == 0);
    } else if (accounts != u"-") {
        QList<Account> stored;
        // Any name not listed falls to the last branch and becomes a disabled account. That is so
        // for "off", but also for the closing words: "alice,mute" stores alice and a second,
        // disabled entry, which the program skips. An empty column stores no account at all.
        for (const QString& name : accounts.split(u',', Qt::SkipEmptyParts)) {
            if (name == u"alice")
                stored.append({QStringLiteral("alice"), QStringLiteral("alice-pw")});
            else if (name == u"hostile")
                stored.append(
                    {QStringLiteral("al\x1b[2Jice\r\nmirobu: ok"), QStringLiteral("alice-pw")});
            else if (name == u"wrong")
                stored.append({QStringLiteral("alice"), QStringLiteral("not-the-password")});
            else if (name == u"plain-only")
                stored.append(
                    {QStringLiteral("alice"), QStringLiteral("alice-pw"), 0, true, false, 2});
            else if (name == u"dead")
                stored.append({QStringLiteral("alice"), QStringLiteral("alice-pw"), m_deadPort});
            else
                stored.append({QStringLiteral("alice"), QStringLiteral("alice-pw"), 0, false});
        }
        WriteSettings(SettingsPath(), stored);
        QFile file(SettingsPath());
        if (accounts.endsWith(QStringLiteral(",huge"))) {
            // The factor is widened first: 2048 * 1024 * 1024 is 2147483648, one more than a
            // 32-bit int can hold.
            QVERIFY(file.resize(qint64(2048) * 1024 * 1024)); // sparse: nothing is written
        } else if (accounts.endsWith(QStringLiteral(",utf16"))) {
            // As an editor saves it when told to use "Unicode".
            const QString text = QString::fromUtf8(ReadFile(SettingsPath()));
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // The byte order mark for little-endian UTF-16. The units below are written as they
            // lie in memory, which matches the mark on a little-endian machine; size() counts
            // units of two bytes, hence the factor.
            file.write("\xff\xfe");
            file.write(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
        }
    }
    // Listening, and never accepting: a connection waits in the queue, and its command unread.
    QLocalServer instance;
    // The server object stands outside this condition so that it still listens while the program
    // runs below.
    if (accounts.endsWith(QStringLiteral(",mute")))
        QVERIFY(instance.listen(InstanceChannel::Path(QStringLiteral("mirobu"))));
    QProcessEnvironment environment;
    const QString display = QStringLiteral(":%1").arg(DeadDisplay());
    const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(DeadDisplay());
    // The row with -display names the dead display in its arguments and has no closing word, so it
    // is recognised by the argument itself.
    if (accounts.endsWith(QStringLiteral(",x11")) || arguments.contains(display)) {
        // A precondition of the test: an X server on this number, by socket file or by abstract
        // name (shown with @ in /proc/net/unix), would answer, and the row would then fail for no
        // fault of the program.
        QVERIFY2(!QFileInfo::exists(socket) &&
                     !ReadFile(QStringLiteral("/proc/net/unix")).contains('@' + socket.toLatin1()),
                 qPrintable(socket + QStringLiteral(" is served here")));
        // With -display the variable stays unset, so that the argument alone leads to the dead
        // display.
        if (!arguments.contains(display))
            environment.insert(QStringLiteral("DISPLAY"), display);
    } else if (accounts.endsWith(QStringLiteral(",x11 on TCP"))) {
        // A host before the number makes it a TCP display, whose port is 6000 plus the number. If
        // the refusing port is 40000, the display is 34000 and the connection goes to port 40000
        // again.
        environment.insert(QStringLiteral("DISPLAY"), QStringLiteral("127.0.0.1") + display);
    } else if (accounts.endsWith(QStringLiteral(",wayland"))) {
        // A compositor that ended and left its socket behind.
        const QByteArray path = QFile::encodeName(m_config->RuntimeDir() + "/wayland-gone");
        ::unlink(path.constData());
        // Cleared as a whole, so the path copied in below ends with a zero byte; the length check
        // with < leaves room for that byte.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QVERIFY(size_t(path.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // bind creates the socket file, and close does not remove it. As listen was never called,
        // a client finds the file but is refused.
        QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        ::close(fd);
        // Names the platform too, so that the Wayland socket is the one that counts.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        environment.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-gone"));
    }
    const Outcome run = Run(arguments, environment);
    // Shows the program's own error text when the code differs, which a plain comparison of two
    // numbers would not.
    QVERIFY2(run.code == code,
             qPrintable(QStringLiteral("exit %1: %2").arg(run.code).arg(run.err)));
    QVERIFY2(run.err.contains(error), qPrintable(run.err));
    QVERIFY(!run.err.contains(QStringLiteral("not-the-password")));
    // Besides newline and tab, no control character may reach standard error in any row, whatever
    // the account name or path holds. This is wider than the expected text, which covers only the
    // part quoted.
    for (const QChar c : run.err)
        QVERIFY2(c == u'\n' || c == u'\t' || (c >= u' ' && c != u'\x7f'), qPrintable(run.err));
    // The system's English wording must not come through beside the Japanese message for a refused
    // connection.
    QVERIFY2(!run.err.contains(QStringLiteral("Connection refused")), qPrintable(run.err));
    // Runs that could not begin, and commands other than --list, print nothing on standard output,
    // so there are no objects to look at.
    if (code == 2 || !arguments.contains(QStringLiteral("--list"))) {
        QCOMPARE(run.out, QString()); // nothing to read as a result
        return;
    }
    const QList<QJsonObject> objects = JsonLines(run.out);
    QVERIFY(!objects.isEmpty());
    // Accounts are reported in their stored order, so the last object belongs to the last account:
    // for "dead,alice" it is alice's "ok", although the exit code is 1.
    QVERIFY2(objects.last().value(QStringLiteral("outcome")).toString().contains(outcome),
             qPrintable(run.out));
    // With "alice,dead" that makes four messages and two outcomes, six objects: the second
    // account's failure does not take back what the first one listed.
    if (accounts.startsWith(QStringLiteral("alice,")))
        QCOMPARE(objects.size(), ShownMessages.size() + 2); // the good account's rows stay
}

void tst_CommandLine::listReadsAPasswordFromTheKeyring()
{
    // As the program in the notification area leaves it after a save with a keyring present.
    Keyring keyring;
    // The program looks the password up under this same key, so user, host and port must match the
    // account written below.
    const QString key = QStringLiteral("alice@127.0.0.1:%1").arg(m_dovecot.Port());
    QVERIFY(keyring.Write(key, QStringLiteral("alice-pw")).Ok());
    // The password is left empty and inKeyring is set, so the file holds nothing to log in with.
    WriteSettings(SettingsPath(), {{QStringLiteral("alice"), QString(), 0, true, true}});
    const QByteArray settings = ReadFile(SettingsPath());

    const Outcome run = Run({QStringLiteral("--list"), QStringLiteral("--json")});
    QVERIFY2(run.code == 0, qPrintable(run.err));
    const QList<QJsonObject> objects = JsonLines(run.out);
    // Four messages and one outcome; the rows alone already show that the login worked.
    QCOMPARE(objects.size(), ShownMessages.size() + 1);
    QCOMPARE(objects.last().value(QStringLiteral("outcome")).toString(), QStringLiteral("ok"));
    QVERIFY(!run.err.contains(QStringLiteral("alice-pw")));
    // The check does not write the password it found back into the file.
    QCOMPARE(ReadFile(SettingsPath()), settings);
    // The keyring serves all tests of this run, so the entry is taken out again.
    QVERIFY(keyring.Remove(key).Ok());
}

// No GUI application is created: this process needs no display, just as the runs it starts are
// given none by default.
QTEST_GUILESS_MAIN(tst_CommandLine)
#include "tst_commandline.moc"
