#include "app/InstanceCommands.h"
#include "mail/CheckCycle.h"
#include "platform/MessageDialogs.h"
#include "platform/ProgramInfo.h"
#include "platform/SettingsStore.h"
#include "platform/TextSocket.h"
#include "settings/SettingsModel.h"
#include "settings/frmSetting.h"
#include "support/AccountRows.h"
#include "support/ChannelClient.h"
#include "support/MailboxServer.h"
#include "support/MessageFactory.h"
#include "support/ScriptedPop3Server.h"
#include "support/TempConfig.h"
#include "ui/frmMail.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QPlainTextEdit>
#include <QSlider>
#include <QTimer>
#include <QTreeView>
#include <QtTest>

#include <memory>

// The commands a later start sends to the running instance: each is done as the tray menu does
// it, and answered on the channel.
class tst_InstanceCommands : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void checkNowAndShow();
    void checkNowIsTheCheckNowCommand();
    void showIsTheShowListCommand();
    void quit();
    void quitClosesTheBoxes();
    void quitDuringAPassQuitsWhenItEnds();

private:
    QByteArray Send(const QByteArray& line)
    {
        bool hungUp = false;
        const QByteArray answer = ExchangeOnChannel(ProgramInfo::ProgramName(), line, &hungUp);
        if (!hungUp)
            qWarning("the channel did not hang up after %s", line.constData());
        return answer;
    }

    std::unique_ptr<TempConfig> m_config;
    std::unique_ptr<MailboxServer> m_server;
    std::unique_ptr<SettingsModel> m_settings;
    std::unique_ptr<frmSetting> m_dialog;
    std::unique_ptr<frmMail> m_mail;
};

void tst_InstanceCommands::initTestCase()
{
    m_config = std::make_unique<TempConfig>();
    MessageDialogs::Instance().SetScripted(true);
}

void tst_InstanceCommands::init()
{
    QFile::remove(SettingsStore().FilePath());
    m_server = std::make_unique<MailboxServer>();
    m_server->SetUser("alice", "pw", MessageFactory(4).RawMessages(2));
    m_settings = std::make_unique<SettingsModel>();
    m_dialog = std::make_unique<frmSetting>(*m_settings);
    CommitSettings(*m_settings, [&](SettingsValues& values) { values.Interval = 5; });
    CommitAccount(*m_settings, QStringLiteral("127.0.0.1"), QStringLiteral("alice"),
                  QStringLiteral("pw"), true, m_server->Port());
    m_mail = std::make_unique<frmMail>(m_settings.get(), m_dialog.get());
    MessageDialogs::Instance().TakeShown();
}

void tst_InstanceCommands::cleanup()
{
    m_mail.reset();
    m_dialog.reset();
    m_settings.reset();
    m_server.reset();
}

void tst_InstanceCommands::checkNowAndShow()
{
    const InstanceCommands commands(*m_mail);
    m_mail->Form_Load();                                        // the start-up check
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000); // the pass has ended
    QCOMPARE(m_server->ConnectionCount(), 1);

    QCOMPARE(Send("check-now\n"), QByteArray("ok\n"));
    QTRY_COMPARE(m_server->ConnectionCount(), 2);
    QTRY_VERIFY(!m_mail->Cycle().Checking);
    QCOMPARE(m_mail->MailRowCount(), 2);

    QVERIFY(!m_mail->isVisible());
    QCOMPARE(Send("show\n"), QByteArray("ok\n"));
    QTRY_VERIFY(m_mail->isVisible());
    QVERIFY(MessageDialogs::Instance().TakeShown().isEmpty());
}

// As the menu's command: a pass now even while paused, the paused timer left off, the pause
// items showing the pause.
void tst_InstanceCommands::checkNowIsTheCheckNowCommand()
{
    m_settings->SetCheckPause(true); // no start-up check
    const InstanceCommands commands(*m_mail);
    m_mail->Form_Load();
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000); // the pass has ended
    QCOMPARE(m_server->ConnectionCount(), 0);

    QCOMPARE(Send("check-now\n"), QByteArray("ok\n"));
    QTRY_COMPARE(m_server->ConnectionCount(), 1);
    QTRY_VERIFY(!m_mail->Cycle().Checking);
    QCOMPARE(m_mail->MailRowCount(), 2);
    QCOMPARE(m_mail->windowTitle(), QStringLiteral("メール:2件"));
    QVERIFY(!m_mail->timCheck->isActive());
    QVERIFY(m_mail->btnPause->isChecked());
    QVERIFY(m_mail->mnuP[3]->isChecked());
    QVERIFY(MessageDialogs::Instance().TakeShown().isEmpty());
}

