/*
 * Runs a real frmMail against a loopback mail server and a notification service on a private bus,
 * then looks at what the service received, whether the window shows and how many passes ended. The
 * bus is started once for the run, while the settings file, service, notifier, mail server and
 * dialog start afresh for each test. Accounts and settings have to be in place before Load(),
 * because the first check starts inside it. New mail travels from the mail server through the
 * window and the notifier to the service, and an invoked action travels back to the window.
 */
#include "app/DesktopServices.h"
#include "mail/CheckAfterWake.h"
#include "mail/CheckCycle.h"
#include "platform/DesktopNotifier.h"
#include "platform/MessageDialogs.h"
#include "platform/SettingsStore.h"
#include "settings/SettingsModel.h"
#include "settings/frmSetting.h"
#include "support/AccountRows.h"
#include "support/MailboxServer.h"
#include "support/MessageFactory.h"
#include "support/NotificationServer.h"
#include "support/PrivateBus.h"
#include "support/TempConfig.h"
#include "ui/frmMail.h"

#include <QCheckBox>
#include <QPlainTextEdit>
#include <QSlider>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <QtTest>

#include <memory>

// The main window on the desktop: the notification of new mail on a private bus with a test
// notification service, the check after waking, the list shown without a tray.
class tst_Desktop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void passWithNewMailNotifies();
    void passesThatTellNothing_data();
    void passesThatTellNothing();
    void nextPassReplacesTheNotification();
    void clickShowsTheList();
    void openClientActionRunsTheCommand_data();
    void openClientActionRunsTheCommand();
    void wakeMakesOneCheck_data();
    void wakeMakesOneCheck();
    void withoutATrayTheListIsShown();

private:
    void AddAccount(const QList<QByteArray>& messages);
    void Load();
    int Passes() const { return m_passes; }

    std::unique_ptr<TempConfig> m_config;
    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<NotificationServer> m_service;
    std::unique_ptr<DesktopNotifier> m_notifier;
    std::unique_ptr<MailboxServer> m_server;
    std::unique_ptr<SettingsModel> m_settings;
    std::unique_ptr<frmSetting> m_dialog;
    std::unique_ptr<frmMail> m_mail;
    // Counted by the PassEnded connection made in Load(). init() sets it to zero, and a test may
    // do so again to count from a later moment.
    int m_passes = 0;
    // Not reset between tests, so every notifier asks for its bus connection under a new name:
    // mirobu-1, then mirobu-2 and so on.
    int m_clients = 0;
};

// A skip raised here skips the whole test program, so a machine on which the bus cannot start
// reports the reason instead of failures.
void tst_Desktop::initTestCase()
{
    m_config = std::make_unique<TempConfig>();
    MessageDialogs::Instance().SetScripted(true);
    m_bus = std::make_unique<PrivateBus>();
    if (!m_bus->IsRunning())
        QSKIP(qPrintable(m_bus->Error()));
}

void tst_Desktop::init()
{
    // The stored settings would otherwise carry the accounts of one test over to the next.
    QFile::remove(SettingsStore().FilePath());
    m_service = std::make_unique<NotificationServer>(
        m_bus->Address(), QStringList{QStringLiteral("body"), QStringLiteral("body-markup"),
                                      QStringLiteral("actions")});
    QVERIFY(m_service->IsRegistered());
    m_notifier = std::make_unique<DesktopNotifier>(
        m_bus->Connect(QStringLiteral("mirobu-%1").arg(++m_clients)));
    m_notifier->SetActionText(QStringLiteral("一覧を表示"));
    m_server = std::make_unique<MailboxServer>();
    m_settings = std::make_unique<SettingsModel>();
    m_dialog = std::make_unique<frmSetting>(*m_settings);
    CommitSettings(*m_settings, [&](SettingsValues& values) { values.Interval = 5; });
    m_passes = 0;
}

void tst_Desktop::cleanup()
{
    // Users go before what they use: the window holds plain pointers to the dialog, the settings
    // and the notifier, and the dialog holds a reference to the settings.
    m_mail.reset();
    m_dialog.reset();
    m_settings.reset();
    m_server.reset();
    m_notifier.reset();
    m_service.reset();
}

