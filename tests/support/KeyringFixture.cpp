/*
 * Gives the test process a session bus of its own, with gnome-keyring-daemon and a dbus-monitor on
 * it. StartBus() has to come first: it sets the address that this process and the children use and
 * starts the monitor. StartKeyring() then starts the daemon and proves it usable by storing a
 * secret through the Keyring class. Stopping waits for two things, the name leaving the bus and
 * this process's client noticing, since they happen at different moments. PromptCount() works from
 * the monitor's output, which gathers in m_monitored.
 */
#include "support/KeyringFixture.h"

#include "platform/Keyring.h"
#include "support/ChildProcess.h"
#include "support/PrivateBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>

#include <cerrno>
#include <csignal>

namespace {

constexpr int StartTimeoutMs = 10000;
const QString SecretsName = QStringLiteral("org.freedesktop.secrets");
const QString SentinelPath = QStringLiteral("/mirobu/test/sentinel");

// The desktop variables that would steer the keyring library towards another desktop's keyring.
constexpr const char* DesktopVariables[] = {"XDG_CURRENT_DESKTOP",      "DESKTOP_SESSION",
                                            "KDE_FULL_SESSION",         "KDE_SESSION_VERSION",
                                            "GNOME_DESKTOP_SESSION_ID", "GNOME_KEYRING_CONTROL"};

QString Find(const QString& name) { return QStandardPaths::findExecutable(name); }

// What a keyring client of the program's own answers, under a service of the fixture's.
template <class Request> Keyring::Answer Probe(Request request)
{
    Keyring probe(QStringLiteral("mirobu-fixture-probe"));
    probe.SetTimeout(StartTimeoutMs);
    return request(probe);
}

// The condition is tested before the deadline, so one that already holds returns without a wait.
// Events are handled between the tests, which lets D-Bus signals reach this process. A condition
// that blocks can carry the total past the limit, since the deadline is looked at only between
// tests.
template <class Condition> bool WaitUntil(Condition condition, int ms = StartTimeoutMs)
{
    const QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(20);
    }
    return true;
}

} // namespace

KeyringFixture::KeyringFixture()
{
    // These are the folders that Environment() points the children to.
    for (const char* folder : {"home", "data", "config", "runtime"})
        QDir(m_dir.path()).mkpath(QLatin1String(folder));
    // The XDG base directory specification wants the runtime folder open to its owner alone, mode
    // 0700.
    QFile::setPermissions(m_dir.path() + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    for (QProcess* child : {&m_keyring, &m_monitor})
        DieWithParent(*child);
}

KeyringFixture::~KeyringFixture()
{
    // A process halted by SIGSTOP does not act on a request to terminate until it is continued, so
    // the daemon is woken first. StopKeyring() still asks the bus about the name, which works
    // because m_bus is destroyed only after this body has run.
    Resume();
    StopChild(m_monitor);
    StopKeyring();
}

bool KeyringFixture::Fail(const QString& why)
{
    m_error = why;
    return false;
}

// The environment for the child processes. It carries m_address, so it is of use only once
// StartBus() has set that.
QProcessEnvironment KeyringFixture::Environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : DesktopVariables)
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("HOME"), m_dir.path() + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.path() + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.path() + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path() + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    return env;
}

bool KeyringFixture::StartBus()
{
    if (!m_dir.isValid())
        return Fail(QStringLiteral("cannot create a temporary folder"));
    m_bus = std::make_unique<PrivateBus>();
    if (!m_bus->IsRunning())
        return Fail(m_bus->Error());
    m_address = m_bus->Address();

    // sessionBus() reads the address when it is first used and keeps that connection for the life
    // of the process, so the variable has to be set before the check below.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toLatin1());
    for (const char* name : DesktopVariables)
        qunsetenv(name);
    if (!QDBusConnection::sessionBus().isConnected())
        return Fail(QStringLiteral("cannot connect to the private bus: ") +
                    QDBusConnection::sessionBus().lastError().message());

    const QString monitor = Find(QStringLiteral("dbus-monitor"));
    if (monitor.isEmpty())
        return Fail(QStringLiteral("dbus-monitor is not installed"));
    m_monitor.setProcessEnvironment(Environment());
    // Two rules: the calls that ask for a prompt, and the calls to the sentinel path by which
    // PromptCount() knows that the monitor has caught up.
    m_monitor.start(monitor, {QStringLiteral("--session"),
                              QStringLiteral("type='method_call',interface='org.freedesktop."
                                             "Secret.Prompt',member='Prompt'"),
                              QStringLiteral("type='method_call',path='") + SentinelPath +
                                  QStringLiteral("'")});
    // The monitor has its rules once the bus has taken its name away again.
    const bool ready = WaitUntil([this] {
        // Output is gathered rather than looked at piece by piece, since one read may end in the
        // middle of a message.
        m_monitor.waitForReadyRead(50);
        m_monitored += m_monitor.readAllStandardOutput();
        return m_monitored.contains("member=NameLost");
    });
    return ready || Fail(QStringLiteral("dbus-monitor did not start: ") +
                         QString::fromLocal8Bit(m_monitor.readAllStandardError()));
}

// Waits for the name to appear or to vanish, as wanted says, and returns false if that has not
// happened within the timeout.
bool KeyringFixture::WaitForKeyringOnBus(bool wanted)
{
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    return WaitUntil([&] { return bus->isServiceRegistered(SecretsName).value() == wanted; });
}

