/*
 * Drives the desktop notifier against a notification server on a private bus and compares what the
 * server received with what was asked for. A test usually starts a server, makes a notifier on a
 * connection of its own, calls Show() through Settle() so that the bus has answered, and then
 * reads the recorded calls. One test puts the real dunst in the server's place, and another checks
 * how the session bus address is found. Qt warnings are collected in a shared list during each
 * test, because the number of warnings is part of what is checked.
 */
#include "platform/DesktopNotifier.h"
#include "platform/SessionBus.h"
#include "support/DunstFixture.h"
#include "support/NotificationServer.h"
#include "support/PrivateBus.h"

#include <QDBusArgument>
#include <QDBusPendingCallWatcher>
#include <QLocalServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// With "body-markup" in the list the notifier has to escape the body; tests that want plain text
// leave that entry out.
const QStringList FullService = {QStringLiteral("body"), QStringLiteral("body-markup"),
                                 QStringLiteral("actions")};

// Shared by the message handler and the tests; init() empties it, so a count covers one data row.
QStringList Warnings;

// Keeps warnings and drops other messages; nothing is passed on to the handler that was installed
// before.
void RecordWarnings(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtWarningMsg)
        Warnings.append(text);
}

// Sets an environment variable for the life of the object (unset when the value is null).
class EnvironmentVariable
{
public:
    // The old value is read in the initializers, before the body changes the variable. A null
    // value unsets it, while an empty but non-null one sets it to the empty string;
    // sessionBusAddress() relies on that difference. The name is kept as a pointer, so it must
    // outlive the object, as a literal does.
    EnvironmentVariable(const char* name, const QByteArray& value)
        : m_name(name), m_old(qgetenv(name)), m_had(qEnvironmentVariableIsSet(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~EnvironmentVariable()
    {
        // An empty old value alone could mean unset or set to nothing; m_had tells the two apart.
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char* m_name;
    QByteArray m_old;
    bool m_had;
};

} // namespace

// Notifications through the notification service on a private bus.
class tst_DesktopNotifier : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void notifyCarriesTheNotice();
    void valuesAreEscapedWhereTheServiceReadsMarkup_data();
    void valuesAreEscapedWhereTheServiceReadsMarkup();
    void laterNotificationsReplaceTheFirst();
    void capabilitiesAreReadAgainWhenTheServerChanges_data();
    void capabilitiesAreReadAgainWhenTheServerChanges();
    void dunstShowsTheTextAsSent_data();
    void dunstShowsTheTextAsSent();
    void actionsActivate_data();
    void actionsActivate();
    void iconIsThePictureWhenTheThemeLacksIt();
    void noServiceIsReportedOnceAndNotRetried();
    void sessionBusAddress_data();
    void sessionBusAddress();

private:
    std::unique_ptr<DesktopNotifier> NewNotifier(const QString& name);
    bool HeardAllSignals();
    bool Settle(DesktopNotifier& notifier, const std::function<void()>& call);

    std::unique_ptr<PrivateBus> m_bus;
    // The handler that was in place before init(); cleanup() puts it back.
    QtMessageHandler m_previous = nullptr;
    // The number in the newest client connection's name. HeardAllSignals() rebuilds the name from
    // it, so it speaks for the notifier made last.
    int m_connections = 0;
};

void tst_DesktopNotifier::initTestCase()
{
    m_bus = std::make_unique<PrivateBus>();
    // A skip in initTestCase() skips the whole class, so a machine that cannot run a bus reports
    // no failures.
    if (!m_bus->IsRunning())
        QSKIP(qPrintable(m_bus->Error()));
}

void tst_DesktopNotifier::init()
{
    Warnings.clear();
    m_previous = qInstallMessageHandler(RecordWarnings);
}

// Runs after a failed test as well, so the recording handler does not outlast the test that used
// it.
void tst_DesktopNotifier::cleanup() { qInstallMessageHandler(m_previous); }

// Counting up first names the connections client-1, client-2 and so on. QtDBus knows connections
// by name, so a new name keeps one notifier's signals and replies apart from those of an earlier
// one.
std::unique_ptr<DesktopNotifier> tst_DesktopNotifier::NewNotifier(const QString&)
{
    auto notifier = std::make_unique<DesktopNotifier>(
        m_bus->Connect(QStringLiteral("client-%1").arg(++m_connections)));
    notifier->SetActionText(QStringLiteral("一覧を表示"));
    notifier->SetDesktopEntry(QStringLiteral("jp.example.Test"));
    return notifier;
}

// Runs the call and waits until the notifier has heard back from the bus.
bool tst_DesktopNotifier::Settle(DesktopNotifier& notifier, const std::function<void()>& call)
{
    // The spy has to exist before the call, since the notifier may settle while the call is still
    // running.
    QSignalSpy settled(&notifier, &DesktopNotifier::Settled);
    call();
    // The count is looked at first: wait() returns for a new signal only, and would sit out the
    // five seconds if the signal had already come.
    return settled.count() > 0 || settled.wait(5000);
}

void tst_DesktopNotifier::notifyCarriesTheNotice()
{
    NotificationServer server(m_bus->Address(), FullService);
    QVERIFY(server.IsRegistered());
    auto notifier = NewNotifier({});
    QVERIFY(Settle(*notifier, [&] {
        notifier->Show(QStringLiteral("新着メール 2 件"),
                       {QStringLiteral("山田 — 会議"), QStringLiteral("佐藤 — 見積")});
    }));

    QCOMPARE(server.Calls().size(), 1);
    const NotificationServer::Call& call = server.Calls().first();
    QCOMPARE(call.appName, QStringLiteral("Mirobu"));
    // 0 asks the server for a new notification instead of replacing one.
    QCOMPARE(call.replacesId, 0u);
    QCOMPARE(call.summary, QStringLiteral("新着メール 2 件"));
    QCOMPARE(call.body, QStringLiteral("山田 — 会議\n佐藤 — 見積"));
    // Actions travel as pairs of key and label, so these four strings are two actions that share
    // one label. The key "default" is the click on the notification itself.
    QCOMPARE(call.actions, QStringList({"default", "一覧を表示", "show-list", "一覧を表示"}));
    QCOMPARE(call.hints.value(QStringLiteral("category")).toString(),
             QStringLiteral("email.arrived"));
    QCOMPARE(call.hints.value(QStringLiteral("desktop-entry")).toString(),
             QStringLiteral("jp.example.Test"));
    // -1 leaves the time on screen to the server.
    QCOMPARE(call.expireTimeout, -1);
    QCOMPARE(notifier->NotificationId(), call.id);
    QVERIFY(Warnings.isEmpty());
}

void tst_DesktopNotifier::valuesAreEscapedWhereTheServiceReadsMarkup_data()
{
    QTest::addColumn<QStringList>("capabilities");
    QTest::addColumn<QString>("body");

    // Without "body-markup" the body must arrive untouched, or the user would read &lt; on the
    // screen.
    const QStringList plain = {QStringLiteral("body"), QStringLiteral("actions")};
    QTest::newRow("markup") << FullService
                            << QStringLiteral("&lt;b&gt;Tom &amp; Jerry&lt;/b&gt; — a &lt; b");
    QTest::newRow("plain text") << plain << QStringLiteral("<b>Tom & Jerry</b> — a < b");
}

void tst_DesktopNotifier::valuesAreEscapedWhereTheServiceReadsMarkup()
{
    QFETCH(QStringList, capabilities);
    QFETCH(QString, body);

    NotificationServer server(m_bus->Address(), capabilities);
    QVERIFY(server.IsRegistered());
    auto notifier = NewNotifier({});
    // The summary carries tags too, to show that it is left alone even where the body is escaped.
    QVERIFY(Settle(*notifier, [&] {
        notifier->Show(QStringLiteral("<i>S</i>"), {QStringLiteral("<b>Tom & Jerry</b> — a < b")});
    }));
    QCOMPARE(server.Calls().size(), 1);
    QCOMPARE(server.Calls().first().body, body);
    QCOMPARE(server.Calls().first().summary, QStringLiteral("<i>S</i>")); // never markup
}

void tst_DesktopNotifier::laterNotificationsReplaceTheFirst()
{
    NotificationServer server(m_bus->Address(), FullService);
    QVERIFY(server.IsRegistered());
    auto notifier = NewNotifier({});
    // Waiting for the answer matters here: the id it brings is what the next notification has to
    // name as the one it replaces.
    QVERIFY(Settle(*notifier, [&] { notifier->Show(QStringLiteral("一"), {}); }));
    QVERIFY(Settle(*notifier, [&] { notifier->Show(QStringLiteral("二"), {}); }));
    // A third while the second is still on its way: the latest is sent after it.
    QSignalSpy notified(&server, &NotificationServer::Notified);
    notifier->Show(QStringLiteral("三"), {});
    notifier->Show(QStringLiteral("四"), {});
    // Both notifications arrive, so the fourth is not lost while the third is under way; the check
    // retries because neither was waited for.
    QTRY_COMPARE(server.Calls().size(), 4);

    const QList<NotificationServer::Call>& calls = server.Calls();
    QCOMPARE(calls[0].replacesId, 0u);
    // Each later call names the first id, so the four texts follow one another in a single
    // notification and do not pile up.
    for (int i = 1; i < calls.size(); ++i)
        QCOMPARE(calls[i].replacesId, calls[0].id);
    QCOMPARE(calls.last().summary, QStringLiteral("四"));
    // One question for four notifications: the capabilities are remembered as long as the server
    // stays the same.
    QCOMPARE(server.CapabilityRequests(), 1);
}

// Returns false when no answer comes within five seconds. An error reply finishes the watcher too
// and counts as heard, since it comes after the earlier signals just the same.
bool tst_DesktopNotifier::HeardAllSignals()
{
    // The service answers this call after the signals it sent before it, and the connection
    // hands both over in the order they came: once the answer is in, every signal has been.
    QDBusConnection client(QStringLiteral("client-%1").arg(m_connections));
    auto* watcher = new QDBusPendingCallWatcher(
        client.asyncCall(QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetCapabilities"))),
        this);
    // Connecting after the call is early enough, because the watcher reports from the event loop,
    // which runs again in wait().
    QSignalSpy answered(watcher, &QDBusPendingCallWatcher::finished);
    const bool heard = answered.wait(5000);
    watcher->deleteLater();
    return heard;
}

void tst_DesktopNotifier::capabilitiesAreReadAgainWhenTheServerChanges_data()
{
    QTest::addColumn<QStringList>("first");
    QTest::addColumn<QStringList>("second");

    const QStringList plain = {QStringLiteral("body"), QStringLiteral("actions")};
    QTest::newRow("plain text, then markup") << plain << FullService;
    QTest::newRow("markup, then plain text") << FullService << plain;
}

// A server that replaces another (or starts after the program) is asked for its own
// capabilities; the text is escaped by what it reads, not by what the last one read.
void tst_DesktopNotifier::capabilitiesAreReadAgainWhenTheServerChanges()
{
    QFETCH(QStringList, first);
    QFETCH(QStringList, second);

    const QString line = QStringLiteral("<b>Tom & Jerry</b>");
    // The expected body for a server: with markup the line becomes &lt;b&gt;Tom &amp;
    // Jerry&lt;/b&gt;, without it the line stays as it is.
    const auto sentAs = [&line](const QStringList& capabilities) {
        return capabilities.contains(QStringLiteral("body-markup")) ? line.toHtmlEscaped() : line;
    };
    // Made outside the block, so that the same notifier lives through the change of servers and
    // has old capabilities and an old id to forget.
    auto notifier = NewNotifier({});
    {
        // The block ends this server's life before the second one registers, so the service name
        // is free by then.
        NotificationServer before(m_bus->Address(), first);
        QVERIFY(before.IsRegistered());
        QVERIFY(Settle(*notifier, [&] { notifier->Show(QStringLiteral("一"), {line}); }));
        QCOMPARE(before.Calls().size(), 1);
        QCOMPARE(before.Calls().first().body, sentAs(first));
    }
    NotificationServer after(m_bus->Address(), second);
    QVERIFY(after.IsRegistered());
    QVERIFY(Settle(*notifier, [&] { notifier->Show(QStringLiteral("二"), {line}); }));
    QCOMPARE(after.Calls().size(), 1);
    QCOMPARE(after.Calls().first().body, sentAs(second));
    // Exactly one question reached the new server: its capabilities were neither taken over from
    // the old one nor asked for twice.
    QCOMPARE(after.CapabilityRequests(), 1);
    QCOMPARE(after.Calls().first().replacesId, 0u); // the last id was the other server's
    QCOMPARE(notifier->NotificationId(), after.Calls().first().id);
    QVERIFY(Warnings.isEmpty());
}

void tst_DesktopNotifier::dunstShowsTheTextAsSent_data()
{
    QTest::addColumn<QString>("markup"); // dunst's setting
    QTest::addColumn<bool>("afterPlainServer");

    QTest::newRow("markup read") << "full" << false;
    QTest::newRow("markup not read") << "no" << false;
    QTest::newRow("markup read, after a plain-text server") << "full" << true;
}

// The real server shows the senders' addresses and the subjects' brackets as they are, whether
// it reads markup or not, and also when it took the service over from another server.
void tst_DesktopNotifier::dunstShowsTheTextAsSent()
{
    QFETCH(QString, markup);
    QFETCH(bool, afterPlainServer);

    // The second line holds a ready-made &amp;, which must show as those five characters. For a
    // server that reads markup it has to be sent as &amp;amp;, so text that looks escaped is
    // escaped once more.
    const QStringList lines = {QStringLiteral("山田 <yamada@example.jp> — <b>至急</b> & 確認"),
                               QStringLiteral("a < b > c &amp; \"d\" 'e'")};
    auto notifier = NewNotifier({});
    if (afterPlainServer) {
        // Offers no markup, so a notifier that kept these capabilities would send dunst the raw
        // tags.
        NotificationServer plain(m_bus->Address(), {QStringLiteral("body")});
        QVERIFY(plain.IsRegistered());
        QVERIFY(Settle(*notifier, [&] { notifier->Show(QStringLiteral("一"), lines); }));
        QCOMPARE(plain.Calls().size(), 1);
    }
    DunstFixture dunst(m_bus->Address(), markup);
    QVERIFY2(dunst.Start(), qPrintable(dunst.Error()));
    QVERIFY(Settle(*notifier, [&] { notifier->Show(QStringLiteral("新着メール 2 件"), lines); }));
    QVERIFY(notifier->NotificationId() != 0);

    const QList<DunstFixture::Shown> shown = dunst.CloseAndList();
    // dunst lists one notification even in the row with two Show() calls, because the first went
    // to the plain server.
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown.first().id, notifier->NotificationId());
    QCOMPARE(shown.first().summary, QStringLiteral("新着メール 2 件"));
    // Compares what dunst displayed, not what was sent, so escaping too little and escaping too
    // much both show up here.
    QCOMPARE(shown.first().text, lines.join(u'\n'));
    QVERIFY(Warnings.isEmpty());
}

void tst_DesktopNotifier::actionsActivate_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("target"); // 0: ours, 1: another program's, 2: ours, closed
    QTest::addColumn<int>("signals");
    QTest::addColumn<int>("activations");