// As the tray's item: the window comes and its shown state is stored for the next start.
void tst_InstanceCommands::showIsTheShowListCommand()
{
    const InstanceCommands commands(*m_mail);
    m_mail->Form_Load();
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000); // the pass has ended
    m_mail->Store().SetShown(false);
    m_mail->ToggleLog(); // the log was the pane last on view
    QCOMPARE(Send("show\n"), QByteArray("ok\n"));
    QTRY_VERIFY(m_mail->isVisible());
    QVERIFY(!m_mail->lsvMail->isHidden() && m_mail->txtLog->isHidden());
    QVERIFY(m_mail->btnList->isChecked() && !m_mail->mnuV[2]->isChecked());
    QCOMPARE(m_mail->Store().GetValue(QStringLiteral("Shown"), false), true);
    QCOMPARE(m_server->ConnectionCount(), 1); // the start-up check only
}

void tst_InstanceCommands::quit()
{
    const InstanceCommands commands(*m_mail);
    m_mail->Form_Load();
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000); // the pass has ended
    QSignalSpy unloaded(m_mail.get(), &frmMail::Unloaded);
    QCOMPARE(Send("quit\n"), QByteArray("ok\n"));
    QVERIFY(m_mail->IsUnloaded());
    QCOMPARE(unloaded.size(), 1);
    QVERIFY(MessageDialogs::Instance().TakeShown().isEmpty());
}

// A real box is open on the desktop (the start-up check's failure, say) when --quit comes: the
// box goes and the program quits, as its menu would; a box still open after some seconds is
// closed here, so the test fails instead of hanging.
void tst_InstanceCommands::quitClosesTheBoxes()
{
    m_settings->SetCheckPause(true); // no start-up check
    const InstanceCommands commands(*m_mail);
    m_mail->Form_Load();
    MessageDialogs& boxes = MessageDialogs::Instance();
    boxes.SetScripted(false);
    bool leftOpen = false;
    QTimer guard;
    guard.setInterval(10000);
    connect(&guard, &QTimer::timeout, this, [&] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            leftOpen = true;
            box->close();
        }
    });
    guard.start();

    QByteArray answer;
    QTimer::singleShot(0, m_mail.get(), [&] { answer = Send("quit\n"); });
    boxes.ShowMessage(m_mail.get(), QStringLiteral("サーバーに接続出来ません"),
                      MessageDialogs::Critical, ProgramInfo::ProgramName());
    QVERIFY(!leftOpen);
    QTRY_COMPARE(answer, QByteArray("ok\n"));
    QVERIFY(m_mail->IsUnloaded());
    boxes.SetScripted(true);
}

void tst_InstanceCommands::quitDuringAPassQuitsWhenItEnds()
{
    ScriptedPop3Server silent;
    silent.Script().Silent();
    m_mail->SetPort(silent.Port());
    m_mail->SetReplyTimeOut(300);
    m_settings->SetCheckPause(true); // no start-up check
    const InstanceCommands commands(*m_mail);
    m_mail->Form_Load();
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000); // the pass has ended

    QByteArray answer;
    QTimer::singleShot(50, m_mail.get(), [&] {
        QVERIFY(m_mail->Cycle().IsConnected());
        answer = Send("quit\n");
    });
    QSignalSpy unloaded(m_mail.get(), &frmMail::Unloaded);
    m_mail->mnuM_Click(0); // a pass, during which the command comes
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000); // the pass has ended
    // As the tray's quit does: accepted, and done once the conversation under way has ended.
    QCOMPARE(answer, QByteArray("ok\n"));
    QTRY_COMPARE(unloaded.size(), 1);
    QVERIFY(MessageDialogs::Instance().TakeShown().isEmpty());
}

QTEST_MAIN(tst_InstanceCommands)
#include "tst_instancecommands.moc"
