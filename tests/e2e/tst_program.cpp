// The real program, as a user meets it: started on a private X server with a tray host, it checks
// a POP3 server on 127.0.0.1 port 110 (in a network of the test's own when it runs as root), docks
// its icon, opens its popup menu on a right click, shows its list and its log, refuses to start
// twice and quits cleanly when the session ends.
//
// With MIROBU_SCREENSHOT_DIR set, the pictures of the main window are also saved there as
// mirobu-list.png and mirobu-log.png.
#include "settings/PasswordScrambler.h"
#include "support/ChildProcess.h"
#include "support/MailboxServer.h"
#include "support/MessageFactory.h"
#include "support/TempConfig.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLocalSocket>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Limit for one single wait, not for a whole test. A wait that succeeds returns earlier, so a
// larger value only slows down failures.
constexpr int StepTimeoutMs = 20000;
constexpr quint16 Pop3Port = 110;
// Has to equal the number of entries in Messages(): the start-up test expects this many TOP
// commands, and the popup test expects this number in the window caption.
constexpr int MessageCount = 4;

// A child process that is stopped when its owner goes, and killed with the test should the test
// itself die (a crash, or CTest's time-out).
struct Child
{
    // Done in the constructor, so that it is in place whichever function later starts the process.
    Child() { DieWithParent(process, SIGKILL); }
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // cleanupTestCase() calls this for the long-lived children and the destructor calls it again,
    // so StopChild() has to accept a process that has already ended.
    void Stop() { StopChild(process); }

    QProcess process;
};

// What Info() reads out of xwininfo's text. The defaults also stand for a window that xwininfo
// cannot find, so "not viewable" covers both a hidden window and a destroyed one.
struct WindowInfo
{
    bool exists = false;
    bool viewable = false;
    bool overrideRedirect = false;
    QRect geometry; // on the screen
};

// NotPossible leaves the test in the host's network, where it can still try port 110. Broken means
// the host's network is already left behind but loopback does not work in the new one, so there is
// nothing to fall back to.
enum class PrivateNetwork { Entered, NotPossible, Broken };

// Moves the test, and every process and thread it starts from now on, into a network namespace of
// its own whose only device is loopback, brought up here. Port 110 is then always free, whatever
// the machine runs, and test runs on the same machine never meet. Needs root.
PrivateNetwork EnterPrivateNetwork(QString* why)
{
    // On every return other than Entered, *why holds the reason; on Entered it is left as it was.
    if (geteuid() != 0) {
        *why = QStringLiteral("not root");
        return PrivateNetwork::NotPossible;
    }
    // Root alone may not be enough, for example in a container without the needed capability. A
    // failed unshare() changes nothing, so the caller can go on in the host's network. A
    // successful one moves the calling thread, and threads and processes created afterwards
    // inherit the namespace.
    if (unshare(CLONE_NEWNET) != 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return PrivateNetwork::NotPossible;
    }
    // Nothing is sent through this socket: the interface ioctls just need some socket as their
    // handle.
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    // The structure is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
    // terminated.
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first because SIOCSIFFLAGS replaces the whole set: IFF_UP is added to
    // what is there, not written alone.
    bool up = probe >= 0 && ioctl(probe, SIOCGIFFLAGS, &loopback) == 0;
    loopback.ifr_flags = short(loopback.ifr_flags | IFF_UP);
    up = up && ioctl(probe, SIOCSIFFLAGS, &loopback) == 0;
    // The message is put together before close(), which could overwrite errno.
    if (!up)
        *why = QStringLiteral("loopback did not come up in the test's own network: ") +
               QString::fromLocal8Bit(std::strerror(errno));
    if (probe >= 0)
        close(probe);
    return up ? PrivateNetwork::Entered : PrivateNetwork::Broken;
}

// Polls until the condition holds or the time is up. Between polls qWait() runs the event loop, so
// Qt objects of this thread keep working. The time limit does not interrupt a running condition:
// one that calls Tool() can overrun it by the tool's own wait.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = StepTimeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (condition())
            return true;
        // Looked at after the condition, so the condition is tried at least once and gets a last
        // try after the final sleep.
        if (deadline.hasExpired())
            return false;
        QTest::qWait(50);
    }
}

// A file that cannot be opened reads as empty. The /proc scan relies on this for entries that have
// no stat file or whose process has just gone.
QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The "0x" prefix matters to grabwindow, which parses its argument with base 0 and so takes the
// base from the prefix.
QString WindowId(WId window) { return QStringLiteral("0x") + QString::number(window, 16); }