void tst_Desktop::AddAccount(const QList<QByteArray>& messages)
{
    // The account carries no test port; Load() gives the server's port to the window. The messages
    // must be on the server by then, as the first check fetches them.
    m_server->SetUser("alice", "pw", messages);
    CommitAccount(*m_settings, QStringLiteral("127.0.0.1"), QStringLiteral("alice"),
                  QStringLiteral("pw"));
}

void tst_Desktop::Load()
{
    m_mail = std::make_unique<frmMail>(m_settings.get(), m_dialog.get());
    // Everything from here to the PassEnded connection has to come before Form_Load(), which
    // starts the first check. A connection made later could miss the end of that pass.
    m_mail->SetPort(m_server->Port());
    m_mail->SetBeeper([] {});
    m_mail->SetReplyTimeOut(5000);
    m_mail->SetNotifier(m_notifier.get());
    connect(&m_mail->Cycle(), &CheckCycle::PassEnded, this, [this] { ++m_passes; });
    m_mail->Form_Load();
    // Without an account no check starts, and the condition already holds at the first look.
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000); // the pass has ended
}

void tst_Desktop::passWithNewMailNotifies()
{
    QList<QByteArray> messages;
    // Six messages dated 08:02 to 08:07, and the one added below at 08:10 makes seven. The body
    // names the five newest, so 7 - 5 = 2 are left for its last line.
    for (int i = 2; i <= 7; ++i)
        messages.append(MessageFactory::Compose(
            " sender" + QByteArray::number(i) + "@example.jp", " subject " + QByteArray::number(i),
            " Sun, 20 Dec 2026 08:0" + QByteArray::number(i) + ":00 +0900"));
    messages.append(MessageFactory::Compose(
        " Tom & Jerry <tj@example.jp>", " <b>meeting</b> " + MessageFactory::EncodedWord("会議"),
        " Sun, 20 Dec 2026 08:10:00 +0900"));
    AddAccount(messages);
    Load(); // the first check

    // The call crosses the bus and may arrive after the pass has ended, so the test keeps the
    // event loop running until it is there.
    QTRY_COMPARE(m_service->Calls().size(), 1);
    const NotificationServer::Call& call = m_service->Calls().first();
    QCOMPARE(call.summary, QStringLiteral("新着メール 7 件"));
    // The newest first, escaped for a service that reads markup.
    QCOMPARE(call.body, QStringLiteral("Tom &amp; Jerry &lt;tj@example.jp&gt; — &lt;b&gt;meeting"
                                       "&lt;/b&gt; 会議\n"
                                       "sender7@example.jp — subject 7\n"
                                       "sender6@example.jp — subject 6\n"
                                       "sender5@example.jp — subject 5\n"
                                       "sender4@example.jp — subject 4\n"
                                       "ほか 2 件"));
    QVERIFY(call.actions.contains(QStringLiteral("一覧を表示")));
}

void tst_Desktop::passesThatTellNothing_data()
{
    QTest::addColumn<int>("messages");
    QTest::addColumn<bool>("notify");

    // Two reasons for silence: nothing was found, or mail was found but the setting forbids
    // telling it.
    QTest::newRow("an empty mailbox") << 0 << true;
    QTest::newRow("notifications switched off") << 3 << false;
}

void tst_Desktop::passesThatTellNothing()
{
    QFETCH(int, messages);
    QFETCH(bool, notify);

    AddAccount(MessageFactory(5).RawMessages(messages));
    CommitSettings(*m_settings,
                   [&](SettingsValues& values) { values.DesktopNotify = notify ? 1 : 0; });
    Load();
    // Proves that a check did take place; without it the silence below would prove nothing.
    QCOMPARE(Passes(), 1);
    // A notification that was sent would be answered well within this.
    QSignalSpy settled(m_notifier.get(), &DesktopNotifier::Settled);
    // wait() returns false when the time runs out with no signal, which is the result wanted here.
    QVERIFY(!settled.wait(500));
    QCOMPARE(m_service->Calls().size(), 0);
}