    QTest::newRow("click on the notification") << "default" << 0 << 1 << 1;
    QTest::newRow("the list action") << "show-list" << 0 << 1 << 1;
    // The signal names our notification, but its key was never offered, so the id alone must not
    // be enough.
    QTest::newRow("an action not offered") << "reply" << 0 << 1 << 0;
    QTest::newRow("another program's notification") << "default" << 1 << 1 << 0;
    QTest::newRow("a notification already closed") << "default" << 2 << 1 << 0;
    // A buggy or hostile service repeating the signal: one activation for the notification.
    QTest::newRow("a flood for our notification") << "default" << 0 << 5000 << 1;
}

void tst_DesktopNotifier::actionsActivate()
{
    QFETCH(QString, key);
    QFETCH(int, target);
    QFETCH(int, signals);
    QFETCH(int, activations);

    NotificationServer server(m_bus->Address(), FullService);
    QVERIFY(server.IsRegistered());
    auto notifier = NewNotifier({});
    QVERIFY(Settle(*notifier, [&] { notifier->Show(QStringLiteral("新着メール 1 件"), {}); }));
    // The id is known only once Settle() has returned, as the server hands it out in its answer.
    const uint ours = notifier->NotificationId();
    if (target == 2)
        server.Close(ours);

    QSignalSpy activated(notifier.get(), &DesktopNotifier::Activated);
    // ours + 7 stands for a notification that this notifier did not send.
    for (int i = 0; i < signals; ++i)
        server.InvokeAction(target == 1 ? ours + 7 : ours, key);
    // Rows that expect no activation depend on this wait; without it the count would be zero
    // simply because no signal had arrived yet.
    QVERIFY(HeardAllSignals());
    QCOMPARE(activated.count(), activations);

    // The next notification can be clicked again, once.
    QVERIFY(Settle(*notifier, [&] { notifier->Show(QStringLiteral("新着メール 2 件"), {}); }));
    server.InvokeAction(notifier->NotificationId(), QStringLiteral("default"));
    server.InvokeAction(notifier->NotificationId(), QStringLiteral("default"));
    QVERIFY(HeardAllSignals());
    // Two clicks add one activation. In the flood row the count goes from 1 to 2, in the row for a
    // closed notification from 0 to 1, so neither ignored signals nor a used-up click block the
    // next notification.
    QCOMPARE(activated.count(), activations + 1);
}