// The mailbox content. Plain and encoded senders and subjects are mixed, one subject has "Re: " in
// front of an encoded word, and one sender is a bare address without a name. Adding or removing an
// entry means changing MessageCount too.
QList<QByteArray> Messages()
{
    const QByteArray taro = MessageFactory::EncodedWord(QStringLiteral("山田太郎"));
    const QByteArray hanako = MessageFactory::EncodedWord(QStringLiteral("佐藤花子"));
    return {
        MessageFactory::Compose(" Alice Brown <alice@example.com>", " Minutes of Monday's meeting",
                                " Mon, 15 Apr 2024 09:12:31 +0900"),
        MessageFactory::Compose(" " + taro + " <taro.yamada@example.jp>",
                                " " + MessageFactory::EncodedWord(QStringLiteral("会議のお知らせ")),
                                " Tue, 16 Apr 2024 13:05:09 +0900"),
        MessageFactory::Compose(
            " " + hanako + " <hanako.sato@example.jp>",
            " " + MessageFactory::EncodedWord(QStringLiteral("見積書送付のご案内")),
            " Wed, 17 Apr 2024 08:47:55 +0900"),
        MessageFactory::Compose(" support@example.net",
                                " Re: " +
                                    MessageFactory::EncodedWord(QStringLiteral("打ち合わせの件")),
                                " Thu, 18 Apr 2024 17:30:02 +0900"),
    };
}

} // namespace

// Qt Test runs the slots in the order they are declared, and these build on each other:
// trayIconDocks() finds the icon that popupMenuShowsTheList() clicks, which in turn finds the main
// window for listAndLogCanBeSeen(). sessionEndQuitsAndSavesColumnWidths() ends the program, and
// the test after it requires that it is not running. A slot cannot be moved, or run on its own,
// without regard to this.
class tst_Program : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void trayIconDocks();
    void startupCheckReadsTheMailbox();
    void popupMenuShowsTheList();
    void listAndLogCanBeSeen();
    void commandLineReachesTheRunningInstance();
    void secondInstanceEndsAtOnce();
    void lockThatCannotBeHadIsReported();
    void sessionEndQuitsAndSavesColumnWidths();
    void checkNowStartsTheProgramAndQuitEndsIt();
    void cleanupTestCase();

private:
    // Reports failure through its result and *error instead of QVERIFY, which would return from
    // this helper only and let initTestCase() go on.
    bool StartDisplay(QString* error);
    void StartProgram(Child& child, const QString& logName);
    QByteArray Tool(const QString& program, const QStringList& args, bool* ok = nullptr) const;
    int Command(const QStringList& args, QByteArray* error = nullptr) const;
    QList<WId> VisibleProgramWindows() const;
    WindowInfo Info(WId window) const;
    WId MenuOwner(WId window) const;
    QString Caption(WId window) const;
    WId EmbeddedIcon() const;
    QImage Grab(WId window, const QString& name) const;
    QImage GrabSettled(WId window, const QString& name) const;
    static void SaveScreenshot(const QImage& picture, const QString& name);

    // Members are destroyed in reverse order, so the three child processes and the server go
    // before the object that holds their folders.
    std::unique_ptr<TempConfig> m_config;
    std::unique_ptr<MailboxServer> m_server;
    QString m_settingsPath;
    QString m_display;
    // Environment for the tools and the base for the program's own. StartDisplay() fills it, since
    // DISPLAY is known only once Xvfb has answered.
    QProcessEnvironment m_env;
    Child m_xvfb;
    Child m_trayer;
    Child m_program;
    // The tray host's window, below which EmbeddedIcon() searches; 0 until it is found.
    WId m_panel = 0;
    // Set by trayIconDocks(). Later tests compare it with a fresh EmbeddedIcon() to see that the
    // same icon is still docked.
    WId m_icon = 0;
    // The main window, found as the owner of the tray popup because it is not yet visible at that
    // point.
    WId m_window = 0;
    QImage m_listPicture;
};