void tst_Desktop::nextPassReplacesTheNotification()
{
    const MessageFactory messages(5);
    AddAccount(messages.RawMessages(2));
    Load();
    QTRY_COMPARE(m_service->Calls().size(), 1);
    // The notifier learns the id from the service's reply. The later pass can replace the
    // notification only once that id is known.
    QTRY_COMPARE(m_notifier->NotificationId(), m_service->Calls()[0].id);

    // The same mail again: nothing new, nothing told.
    QSignalSpy settled(m_notifier.get(), &DesktopNotifier::Settled);
    m_mail->mnuM_Click(0);
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000); // the pass has ended
    QCOMPARE(Passes(), 2);
    QVERIFY(!settled.wait(500));
    QCOMPARE(m_service->Calls().size(), 1);

    // One more message: only it is told, in place of the first notification.
    m_server->SetUser("alice", "pw", messages.RawMessages(3));
    // The same factory makes the mailbox again with one message more, so the first two are known
    // from the earlier passes and the count told is 1, not 3.
    m_mail->mnuM_Click(0);
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000); // the pass has ended
    QTRY_COMPARE(m_service->Calls().size(), 2);
    QCOMPARE(m_service->Calls()[1].replacesId, m_service->Calls()[0].id);
    QCOMPARE(m_service->Calls()[1].summary, QStringLiteral("新着メール 1 件"));
    // Make() counts from 0, so 2 is the third message, the one just added.
    const GeneratedMessage third = messages.Make(2);
    QVERIFY2(m_service->Calls()[1].body.startsWith(third.from.shown.simplified().toHtmlEscaped() +
                                                   QStringLiteral(" — ")),
             qPrintable(m_service->Calls()[1].body));
}

void tst_Desktop::clickShowsTheList()
{
    AddAccount(MessageFactory(5).RawMessages(1));
    Load();
    QTRY_COMPARE(m_service->Calls().size(), 1);
    // The action is invoked with the id the notifier holds, so the reply carrying it must have
    // come back first.
    QTRY_COMPARE(m_notifier->NotificationId(), m_service->Calls().first().id);
    QVERIFY(!m_mail->isVisible());
    m_mail->ToggleLog(); // the log was the pane last on view
    m_service->InvokeAction(m_notifier->NotificationId(), QStringLiteral("show-list"));
    QTRY_VERIFY(m_mail->isVisible());
    // Showing the window is not enough: the action also has to bring the list back in front of the
    // log.
    QVERIFY(!m_mail->lsvMail->isHidden() && m_mail->txtLog->isHidden());
}

void tst_Desktop::openClientActionRunsTheCommand_data()
{
    QTest::addColumn<QString>("aliceCommand");
    QTest::addColumn<bool>("bobHasMail");
    QTest::addColumn<QString>("expected");
    // The first row leaves the account without a command of its own. In the last, alice has one,
    // but bob's mail in the same notification makes it unfit, so the general command runs.
    QTest::newRow("the general command") << QString() << false << "general";
    QTest::newRow("the account's own") << "alice" << false << "alice";
    QTest::newRow("mail of two accounts: the general one") << "alice" << true << "general";
}