void tst_DesktopNotifier::iconIsThePictureWhenTheThemeLacksIt()
{
    QTemporaryDir data;
    // Both variables point at the empty folder, so an icon installed on the machine cannot be
    // found. They are declared after the folder and so are restored before it is deleted.
    EnvironmentVariable dataDirs("XDG_DATA_DIRS", QFile::encodeName(data.path()));
    EnvironmentVariable dataHome("XDG_DATA_HOME", QFile::encodeName(data.path()));
    NotificationServer server(m_bus->Address(), FullService);
    QVERIFY(server.IsRegistered());
    auto notifier = NewNotifier({});
    QImage picture(16, 16, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    notifier->SetIcon(QStringLiteral("mirobu-test"), picture);

    QVERIFY(Settle(*notifier, [&] { notifier->Show(QStringLiteral("a"), {}); }));
    // An empty icon name goes together with the picture in the hints; the two ways of naming an
    // icon are not mixed.
    QCOMPARE(server.Calls().last().appIcon, QString());
    QVERIFY(server.Calls().last().hints.contains(QStringLiteral("image-data")));

    // Installed in the theme, the icon goes by its name.
    QVERIFY(QDir(data.path()).mkpath(QStringLiteral("icons/hicolor/scalable/apps")));
    QFile svg(data.filePath(QStringLiteral("icons/hicolor/scalable/apps/mirobu-test.svg")));
    // An empty file will do, as the test needs the name to be found and draws nothing.
    QVERIFY(svg.open(QIODevice::WriteOnly));
    svg.close();
    // The same notifier is used again, so the theme must be looked up anew for this notification
    // and not remembered from the first.
    QVERIFY(Settle(*notifier, [&] { notifier->Show(QStringLiteral("b"), {}); }));
    QCOMPARE(server.Calls().last().appIcon, QStringLiteral("mirobu-test"));
    QVERIFY(!server.Calls().last().hints.contains(QStringLiteral("image-data")));
}

void tst_DesktopNotifier::noServiceIsReportedOnceAndNotRetried()
{
    auto notifier = NewNotifier({});
    QSignalSpy settled(notifier.get(), &DesktopNotifier::Settled);
    // Each pass settles although nobody answers for the service; a caller that waits for Settled
    // is not left hanging.
    for (int pass = 1; pass <= 3; ++pass)
        QVERIFY(Settle(*notifier, [&] { notifier->Show(QStringLiteral("新着メール 1 件"), {}); }));
    QCOMPARE(Warnings.size(), 1);
    // Nothing more happens by itself: no call is repeated behind the program's back.
    QTest::qWait(300);
    // A retry during the 300 ms would show as a fourth Settled or a second warning.
    QCOMPARE(settled.count(), 3);
    QCOMPARE(Warnings.size(), 1);
    QCOMPARE(notifier->NotificationId(), 0u);

    // A service that comes later is used by the next notification.
    NotificationServer server(m_bus->Address(), FullService);
    QVERIFY(server.IsRegistered());
    QVERIFY(Settle(*notifier, [&] { notifier->Show(QStringLiteral("新着メール 2 件"), {}); }));
    QCOMPARE(server.Calls().size(), 1);
}

void tst_DesktopNotifier::sessionBusAddress_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QString>("runtimeEntry"); // what XDG_RUNTIME_DIR/bus is
    QTest::addColumn<QString>("expected");     // %1: the runtime folder

    QTest::newRow("the variable") << QByteArray("unix:path=/tmp/x") << "socket"
                                  << "unix:path=/tmp/x";
    // A null address removes the variable and the next row's "" sets it to nothing; both have to
    // fall back to the socket in the runtime folder.
    QTest::newRow("the user's bus socket") << QByteArray() << "socket"
                                           << "unix:path=%1/bus";
    QTest::newRow("empty variable, socket") << QByteArray("") << "socket"
                                            << "unix:path=%1/bus";
    // An empty entry leaves the runtime folder empty.
    QTest::newRow("no bus at all") << QByteArray() << ""
                                   << "";
    // The path exists but nobody can listen on it, so finding the file must not be enough.
    QTest::newRow("a file that is no socket") << QByteArray() << "file"
                                              << "";
}