void tst_Program::initTestCase()
{
    // The missing tools are collected first, so that one failure names them all.
    QStringList missing;
    for (const char* tool : {"Xvfb", "trayer", "xdotool", "xwininfo", "xprop"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            missing << QLatin1String(tool);
    if (!missing.isEmpty())
        QFAIL(
            qPrintable(QStringLiteral("missing %1; ./mirobu.sh test installs them (packages xvfb, "
                                      "trayer, xdotool, x11-utils)")
                           .arg(missing.join(QLatin1String(", ")))));

    // The program knows no other port than 110.
    // Processes the test's children leave behind come to the test, which can then see them.
    QVERIFY(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
    QString why;
    // Has to come before the server's thread and the first child process are created, since only
    // what starts afterwards inherits the new network.
    const PrivateNetwork network = EnterPrivateNetwork(&why);
    QVERIFY2(network != PrivateNetwork::Broken, qPrintable(why));
    if (network == PrivateNetwork::NotPossible) {
        qInfo("no network of its own (%s): the test needs the host's port 110", qPrintable(why));
        // Tries the port to learn the precise reason for a refusal. A port the host does not give
        // is no failure of the program, so the test is skipped. The probe closes at the end of
        // this block, which frees the port for the real server.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, Pop3Port)) {
            why = probe.serverError() == QAbstractSocket::SocketAccessError
                      ? QStringLiteral("binding a port below 1024 needs root")
                  : probe.serverError() == QAbstractSocket::AddressInUseError
                      ? QStringLiteral("another program listens there (a system POP3 service?)")
                      : probe.errorString();
            QSKIP(qPrintable(QStringLiteral("cannot listen on 127.0.0.1:110 (%1): %2")
                                 .arg(probe.errorString(), why)));
        }
    }
    // Its own thread, so that it answers while the test waits for a tool.
    m_server = std::make_unique<MailboxServer>(MailboxServer::Threading::OwnThread, Pop3Port);
    if (m_server->Port() != Pop3Port)
        QSKIP("cannot listen on 127.0.0.1:110 although the port was free a moment ago");
    // The same user and password go into the settings below, the password there in scrambled form.
    m_server->SetUser("alice", "secret", Messages());

    m_config = std::make_unique<TempConfig>();
    QVERIFY(QDir().mkpath(m_config->ConfigDir() + QStringLiteral("/mirobu")));
    m_settingsPath = m_config->ConfigDir() + QStringLiteral("/mirobu/mirobu.ini");
    {
        // The block ends the life of this QSettings object before the program starts and uses the
        // same file.
        QSettings ini(m_settingsPath, QSettings::IniFormat);
        ini.beginGroup(QStringLiteral("frmSetting"));
        ini.setValue(QStringLiteral("ServerCount"), 1);
        ini.setValue(QStringLiteral("Server1"), QStringLiteral("127.0.0.1"));
        ini.setValue(QStringLiteral("User1"), QStringLiteral("alice"));
        ini.setValue(QStringLiteral("Password1"),
                     PasswordScrambler::ScramblePassword(QStringLiteral("secret")));
        ini.setValue(QStringLiteral("CheckUser1"), -1);
        ini.setValue(QStringLiteral("Interval"), 1);
        ini.setValue(QStringLiteral("CheckPause"), 0);
        for (int i = 1; i <= 5; ++i)
            ini.setValue(QStringLiteral("ItemVisible%1").arg(i), 1);
        ini.setValue(QStringLiteral("Action"), 0);
        ini.setValue(QStringLiteral("Beep"), 0);
        ini.endGroup();
        // status() can report a failed write only after the values have gone to disk, hence the
        // sync() before it.
        ini.sync();
        QCOMPARE(ini.status(), QSettings::NoError);
    }

    // Started last: the program checks its mailbox at start-up, so the server and the settings
    // file have to be ready by then.
    QString error;
    QVERIFY2(StartDisplay(&error), qPrintable(error));
    StartProgram(m_program, QStringLiteral("mirobu.log"));
}

bool tst_Program::StartDisplay(QString* error)
{
    const QString dir = m_config->Path();
    // -displayfd picks a free display and writes its number to the given descriptor.
    m_xvfb.process.setStandardErrorFile(dir + QStringLiteral("/xvfb.log"));
    // Descriptor 1 is standard output, which QProcess pipes to the test; standard error goes to a
    // file and cannot mix with the number. -noreset keeps the server from resetting when its last
    // client leaves, as the short-lived tools come and go. The fixed 96 dpi is what the window
    // size expected in listAndLogCanBeSeen() rests on.
    m_xvfb.process.start(QStringLiteral("Xvfb"),
                         {QStringLiteral("-displayfd"), QStringLiteral("1"),
                          QStringLiteral("-screen"), QStringLiteral("0"),
                          QStringLiteral("1024x768x24"), QStringLiteral("-dpi"),
                          QStringLiteral("96"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                          QStringLiteral("-noreset")});
    const QDeadlineTimer deadline(StepTimeoutMs);
    // The number may arrive in pieces, so the loop waits for a whole line.
    while (!m_xvfb.process.canReadLine()) {
        // waitForReadyRead() also returns false when the process ends or never started, so such a
        // failure is reported at once. The wait is at least 1 ms, even if the deadline passes
        // between the two calls.
        if (deadline.hasExpired() ||
            !m_xvfb.process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
            *error = QStringLiteral("Xvfb did not start: ") +
                     QString::fromLocal8Bit(ReadFile(dir + QStringLiteral("/xvfb.log")));
            return false;
        }
    }
    // Xvfb writing "99" and a newline gives ":99".
    m_display = QLatin1Char(':') + QString::fromLatin1(m_xvfb.process.readLine().trimmed());

    m_env = QProcessEnvironment::systemEnvironment();
    // These would tie the children to the desktop session the test was started from, its theme,
    // its display or its X credentials.
    for (const char* name :
         {"DBUS_SESSION_BUS_ADDRESS", "DESKTOP_SESSION", "QT_QPA_PLATFORMTHEME", "SESSION_MANAGER",
          "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE"})
        m_env.remove(QLatin1String(name));
    m_env.insert(QStringLiteral("DISPLAY"), m_display);
    m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The program finds its settings, state and socket through these folders, so the test neither
    // reads nor changes those of the user running it.
    m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config->ConfigDir());
    m_env.insert(QStringLiteral("XDG_STATE_HOME"), m_config->StateDir());
    m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_config->RuntimeDir());
    m_env.insert(QStringLiteral("XDG_CACHE_HOME"), dir + QStringLiteral("/cache"));
    m_env.insert(QStringLiteral("XDG_DATA_HOME"), dir + QStringLiteral("/data"));
    // No session bus: Qt then docks its tray icon by XEmbed, which the tray host speaks. The
    // tools are told of a bus that is not there, so that none starts one of its own; the program
    // is told nothing (StartProgram) and must start none either.
    m_env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                 QStringLiteral("unix:path=") + dir + QStringLiteral("/no-session-bus"));
    // Keeps GTK programs from loading the accessibility bridge, which would look for a bus.
    m_env.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));

    m_trayer.process.setProcessEnvironment(m_env);
    m_trayer.process.setProcessChannelMode(QProcess::MergedChannels);
    m_trayer.process.setStandardOutputFile(dir + QStringLiteral("/trayer.log"));
    m_trayer.process.start(
        QStringLiteral("trayer"),
        {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
         QStringLiteral("left"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
         QStringLiteral("--width"), QStringLiteral("200"), QStringLiteral("--height"),
         QStringLiteral("32"), QStringLiteral("--SetDockType"), QStringLiteral("true"),
         QStringLiteral("--transparent"), QStringLiteral("false")});
    // Also ends the wait when the tray host has died, instead of using up the whole time. m_panel
    // is then still 0, which is why both are checked afterwards.
    const bool panel = WaitFor([this] {
        if (m_trayer.process.state() == QProcess::NotRunning)
            return true;
        const QByteArray out = Tool(QStringLiteral("xdotool"),
                                    {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                     QStringLiteral("--classname"), QStringLiteral("^panel$")});
        // split() yields at least one element, so constFirst() is valid on empty output too. That
        // element then converts to 0 and the polling goes on.
        m_panel = out.split('\n').constFirst().trimmed().toULongLong();
        return m_panel != 0;
    });
    if (!panel || m_panel == 0) {
        *error = QStringLiteral("the tray host did not come up: ") +
                 QString::fromLocal8Bit(ReadFile(dir + QStringLiteral("/trayer.log")));
        return false;
    }
    return true;
}