// May be called again after StopKeyring(). The folders stay the same for the fixture's life, so
// the daemon finds the login keyring of the earlier run and the secrets in it.
bool KeyringFixture::StartKeyring()
{
    const QString daemon = Find(QStringLiteral("gnome-keyring-daemon"));
    if (daemon.isEmpty())
        return Fail(QStringLiteral("gnome-keyring-daemon is not installed"));
    m_keyring.setProcessEnvironment(Environment());
    m_keyring.setStandardOutputFile(m_dir.path() + QStringLiteral("/keyring.out"));
    m_keyring.setStandardErrorFile(m_dir.path() + QStringLiteral("/keyring.log"));
    // The password on standard input unlocks the login keyring, creating it on the first start.
    m_keyring.start(daemon, {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                             QStringLiteral("--components=secrets")});
    if (!m_keyring.waitForStarted(StartTimeoutMs))
        return Fail(QStringLiteral("gnome-keyring-daemon did not start: ") +
                    m_keyring.errorString());
    // The daemon reads the password up to the end of its input, so it is written without a line
    // end and the channel is closed after it.
    m_keyring.write(Password);
    m_keyring.closeWriteChannel();
    if (!WaitForKeyringOnBus(true)) {
        QFile log(m_dir.path() + QStringLiteral("/keyring.log"));
        log.open(QIODevice::ReadOnly);
        return Fail(QStringLiteral("the keyring did not appear on the bus: ") +
                    QString::fromLocal8Bit(log.readAll()));
    }
    // Started again, the keyring is usable once this process's client has left the old one and
    // opened a session with this one, which a secret's storing needs.
    Keyring::Answer probe;
    // Each failed attempt overwrites the answer, so the message below quotes the last error.
    const bool usable = WaitUntil([&probe] {
        probe =
            Probe([](Keyring& k) { return k.Write(QStringLiteral("probe"), QStringLiteral("p")); });
        return probe.Ok();
    });
    if (!usable)
        return Fail(QStringLiteral("the keyring cannot be used from the tests: ") + probe.error);
    // Takes the trial secret out again, so that tests start without it; the result is not checked.
    Probe([](Keyring& k) { return k.Remove(QStringLiteral("probe")); });
    return true;
}

// With no daemon running this returns before touching the bus, so the destructor also works for a
// fixture that was never started.
void KeyringFixture::StopKeyring()
{
    if (m_keyring.state() == QProcess::NotRunning)
        return;
    StopChild(m_keyring);
    AwaitNoKeyring();
}

void KeyringFixture::AwaitNoKeyring()
{
    // The name has to be gone first: while the daemon holds it, a read would still be answered and
    // the loop below would not end before its timeout.
    WaitForKeyringOnBus(false);
    // This process's keyring client hears of the change from the bus too, a moment later; a
    // request made before that would still go to the keyring that is gone. Once it has heard,
    // a request is addressed to the keyring's name, which nobody holds.
    WaitUntil([] {
        // The sign looked for is an error that quotes the service's name, as the bus gives for a
        // call to a name without an owner.
        return Probe([](Keyring& k) { return k.Read(QStringLiteral("probe")); })
            .error.contains(SecretsName);
    });
}

bool KeyringFixture::Lock()
{
    // Asks the daemon directly over the bus. Any reply other than an error counts as success; its
    // contents are not looked at.
    QDBusMessage call = QDBusMessage::createMethodCall(
        SecretsName, QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"));
    call << QVariant::fromValue(QList<QDBusObjectPath>{
        QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/collection/login"))});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    return reply.type() == QDBusMessage::ReplyMessage ||
           Fail(QStringLiteral("cannot lock the keyring: ") + reply.errorMessage());
}

bool KeyringFixture::Pause()
{
    // The process id means something only while the child runs, and kill() must not be given the 0
    // of an ended one, which would signal this process's own group.
    if (m_keyring.state() != QProcess::Running)
        return Fail(QStringLiteral("the keyring is not running"));
    if (::kill(pid_t(m_keyring.processId()), SIGSTOP) != 0)
        return Fail(QStringLiteral("cannot stop the keyring: ") + qt_error_string(errno));
    return true;
}

// A halted process still counts as running for QProcess, so this test holds after Pause(). SIGCONT
// has no effect on a process that is not halted, so a call without a Pause() does no harm.
void KeyringFixture::Resume()
{
    if (m_keyring.state() == QProcess::Running)
        ::kill(pid_t(m_keyring.processId()), SIGCONT);
}

// Reads through a separate process, so the answer does not depend on this process's keyring
// client. A missing tool, a timeout and a failing exit code also give a null text.
QString KeyringFixture::Lookup(const QString& service, const QString& key) const
{
    QProcess tool;
    tool.setProcessEnvironment(Environment());
    tool.start(
        Find(QStringLiteral("secret-tool")),
        {QStringLiteral("lookup"), QStringLiteral("server"), service, QStringLiteral("user"), key});
    if (!tool.waitForFinished(StartTimeoutMs) || tool.exitCode() != 0)
        return QString();
    return QString::fromUtf8(tool.readAllStandardOutput());
}

int KeyringFixture::PromptCount()
{
    // Every prompt was asked for before its answer came back; a call after them that the
    // monitor also watches shows that it has seen all of them.
    ++m_sentinels;
    // The call goes to the bus itself, at a path that exists only for the monitor's second rule,
    // and its reply is ignored.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), SentinelPath,
        QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    QDBusConnection::sessionBus().call(call);
    WaitUntil([this] {
        m_monitor.waitForReadyRead(50);
        m_monitored += m_monitor.readAllStandardOutput();
        // The output is never cleared, so the count is over the whole run: the third call waits
        // until the path has been seen three times.
        return m_monitored.count("path=" + SentinelPath.toLatin1()) >= m_sentinels;
    });
    // The line end keeps longer member names that begin with "Prompt" out of the count.
    return int(m_monitored.count("member=Prompt\n"));
}