void tst_DesktopNotifier::sessionBusAddress()
{
    QFETCH(QByteArray, address);
    QFETCH(QString, runtimeEntry);
    QFETCH(QString, expected);

    QTemporaryDir runtime;
    // Declared after the folder, so the server closes its socket before the folder is removed.
    QLocalServer socket;
    if (runtimeEntry == QLatin1String("socket")) {
        QVERIFY(socket.listen(runtime.filePath(QStringLiteral("bus"))));
    } else if (runtimeEntry == QLatin1String("file")) {
        QFile file(runtime.filePath(QStringLiteral("bus")));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    EnvironmentVariable busVariable("DBUS_SESSION_BUS_ADDRESS", address);
    EnvironmentVariable runtimeVariable("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    // arg() runs only where there is a %1 to fill: without one Qt prints a warning, which would
    // land in Warnings and upset the count below.
    QCOMPARE(SessionBus::Address(),
             expected.contains(QLatin1String("%1")) ? expected.arg(runtime.path()) : expected);

    if (expected.isEmpty()) {
        // Without a bus nothing is started for the program; the notifier says so once.
        QVERIFY(!SessionBus::Connect(QStringLiteral("no-bus")));
        DesktopNotifier notifier;
        for (int pass = 1; pass <= 2; ++pass)
            QVERIFY(Settle(notifier, [&] { notifier.Show(QStringLiteral("a"), {}); }));
        // Two notifications, one warning: the missing bus is reported the first time only.
        QCOMPARE(Warnings.size(), 1);
    }
}

QTEST_GUILESS_MAIN(tst_DesktopNotifier)
#include "tst_desktopnotifier.moc"