// Starts the program without arguments on the private display. Each start needs a log name of its
// own: the output file is truncated when opened, and cleanupTestCase() still wants to print
// mirobu.log.
void tst_Program::StartProgram(Child& child, const QString& logName)
{
    QProcessEnvironment env = m_env;
    // Takes out the dummy bus address that m_env holds for the tools.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    child.process.setProcessEnvironment(env);
    child.process.setProcessChannelMode(QProcess::MergedChannels);
    child.process.setStandardOutputFile(m_config->Path() + u'/' + logName);
    child.process.start(QStringLiteral(MIROBU_BINARY), {});
    QVERIFY2(child.process.waitForStarted(), qPrintable(child.process.errorString()));
}

void tst_Program::trayIconDocks()
{
    // The id is looked up again on each poll, because the icon window can appear in the tree
    // before it is mapped, or be replaced while docking.
    QVERIFY2(WaitFor([this] {
                 m_icon = EmbeddedIcon();
                 return m_icon != 0 && Info(m_icon).viewable;
             }),
             "no icon of the program docked in the tray host");
    QVERIFY(!Info(m_icon).geometry.isEmpty());
}

void tst_Program::startupCheckReadsTheMailbox()
{
    // The first pass runs at start-up, before anything was asked of the program.
    QVERIFY2(WaitFor([this] { return m_server->Commands().contains("QUIT"); }),
             "the start-up check did not end its conversation");
    // Copied after QUIT was seen, so the conversation is complete and the TOP count below is
    // final.
    const QByteArrayList commands = m_server->Commands();
    // The settings hold the password scrambled; its clear form arriving here shows that the
    // program turned it back.
    QVERIFY2(commands.contains("PASS secret"), commands.join(", ").constData());
    int tops = 0;
    for (const QByteArray& command : commands)
        tops += command.startsWith("TOP ") ? 1 : 0;
    QCOMPARE(tops, MessageCount);
    // The login and the four TOP commands went through one single connection.
    QCOMPARE(m_server->ConnectionCount(), 1);
}