// The notification's second action starts the mail program: OpenCommand, or the account's own
// OpenCommand<i> when all its mail is that account's.
void tst_Desktop::openClientActionRunsTheCommand()
{
    QFETCH(QString, aliceCommand);
    QFETCH(bool, bobHasMail);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString recorder = dir.filePath(QStringLiteral("record.sh"));
    const QString out = dir.filePath(QStringLiteral("started"));
    {
        QFile script(recorder);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The script writes its arguments, one to a line, to a temporary name and renames it when
        // complete. A test that sees the .out file can therefore read it at once without finding
        // half of it.
        script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.new\" && mv \"$0.new\" \"$0.out\"\n");
        script.close();
        QVERIFY(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));
    }
    m_server->SetUser("alice", "pw", MessageFactory(5).RawMessages(1));
    m_server->SetUser("bob", "pw",
                      bobHasMail ? MessageFactory(6).RawMessages(1) : QList<QByteArray>{});
    CommitSettings(*m_settings, [&](SettingsValues& values) {
        for (const char* user : {"alice", "bob"})
            values.Accounts.append(MakeAccount(QStringLiteral("127.0.0.1"), QLatin1String(user),
                                               QStringLiteral("pw"), true, 110));
        // The quotes keep the script's path one word even if the temporary directory has a space
        // in it. The word after them is the argument that tells which command ran.
        values.OpenCommand = u'"' + recorder + QStringLiteral("\" general");
        if (!aliceCommand.isEmpty())
            values.Accounts[0].OpenCommand = u'"' + recorder + QStringLiteral("\" ") + aliceCommand;
    });
    Load();
    QTRY_COMPARE(m_service->Calls().size(), 1);
    QTRY_COMPARE(m_notifier->NotificationId(), m_service->Calls().first().id);
    const QStringList actions = m_service->Calls().first().actions;
    // The list alternates keys and labels, so skipping four entries passes over two actions and
    // leaves the pair of the mail program.
    QCOMPARE(actions.mid(4), (QStringList{"open-client", "メールソフトを開く"}));

    m_service->InvokeAction(m_notifier->NotificationId(), QStringLiteral("open-client"));
    QFile started(recorder + QStringLiteral(".out"));
    QTRY_VERIFY(started.exists());
    QVERIFY(started.open(QIODevice::ReadOnly));
    QCOMPARE(started.readAll(), expected.toUtf8() + '\n');
    QVERIFY(!m_mail->isVisible()); // it opens the mail program, not the list
    // A command that could not start would have left a message box here.
    QVERIFY(MessageDialogs::Instance().TakeShown().isEmpty());
}

void tst_Desktop::wakeMakesOneCheck_data()
{
    QTest::addColumn<QString>("state");
    // The count some time after the request. A pause drops the request, while a running pass or an
    // open dialog only holds it back.
    QTest::addColumn<int>("passes"); // after the delay, while the state lasts

    QTest::newRow("idle") << "idle" << 1;
    QTest::newRow("paused") << "paused" << 0;
    QTest::newRow("during a pass") << "checking" << 0;
    QTest::newRow("settings dialog open") << "settings" << 0;
}

void tst_Desktop::wakeMakesOneCheck()
{
    QFETCH(QString, state);
    QFETCH(int, passes);

    AddAccount(MessageFactory(5).RawMessages(1));
    Load();
    QCOMPARE(Passes(), 1);
    // The check made by Load() is not to be counted, so counting starts again at the wake-up.
    m_passes = 0;
    m_mail->WakeCheck().SetDelay(50);
    if (state == QLatin1String("paused"))
        m_settings->SetCheckPause(true);
    if (state == QLatin1String("checking"))
        m_mail->Cycle().Checking = true; // as while a pass waits for a reply
    if (state == QLatin1String("settings"))
        m_dialog->show();

    // A wake-up, the network coming back just after: one check.
    m_mail->WakeCheck().Request();
    // 20 ms is within the delay of 50 ms, so the second request meets the first still waiting and
    // the two become one check. The 300 ms after it leave ample time for a second check to show,
    // had there been one.
    QTest::qWait(20);
    m_mail->WakeCheck().Request();
    QTest::qWait(300);
    QCOMPARE(Passes(), passes);
    QCOMPARE(m_mail->WakeCheck().IsPending(),
             state == QLatin1String("checking") || state == QLatin1String("settings"));

    // What waited is checked once the pass or the dialog is over; a pause drops it.
    m_mail->Cycle().Checking = false;
    m_dialog->hide();
    QTest::qWait(300);
    QCOMPARE(Passes(), state == QLatin1String("paused") ? 0 : 1);
    // After the check the regular timer must be running again, except under a pause.
    QVERIFY(m_mail->timCheck->isActive() || state == QLatin1String("paused"));
}

void tst_Desktop::withoutATrayTheListIsShown()
{
    // No account is added, so no check runs and nothing but the missing tray can bring the window
    // up.
    Load();
    // The program's own wiring, with a short grace: the offscreen platform has no tray.
    DesktopServices services(*m_mail, 100);
    // The grace of 100 ms has only begun, so the window must not show yet.
    QVERIFY(!m_mail->isVisible());
    QTRY_VERIFY(m_mail->isVisible());
}

QTEST_MAIN(tst_Desktop)
#include "tst_desktop.moc"