void tst_Program::popupMenuShowsTheList()
{
    QVERIFY(m_icon);
    // Info() gives screen coordinates, which is what xdotool's mousemove expects.
    const QPoint centre = Info(m_icon).geometry.center();
    // Taken before the click, so that a window opened by it can be told from those already
    // visible.
    const QList<WId> before = VisibleProgramWindows();
    bool ok = false;
    Tool(QStringLiteral("xdotool"),
         {QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(centre.x()),
          QString::number(centre.y()), QStringLiteral("click"), QStringLiteral("3")},
         &ok);
    QVERIFY(ok);
    WId popup = 0;
    QVERIFY2(WaitFor([&] {
                 // Windows seen before are left out without asking for their owner. MenuOwner() is
                 // 0 for anything that is not an override-redirect window with an owner, so an
                 // ordinary new window does not pass for the popup.
                 for (WId window : VisibleProgramWindows())
                     if (const WId owner = before.contains(window) ? 0 : MenuOwner(window)) {
                         popup = window;
                         m_window = owner; // the main window, not shown yet
                         return true;
                     }
                 return false;
             }),
             "a right click on the tray icon opened no popup menu");
    // The window already exists as the menu's owner but is not mapped; without this check, its
    // becoming visible below would prove nothing.
    QVERIFY(!Info(m_window).viewable);

    // The menu opens with no item chosen and pays no heed to the pointer until it moves, so the
    // second Down stands on the second item, "リスト表示".
    Tool(QStringLiteral("xdotool"),
         {QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Down"),
          QStringLiteral("Return")},
         &ok);
    QVERIFY(ok);
    // A closed popup may be hidden or destroyed; Info() says "not viewable" in both cases.
    QVERIFY2(WaitFor([&] { return !Info(popup).viewable && Info(m_window).viewable; }),
             "choosing リスト表示 did not show the main window");
    // Away from the icon, so that its tooltip stays away too.
    Tool(QStringLiteral("xdotool"),
         {QStringLiteral("mousemove"), QStringLiteral("1000"), QStringLiteral("740")});

    // With MessageCount at 4 this is "メール:4件".
    const QString expected = QStringLiteral("メール:%1件").arg(MessageCount);
    QVERIFY2(
        WaitFor([&] { return Caption(m_window) == expected; }),
        qPrintable(
            QStringLiteral("caption \"%1\", expected \"%2\"").arg(Caption(m_window), expected)));
}

void tst_Program::listAndLogCanBeSeen()
{
    // Set by popupMenuShowsTheList(); without it there is no window to look at.
    QVERIFY(m_window);
    const QRect geometry = Info(m_window).geometry;
    // No size is stored: the window opens at its default, 900 x 420 at the display's 96 dpi.
    QCOMPARE(geometry.size(), QSize(900, 420));
    m_listPicture = GrabSettled(m_window, QStringLiteral("list.png"));
    QVERIFY(!m_listPicture.isNull());
    // A picture of the same size as the window shows that the whole of it was taken.
    QCOMPARE(m_listPicture.size(), geometry.size());

    // The view menu's log item, by its mnemonic.
    bool ok = false;
    // Key events go to the focused window, and the test starts no window manager that would give
    // it the focus.
    Tool(QStringLiteral("xdotool"),
         {QStringLiteral("windowfocus"), QStringLiteral("--sync"), WindowId(m_window)}, &ok);
    QVERIFY(ok);
    const QList<WId> before = VisibleProgramWindows();
    Tool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("alt+v")}, &ok);
    QVERIFY(ok);
    WId menu = 0;
    QVERIFY2(WaitFor([&] {
                 // Besides being new, the menu has to belong to the main window, which rules out
                 // other popups of the program.
                 for (WId window : VisibleProgramWindows())
                     if (!before.contains(window) && MenuOwner(window) == m_window) {
                         menu = window;
                         return true;
                     }
                 return false;
             }),
             "Alt+V opened no view menu");
    Tool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("l")}, &ok);
    QVERIFY(ok);
    // An open menu would lie over the window and make the next picture differ for the wrong
    // reason.
    QVERIFY2(WaitFor([&] { return !Info(menu).viewable; }), "the view menu stayed open");

    const QImage log = GrabSettled(m_window, QStringLiteral("log.png"));
    QVERIFY(!log.isNull());
    // Both pictures are settled ones, so a difference does not come from painting still under way.
    QVERIFY2(log != m_listPicture, "the window looks the same after the log was asked for");

    SaveScreenshot(m_listPicture, QStringLiteral("mirobu-list.png"));
    SaveScreenshot(log, QStringLiteral("mirobu-log.png"));
}

void tst_Program::commandLineReachesTheRunningInstance()
{
    QCOMPARE(m_program.process.state(), QProcess::Running);
    // Counts are compared with this starting value, so the test does not depend on how many checks
    // ran before it.
    const int connections = m_server->ConnectionCount();

    // What is not one short known command is dropped, and the instance keeps working.
    for (const QByteArray& bytes :
         {QByteArray(4096, 'x'), QByteArray("frobnicate\n"), QByteArray("quit\nquit\n")}) {
        // A new connection for each input, since the program is expected to hang up after each.
        // The last input holds "quit" twice: though the word is a command, two lines are not one
        // command, and the program must still be running after the loop.
        QLocalSocket client;
        client.connectToServer(m_config->RuntimeDir() + QStringLiteral("/mirobu.socket"));
        QVERIFY2(client.waitForConnected(StepTimeoutMs), qPrintable(client.errorString()));
        client.write(bytes);
        // The result is not checked, because the program may hang up before it has taken all the
        // bytes.
        client.waitForBytesWritten(StepTimeoutMs);
        // The state is asked first: waitForDisconnected() returns false on a socket that is
        // already disconnected.
        QVERIFY2(client.state() == QLocalSocket::UnconnectedState ||
                     client.waitForDisconnected(StepTimeoutMs),
                 bytes.left(20).constData());
        // A dropped input gets no answer, not even an error text.
        QCOMPARE(client.readAll(), QByteArray());
    }
    QCOMPARE(m_program.process.state(), QProcess::Running);

    QByteArray error;
    QCOMPARE(Command({QStringLiteral("--check-now")}, &error), 0);
    QVERIFY2(error.isEmpty(), error.constData());
    // Exactly one more connection. Had one of the dropped inputs also started a check, the count
    // would be too high and this would time out.
    QVERIFY2(WaitFor([&] { return m_server->ConnectionCount() == connections + 1; }),
             "--check-now made no check");
    QCOMPARE(m_program.process.state(), QProcess::Running);
    QCOMPARE(EmbeddedIcon(), m_icon);
}

void tst_Program::secondInstanceEndsAtOnce()
{
    QCOMPARE(m_program.process.state(), QProcess::Running);
    // Kept byte for byte, to show that the second start does not rewrite the settings.
    const QByteArray settings = ReadFile(m_settingsPath);
    const int connections = m_server->ConnectionCount();

    // A local Child, so the process is stopped even when a check below leaves the test early.
    Child second;
    StartProgram(second, QStringLiteral("second.log"));
    QVERIFY2(second.process.waitForFinished(StepTimeoutMs), "a second instance kept running");
    QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process.exitCode(), 0);

    // Compared after the second process has ended, when it can no longer open a connection.
    QCOMPARE(m_server->ConnectionCount(), connections);
    QCOMPARE(ReadFile(m_settingsPath), settings);
    QCOMPARE(m_program.process.state(), QProcess::Running);
    QCOMPARE(EmbeddedIcon(), m_icon);
}

void tst_Program::lockThatCannotBeHadIsReported()
{
    // A folder with contents where the lock belongs is nobody's lock, and is not thrown away.
    const QString runtime = m_config->Path() + QStringLiteral("/blocked-runtime");
    // A directory with something in it can neither be opened as a lock file nor be removed by a
    // plain rmdir.
    QVERIFY(QDir().mkpath(runtime + QStringLiteral("/mirobu.lock/kept")));
    // A runtime folder is expected to be open to its owner only (0700); other permissions could
    // make the start fail or complain for a reason that is not the lock.
    QVERIFY(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner));
    Child blocked;
    QProcessEnvironment env = m_env;
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    blocked.process.setProcessEnvironment(env);
    // Started directly and not by StartProgram(), which would set the normal runtime folder and
    // send standard error to a log file; here it has to stay readable through the process object.
    blocked.process.start(QStringLiteral(MIROBU_BINARY), {});
    QVERIFY2(blocked.process.waitForFinished(StepTimeoutMs), "a start without its lock ran on");
    QCOMPARE(blocked.process.exitStatus(), QProcess::NormalExit);
    QVERIFY(blocked.process.exitCode() != 0);
    const QByteArray said = blocked.process.readAllStandardError();
    QVERIFY2(said.contains("cannot take the instance lock") && said.contains("mirobu.lock"),
             said.constData());
    // The inner folder must survive: the program may report the obstacle but not clear it away.
    QVERIFY(QFileInfo::exists(runtime + QStringLiteral("/mirobu.lock/kept")));
}

void tst_Program::sessionEndQuitsAndSavesColumnWidths()
{
    QCOMPARE(m_program.process.state(), QProcess::Running);
    {
        // No width is stored yet, so the values read at the end of this test were written while
        // the program was ending.
        const QSettings ini(m_settingsPath, QSettings::IniFormat);
        QVERIFY(!ini.contains(QStringLiteral("frmMail/ColumnWidht1")));
    }
    // SIGTERM is how the session's end reaches the program.
    m_program.process.terminate();
    QVERIFY2(m_program.process.waitForFinished(StepTimeoutMs),
             "the program did not end on SIGTERM");
    // A process killed by the signal's default action would count as CrashExit; a normal exit with
    // code 0 shows that the program handled SIGTERM itself.
    QCOMPARE(m_program.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_program.process.exitCode(), 0);
    // Started without a session bus, the program started none (a bus launcher's daemon would
    // outlive it and, orphaned, come to the test).
    QStringList left;
    // Looks for processes whose parent is now this test. As initTestCase() made it a subreaper,
    // orphans of the program end up here. Directories that are no process have no readable stat
    // file and drop out below.
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        const QByteArray stat = ReadFile(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
        // The command name stands in parentheses and may itself contain spaces or parentheses, so
        // the search is for the last one. From "812 (Xvfb) S 790 ..." the rest is "S 790 ...":
        // fields[0] is the state, fields[1] the parent's id.
        const qsizetype close = stat.lastIndexOf(')');
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        // A zombie (Z) has already ended and just waits to be reaped, so it is not something left
        // running.
        if (close < 0 || fields.size() < 2 || fields[0] == "Z" ||
            fields[1].toLongLong() != QCoreApplication::applicationPid())
            continue;
        const qint64 child = pid.toLongLong();
        // The X server and the tray host are the test's own children and belong here; the program
        // itself was reaped by waitForFinished().
        if (child != m_xvfb.process.processId() && child != m_trayer.process.processId())
            left << QString::fromLocal8Bit(stat.left(close + 1));
    }
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QStringLiteral(", "))));

    // Nothing was dragged: every column is at its default width (the subject's own, without
    // the room the window gave it).
    const QSettings ini(m_settingsPath, QSettings::IniFormat);
    // The keys count from 1 and the list from 0: ColumnWidht3 is compared with defaults[2],
    // "2700".
    const QStringList defaults = {"2100", "1050", "2700", "2400", "3150"};
    for (int i = 1; i <= 5; ++i)
        QCOMPARE(ini.value(QStringLiteral("frmMail/ColumnWidht%1").arg(i)).toString(),
                 defaults[i - 1]);
}

void tst_Program::checkNowStartsTheProgramAndQuitEndsIt()
{
    // Relies on the previous test having ended the program; a running instance would take the
    // command instead.
    QCOMPARE(m_program.process.state(), QProcess::NotRunning);
    const int connections = m_server->ConnectionCount();
    // With no instance to take it, --check-now starts the program, which checks at start.
    m_program.process.setProcessEnvironment(m_env);
    m_program.process.setProcessChannelMode(QProcess::MergedChannels);
    // A file of its own, so that mirobu.log keeps the output of the first run for
    // cleanupTestCase().
    m_program.process.setStandardOutputFile(m_config->Path() + QStringLiteral("/again.log"));
    m_program.process.start(QStringLiteral(MIROBU_BINARY), {QStringLiteral("--check-now")});
    QVERIFY2(m_program.process.waitForStarted(), qPrintable(m_program.process.errorString()));
    QVERIFY2(WaitFor([&] { return m_server->ConnectionCount() == connections + 1; }),
             "the program started by --check-now made no check");
    // Commands() spans the connections since the server started, and each finished check adds one
    // QUIT. After two earlier connections the third QUIT is awaited, so --quit below does not
    // interrupt the check.
    QVERIFY2(WaitFor([&] { return m_server->Commands().count("QUIT") == connections + 1; }),
             "the check did not end");

    QByteArray error;
    QCOMPARE(Command({QStringLiteral("--quit")}, &error), 0);
    QVERIFY2(error.isEmpty(), error.constData());
    QVERIFY2(m_program.process.waitForFinished(StepTimeoutMs), "--quit did not end the program");
    QCOMPARE(m_program.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_program.process.exitCode(), 0);
    // With nothing left to quit, --quit says so and is content.
    QCOMPARE(Command({QStringLiteral("--quit")}, &error), 0);
    QVERIFY2(error.contains("起動していません"), error.constData());
}

// Qt Test calls this also when initTestCase() failed or skipped, so any of the members may still
// be unset. The program is stopped first, while its display, tray and mail server are still there.
void tst_Program::cleanupTestCase()
{
    m_program.Stop();
    // Null when initTestCase() ended before creating it.
    if (m_config) {
        const QByteArray output = ReadFile(m_config->Path() + QStringLiteral("/mirobu.log"));
        if (!output.isEmpty())
            qInfo("the program wrote:\n%s", output.constData());
    }
    m_trayer.Stop();
    m_xvfb.Stop();
    m_server.reset();
}

// Runs a tool to its end and returns its standard output, even if it failed; callers that pass no
// ok judge by the output alone. *ok is true only for a tool that started, ended in time, did not
// crash and returned 0. It blocks this thread without an event loop.
QByteArray tst_Program::Tool(const QString& program, const QStringList& args, bool* ok) const
{
    QProcess tool;
    tool.setProcessEnvironment(m_env);
    tool.start(program, args);
    const bool finished = tool.waitForStarted() && tool.waitForFinished(StepTimeoutMs);
    // A tool that hangs is killed and waited for, so that the QProcess is not destroyed with its
    // process still running.
    if (!finished) {
        tool.kill();
        tool.waitForFinished();
    }
    if (ok)
        *ok = finished && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    return tool.readAllStandardOutput();
}

// The program run as a command, without a display: the exit code, and its standard error.
int tst_Program::Command(const QStringList& args, QByteArray* error) const
{
    QProcess command;
    QProcessEnvironment env = m_env;
    // Without these two, the command has to do its work before or without opening a display.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    command.setProcessEnvironment(env);
    command.start(QStringLiteral(MIROBU_BINARY), args);
    const bool finished = command.waitForStarted() && command.waitForFinished(StepTimeoutMs);
    if (!finished) {
        command.kill();
        command.waitForFinished();
    }
    if (error)
        *error = command.readAllStandardError();
    // -1 stands for a command that did not start, did not end in time or crashed; a real exit code
    // on this platform is never negative.
    return finished && command.exitStatus() == QProcess::NormalExit ? command.exitCode() : -1;
}

QList<WId> tst_Program::VisibleProgramWindows() const
{
    QList<WId> windows;
    const QByteArray out = Tool(QStringLiteral("xdotool"),
                                {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                 QStringLiteral("--classname"), QStringLiteral("^mirobu$")});
    // The empty piece after the last newline converts to 0 and is left out, as is anything else
    // that is not a number.
    for (const QByteArray& line : out.split('\n'))
        if (const WId window = line.trimmed().toULongLong())
            windows << window;
    return windows;
}

WindowInfo tst_Program::Info(WId window) const
{
    WindowInfo info;
    bool ok = false;
    const QString out = QString::fromUtf8(
        Tool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), WindowId(window)}, &ok));
    if (!ok)
        return info;
    // Takes the first number after "label:", so "Width: 900" gives 900. The sign is allowed
    // because a window can lie partly left of or above the screen. A label that is missing gives
    // 0.
    auto number = [&out](const char* label) {
        const QRegularExpression pattern(QLatin1String(label) + QStringLiteral(":\\s*(-?\\d+)"));
        return pattern.match(out).captured(1).toInt();
    };
    info.exists = true;
    info.viewable = out.contains(QLatin1String("Map State: IsViewable"));
    info.overrideRedirect = out.contains(QLatin1String("Override Redirect State: yes"));
    // The absolute values are relative to the screen, whereas xwininfo's relative ones refer to
    // the parent window, which for a docked icon lies inside the tray.
    info.geometry = QRect(number("Absolute upper-left X"), number("Absolute upper-left Y"),
                          number("Width"), number("Height"));
    return info;
}

WId tst_Program::MenuOwner(WId window) const
{
    // A menu is an override-redirect window that stands for the window it belongs to:
    //     WM_TRANSIENT_FOR(WINDOW): window id # 0x400013
    if (!Info(window).overrideRedirect)
        return 0;
    const QString out =
        QString::fromLatin1(Tool(QStringLiteral("xprop"), {QStringLiteral("-id"), WindowId(window),
                                                           QStringLiteral("WM_TRANSIENT_FOR")}));
    static const QRegularExpression owner(QStringLiteral("window id # 0x([0-9a-f]+)"));
    const QRegularExpressionMatch match = owner.match(out);
    // "0x400013" becomes 4194323. A window without the property gives no match and so 0, which
    // callers read as "not a menu".
    return match.hasMatch() ? match.captured(1).toULongLong(nullptr, 16) : 0;
}

QString tst_Program::Caption(WId window) const
{
    // _NET_WM_NAME = "メール:4件"
    const QString out = QString::fromUtf8(
        Tool(QStringLiteral("xprop"), {QStringLiteral("-id"), WindowId(window),
                                       QStringLiteral("-notype"), QStringLiteral("_NET_WM_NAME")}));
    // The title lies between the outermost quotes, so quotes inside it are kept. In the example
    // above they are at 15 and 22, which gives 22 - 15 - 1 = 6 characters. If the property is not
    // set there are no quotes, and the result is empty.
    const qsizetype first = out.indexOf(u'"');
    const qsizetype last = out.lastIndexOf(u'"');
    return first >= 0 && last > first ? out.mid(first + 1, last - first - 1) : QString();
}

WId tst_Program::EmbeddedIcon() const
{
    // A window of the program somewhere below the tray host's panel, as in
    //     0x400006 "Mirobu": ("mirobu" "Mirobu")  22x30+0+0  +1+1
    const QString tree = QString::fromUtf8(
        Tool(QStringLiteral("xwininfo"),
             {QStringLiteral("-tree"), QStringLiteral("-id"), WindowId(m_panel)}));
    // MultilineOption lets ^ match at each line of the tree and not only at its start. The class
    // name in parentheses is matched, not the title in front of it, which can change.
    static const QRegularExpression line(QStringLiteral("^\\s*0x([0-9a-f]+) .*\\(\"mirobu\" "),
                                         QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(tree);
    return match.hasMatch() ? match.captured(1).toULongLong(nullptr, 16) : 0;
}

QImage tst_Program::Grab(WId window, const QString& name) const
{
    const QString path = m_config->Path() + u'/' + name;
    // The file name is used again for each attempt, so an old picture is removed first and cannot
    // pass for a new one if the grab fails.
    QFile::remove(path);
    bool ok = false;
    Tool(QStringLiteral(GRABWINDOW_BINARY), {WindowId(window), path}, &ok);
    return ok ? QImage(path) : QImage();
}

QImage tst_Program::GrabSettled(WId window, const QString& name) const
{
    // The window may still be painting: take pictures until two in a row agree.
    QImage previous = Grab(window, name);
    // Stays null when no two pictures in a row agree in time; callers check for that.
    QImage settled;
    WaitFor([&] {
        const QImage current = Grab(window, name);
        // Two failed grabs are both null and would compare as equal, hence the check for null.
        if (!current.isNull() && current == previous) {
            settled = current;
            return true;
        }
        previous = current;
        return false;
    });
    return settled;
}

void tst_Program::SaveScreenshot(const QImage& picture, const QString& name)
{
    // Without the variable nothing is saved, and the test's result does not depend on it.
    const QString dir = qEnvironmentVariable("MIROBU_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(picture.save(dir + u'/' + name, "PNG"));
}

// The guiless main gives the test an event loop without a display connection of its own; the
// windows are reached through the tools alone.
QTEST_GUILESS_MAIN(tst_Program)
#include "tst_program.moc"
