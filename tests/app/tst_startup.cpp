#include "app/modMain.h"
#include "mail/CheckCycle.h"
#include "platform/MessageDialogs.h"
#include "platform/ProgramInfo.h"
#include "platform/SettingsStore.h"
#include "platform/SingleInstance.h"
#include "platform/SystemTray.h"
#include "platform/TextSocket.h"
#include "platform/Twips.h"
#include "resources/IconResources.h"
#include "settings/SettingsModel.h"
#include "settings/frmSetting.h"
#include "support/AccountRows.h"
#include "support/DialogDriving.h"
#include "support/MailboxServer.h"
#include "support/MessageFactory.h"
#include "support/ScriptedPop3Server.h"
#include "support/TempConfig.h"
#include "ui/frmMail.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QHeaderView>
#include <QLockFile>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The permission bits of a file or folder.
int Mode(const QString& path)
{
    struct stat info
    {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777)
                                                                    : -1;
}

// A main window whose user quits at the moment a pass writes its start line: during a pass, with
// the socket closed.
class QuittingMail : public frmMail
{
public:
    using frmMail::frmMail;
    bool quitAtStart = false;
    void SetLogText(const QString& text) override
    {
        frmMail::SetLogText(text);
        if (quitAtStart && !text.isEmpty())
            Unload(UnloadReason::Quit);
    }
};

// A start whose lock file another start replaces, or whose lock the kernel refuses, between
// the file's opening and its lock.
class RacedInstance : public SingleInstance
{
public:
    using SingleInstance::SingleInstance;
    std::function<void(const QString& path)> beforeLock;
    int refusal = 0; // the error the kernel's lock gives, or 0 for the real lock

protected:
    int TakeLock(int fd, const QString& path) override
    {
        if (path != LockPath())
            return SingleInstance::TakeLock(fd, path);
        if (beforeLock)
            beforeLock(path);
        return refusal != 0 ? refusal : SingleInstance::TakeLock(fd, path);
    }
};

void WriteFile(const QString& path, const QByteArray& contents)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(contents);
}

QByteArray FileContents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

} // namespace

// Start-up and shut-down: the main window's load and unload, the first run, a second instance.
class tst_Startup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void loadCallsTheStoreInOrder();
    void widthsRoundTrip();
    void startingPausedMakesNoCheck();
    void firstRunAsksForAnAccountThenChecks();
    void quitDuringAPassWaitsForTheConversation();
    void quitDuringAPassWithTheSocketClosed();
    void sessionEndDuringAPass();
    void accountsEditedInTheOpenDialogDuringAPass_data();
    void accountsEditedInTheOpenDialogDuringAPass();
    void sessionEndClosesTheBoxes();
    void secondInstance();
    void staleLockDoesNotBlock_data();
    void staleLockDoesNotBlock();
    void lockThatCannotBeHad_data();
    void lockThatCannotBeHad();
    void lockRacedOrRefused_data();
    void lockRacedOrRefused();
    void secondInstanceWithAnotherRuntimeFolder();
    void privateFolderWithoutRuntimeDir_data();
    void privateFolderWithoutRuntimeDir();

private:
    void AddAccount(const QString& user);
    QSettings Raw() const { return QSettings(SettingsStore().FilePath(), QSettings::IniFormat); }

    std::unique_ptr<TempConfig> m_config;
    std::unique_ptr<MailboxServer> m_server;
    std::unique_ptr<SettingsModel> m_settings;
    std::unique_ptr<frmSetting> m_dialog;
};

void tst_Startup::initTestCase()
{
    m_config = std::make_unique<TempConfig>();
    MessageDialogs::Instance().SetScripted(true);
}

void tst_Startup::init()
{
    QFile::remove(SettingsStore().FilePath());
    m_server = std::make_unique<MailboxServer>();
    m_settings = std::make_unique<SettingsModel>();
    m_dialog = std::make_unique<frmSetting>(*m_settings);
    CommitSettings(*m_settings, [&](SettingsValues& values) { values.Interval = 5; });
    MessageDialogs::Instance().SetScripted(true);
}

void tst_Startup::cleanup()
{
    m_dialog.reset();
    m_settings.reset();
    m_server.reset();
}

void tst_Startup::AddAccount(const QString& user)
{
    m_server->SetUser(user.toLatin1(), "pw", MessageFactory(5).RawMessages(2));
    CommitAccount(*m_settings, QStringLiteral("127.0.0.1"), user, QStringLiteral("pw"));
}

void tst_Startup::loadCallsTheStoreInOrder()
{
    frmMail mail(m_settings.get(), m_dialog.get());
    QStringList calls;
    mail.Store().SetTracer([&calls](const QString& call) { calls.append(call); });
    mail.Form_Load();
    QTRY_VERIFY_WITH_TIMEOUT(!mail.Cycle().Checking, 20000); // the pass has ended
    const int t0 = int(calls.at(3).section(u' ', 1).toInt());
    QStringList expected = {
        QStringLiteral("AttachForm"), QStringLiteral("SetAppName ") + ProgramInfo::ProgramName(),
        QStringLiteral("SetTwipsValue 0"), QStringLiteral("SetTwipsValue %1").arg(t0)};
    for (int i = 1; i <= 5; ++i)
        expected.append(QStringLiteral("GetValue ColumnWidht%1").arg(i));
    expected += {QStringLiteral("SetFirstFlag 1"), QStringLiteral("SetSecondFlag 1")};
    QCOMPARE(calls.mid(0, expected.size()), expected);
    // The toolbar's height plus its design top of 75 plus 30.
    QVERIFY(t0 > 105 && t0 < 2000);
    for (int i = 1; i <= 5; ++i)
        QCOMPARE(mail.ColumnWidths[i], frmMail::DefaultColumnWidths[i]); // a missing key
    QVERIFY(!mail.timIcon->isActive()); // nothing blinks: no pass, no mail
    QVERIFY(!mail.lsvMail->isHidden());
    QVERIFY(mail.txtLog->isHidden());
}

void tst_Startup::widthsRoundTrip()
{
    {
        QSettings raw = Raw();
        raw.setValue(QStringLiteral("frmMail/ColumnWidht2"), 777);
    }
    CommitSettings(*m_settings, [&](SettingsValues& values) {
        values.ItemVisible[2] = false ? 1 : 0;
    }); // the size column is hidden
    {
        frmMail mail(m_settings.get(), m_dialog.get());
        mail.Form_Load();
        QTRY_VERIFY_WITH_TIMEOUT(!mail.Cycle().Checking, 20000); // the pass has ended
        QCOMPARE(mail.ColumnWidths[2], 777);
        QHeaderView* header = mail.lsvMail->header();
        QCOMPARE(header->sectionSize(1), 0);
        header->resizeSection(3, Twips::ToPixelsX(2880, mail.lsvMail)); // dragged by the user
        QVERIFY(mail.Unload(UnloadReason::Quit));
        QVERIFY(mail.IsUnloaded());
        QVERIFY(!mail.timIcon->isActive());
        QVERIFY(!mail.timCheck->isActive());
    }
    QSettings raw = Raw();
    QCOMPARE(raw.value(QStringLiteral("frmMail/ColumnWidht2")).toInt(), 777); // hidden: untouched
    QVERIFY(qAbs(raw.value(QStringLiteral("frmMail/ColumnWidht4")).toInt() - 2880) <= 15);
    QCOMPARE(raw.value(QStringLiteral("frmMail/ColumnWidht1")).toInt(),
             frmMail::DefaultColumnWidths[1]);
    frmMail next(m_settings.get(), m_dialog.get());
    next.Form_Load();
    QTRY_VERIFY_WITH_TIMEOUT(!next.Cycle().Checking, 20000); // the pass has ended
    QVERIFY(qAbs(next.ColumnWidths[4] - 2880) <= 15);
}

void tst_Startup::startingPausedMakesNoCheck()
{
    AddAccount(QStringLiteral("alice"));
    m_settings->SetCheckPause(true);
    frmMail mail(m_settings.get(), m_dialog.get());
    mail.SetPort(m_server->Port());
    QVERIFY(modMain::Start(*m_settings, *m_dialog, mail));
    QCOMPARE(m_server->ConnectionCount(), 0);
    QVERIFY(!mail.timCheck->isActive());
    mail.timIcon_Timer();
    QCOMPARE(mail.tryMirobu->Icon().cacheKey(), LoadIcon(QStringLiteral("MAIL3")).cacheKey());
}

void tst_Startup::firstRunAsksForAnAccountThenChecks()
{
    frmMail mail(m_settings.get(), m_dialog.get());
    mail.SetPort(m_server->Port());
    bool shown = false;
    QTimer::singleShot(0, m_dialog.get(), [&] {
        QTRY_VERIFY(m_dialog->isVisible());
        shown = true;
        // What the user enters.
        m_server->SetUser("alice", "pw", MessageFactory(5).RawMessages(2));
        AddAccountRow(*m_dialog, QStringLiteral("127.0.0.1"), QStringLiteral("alice"),
                      QStringLiteral("pw"));
        m_dialog->cmdOK->click();
    });
    QVERIFY(modMain::Start(*m_settings, *m_dialog, mail));
    QTRY_VERIFY_WITH_TIMEOUT(!mail.Cycle().Checking, 20000); // the pass has ended
    QVERIFY(shown);
    QVERIFY(!m_dialog->isVisible());
    // The first check comes at once, not one interval later.
    QCOMPARE(m_server->ConnectionCount(), 1);
    QCOMPARE(mail.windowTitle(), QStringLiteral("メール:2件"));
    // Checking begins, and the pause button is no longer the disabled one of a program without
    // an account.
    QVERIFY(mail.timCheck->isActive());
    QVERIFY(mail.btnPause->isEnabled());
    QVERIFY(!mail.btnPause->isChecked());
}

void tst_Startup::quitDuringAPassWaitsForTheConversation()
{
    ScriptedPop3Server silent;
    silent.Script().Silent(); // the start-up check
    silent.Script().Silent(); // the check asked for below
    AddAccount(QStringLiteral("alice"));
    frmMail mail(m_settings.get(), m_dialog.get());
    mail.SetPort(silent.Port());
    mail.SetReplyTimeOut(300);
    mail.Form_Load();
    QTRY_VERIFY_WITH_TIMEOUT(!mail.Cycle().Checking, 20000); // the pass has ended
    // The start-up check's box, shown once its pass is over.
    QList<MessageDialogs::Shown> startupBoxes;
    QTRY_VERIFY(
        (startupBoxes.append(MessageDialogs::Instance().TakeShown()), !startupBoxes.isEmpty()));
    QCOMPARE(startupBoxes.size(), 1);
    QTimer::singleShot(50, &mail, [&] {
        QVERIFY(mail.Cycle().IsConnected());
        mail.mnuM_Click(5);
    });
    QSignalSpy unloaded(&mail, &frmMail::Unloaded);
    mail.mnuM_Click(0);
    QTRY_VERIFY_WITH_TIMEOUT(!mail.Cycle().Checking, 20000); // the pass has ended
    // No box refuses the quit: the conversation under way ends as it would, then the program.
    QTRY_COMPARE(unloaded.size(), 1);
    QVERIFY(mail.IsUnloaded());
    QVERIFY(MessageDialogs::Instance().TakeShown().isEmpty());
}

void tst_Startup::quitDuringAPassWithTheSocketClosed()
{
    AddAccount(QStringLiteral("alice"));
    AddAccount(QStringLiteral("bob"));
    m_settings->SetCheckPause(true);
    QuittingMail mail(m_settings.get(), m_dialog.get());
    mail.SetPort(m_server->Port());
    mail.Form_Load();
    QTRY_VERIFY_WITH_TIMEOUT(!mail.Cycle().Checking, 20000); // the pass has ended
    mail.quitAtStart = true;
    mail.mnuM_Click(0);
    QTRY_VERIFY_WITH_TIMEOUT(!mail.Cycle().Checking, 20000); // the pass has ended
    // The pass ends without going on to the accounts, and the windows go once it has unwound.
    QCOMPARE(m_server->ConnectionCount(), 0);
    QVERIFY(!mail.Cycle().Checking);
    QTRY_VERIFY(mail.IsUnloaded());
    QVERIFY(MessageDialogs::Instance().TakeShown().isEmpty());
}

void tst_Startup::sessionEndDuringAPass()
{
    AddAccount(QStringLiteral("alice"));
    AddAccount(QStringLiteral("bob"));
    m_settings->SetCheckPause(true);
    m_server->SetReplyDelay(30);
    frmMail mail(m_settings.get(), m_dialog.get());
    mail.SetPort(m_server->Port());
    mail.Form_Load();
    QTRY_VERIFY_WITH_TIMEOUT(!mail.Cycle().Checking, 20000); // the pass has ended
    QTimer::singleShot(50, &mail, [&] {
        QVERIFY(mail.Cycle().IsConnected());
        mail.Unload(
            UnloadReason::SessionEnd); // the session ends: no question, whatever the socket does
    });
    mail.mnuM_Click(0);
    QTRY_VERIFY_WITH_TIMEOUT(!mail.Cycle().Checking, 20000); // the pass has ended
    QVERIFY(!mail.Cycle().IsConnected());
    // Both accounts were talking at once; the session's end stopped both.
    QCOMPARE(m_server->ConnectionCount(), 2);
    QTRY_VERIFY(mail.IsUnloaded());
    QVERIFY(MessageDialogs::Instance().TakeShown().isEmpty());
    QVERIFY(Raw().contains(QStringLiteral("frmMail/ColumnWidht1")));
}

void tst_Startup::accountsEditedInTheOpenDialogDuringAPass_data()
{
    QTest::addColumn<bool>("keep");
    QTest::newRow("cancelled") << false;
    QTest::newRow("kept with OK") << true;
}

void tst_Startup::accountsEditedInTheOpenDialogDuringAPass()
{
    // The user opens the settings while a pass runs and deletes the first account: the pass
    // goes on with the accounts it began with, whether the change is cancelled or kept.
    QFETCH(bool, keep);
    AddAccount(QStringLiteral("alice"));
    AddAccount(QStringLiteral("bob"));
    AddAccount(QStringLiteral("carol"));
    m_settings->SetCheckPause(true);
    m_server->SetReplyDelay(100);
    frmMail mail(m_settings.get(), m_dialog.get());
    mail.SetPort(m_server->Port());
    mail.Form_Load();
    QTRY_VERIFY_WITH_TIMEOUT(!mail.Cycle().Checking, 20000); // the pass has ended
    WhenModal<frmSetting> driver([&](frmSetting* dialog) {
        QVERIFY(mail.Cycle().Checking);
        dialog->lsvServer->setCurrentItem(dialog->lsvServer->topLevelItem(0));
        dialog->cmdDelete->click();
        QCOMPARE(dialog->lsvServer->topLevelItemCount(), 2);
        (keep ? dialog->cmdOK : dialog->cmdCancel)->click();
    });
    QTimer::singleShot(0, &mail, [&] { mail.OpenSettings(); });
    mail.CheckNow();
    QTRY_VERIFY_WITH_TIMEOUT(driver.Ran(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!mail.Cycle().Checking, 20000); // the pass has ended
    QCOMPARE(m_server->ConnectionCount(), 3);
    QCOMPARE(mail.MailRowCount(), 6);
    QCOMPARE(int(m_settings->ServerCount()), keep ? 2 : 3);
}

// Real boxes, as a person would see them: the one open when the session ends goes as its
// escape button closes it, and one asked for afterwards (a failed save of the widths) is not
// shown at all. A box still open after some seconds is closed here, so the test fails, not hangs.
void tst_Startup::sessionEndClosesTheBoxes()
{
    AddAccount(QStringLiteral("alice"));
    m_settings->SetCheckPause(true);
    frmMail mail(m_settings.get(), m_dialog.get());
    mail.SetPort(m_server->Port());
    mail.Form_Load();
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

    Qt::TextFormat format = Qt::AutoText;
    QTimer::singleShot(0, &mail, [&] {
        if (const auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            format = box->textFormat(); // a server's reply in a box stays text
        mail.Unload(UnloadReason::SessionEnd);
    });
    const int open =
        boxes.ShowMessage(&mail, QStringLiteral("サーバーに接続出来ません"),
                          MessageDialogs::InformationOkCancel, ProgramInfo::ProgramName());
    QVERIFY(!leftOpen);
    QCOMPARE(open, int(MessageDialogs::Cancel));
    QCOMPARE(format, Qt::PlainText);
    QTRY_VERIFY(mail.IsUnloaded());

    const int later = boxes.ShowMessage(&mail, QStringLiteral("設定を保存できませんでした"),
                                        MessageDialogs::Warning, ProgramInfo::ProgramName());
    QVERIFY2(!leftOpen, "a box opened after the session's end");
    QCOMPARE(later, int(MessageDialogs::Ok));
    boxes.SetScripted(true);
}

void tst_Startup::secondInstance()
{
    auto first = std::make_unique<SingleInstance>(QStringLiteral("mirobu-test"));
    QVERIFY(first->TryAcquire());
    SingleInstance second(QStringLiteral("mirobu-test"));
    QVERIFY(!second.TryAcquire());
    QVERIFY(second.LockPath().startsWith(m_config->RuntimeDir()));
    first.reset();
    QVERIFY(second.TryAcquire());
}

void tst_Startup::secondInstanceWithAnotherRuntimeFolder()
{
    // One start with the session's runtime folder, one with a private folder of its own: the
    // settings are the same, and so is the instance.
    SingleInstance first(QStringLiteral("mirobu-two-folders"));
    QVERIFY(first.TryAcquire());
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QString other = m_config->Path() + QStringLiteral("/other-runtime");
    QVERIFY(QDir().mkpath(other));
    QVERIFY(::chmod(QFile::encodeName(other).constData(), 0700) == 0);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(other));
    SingleInstance second(QStringLiteral("mirobu-two-folders"));
    const SingleInstance::Result result = second.Acquire();
    qputenv("XDG_RUNTIME_DIR", runtime);
    QVERIFY(second.LockPath().startsWith(other));
    QCOMPARE(result, SingleInstance::Result::Running);
    // It leaves nothing of its own behind in its folder.
    QVERIFY(!QFileInfo::exists(second.LockPath()));
}

void tst_Startup::staleLockDoesNotBlock_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("kind"); // "file", "directory" or "link"
    const QByteArray host = QSysInfo::machineHostName().toUtf8();
    // What a crashed run leaves behind: a lock naming a process that is gone.
    QTest::newRow("left by a crash") << "2147483646\nmirobu\n" + host + "\n"
                                     << "file";
    QTest::newRow("empty") << QByteArray() << "file";
    QTest::newRow("garbage") << QByteArray("\xff\xfe not a lock \0\x01") << "file";
    // A live process, on a host that is not this one: no lock in this folder can be another
    // host's.
    QTest::newRow("another host's") << QByteArray::number(QCoreApplication::applicationPid()) +
                                           "\nmirobu\nsomewhere-else.example\n"
                                    << "file";
    QTest::newRow("an empty directory in its place") << QByteArray() << "directory";
    QTest::newRow("a dangling link in its place") << QByteArray() << "link";
    // The link goes; the file it names is somebody's and is neither written nor truncated.
    QTest::newRow("a link to another file in its place")
        << QByteArray("somebody's data\n") << "link to a file";
}

void tst_Startup::staleLockDoesNotBlock()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, kind);
    const QString name = QStringLiteral("mirobu-stale-") + QTest::currentDataTag();
    SingleInstance instance(name);
    const QString path = instance.LockPath();
    if (kind == QLatin1String("directory")) {
        QVERIFY(QDir().mkdir(path));
    } else if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(path + QStringLiteral(".gone"), path));
    } else if (kind == QLatin1String("link to a file")) {
        WriteFile(path + QStringLiteral(".other"), contents);
        QVERIFY(QFile::link(path + QStringLiteral(".other"), path));
    } else {
        QFile lock(path);
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write(contents);
    }
    QVERIFY(instance.TryAcquire());
    QCOMPARE(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink(), true);
    QCOMPARE(Mode(path), 0600);
    if (kind == QLatin1String("link to a file"))
        QCOMPARE(FileContents(path + QStringLiteral(".other")), contents);
    // Taken over, it is a live lock that keeps a second start out.
    SingleInstance second(name);
    QCOMPARE(second.Acquire(), SingleInstance::Result::Running);
}

void tst_Startup::lockThatCannotBeHad_data()
{
    QTest::addColumn<bool>("besideSettings"); // else the runtime folder's lock
    QTest::addColumn<QString>("kind");        // "directory" with contents, or "pipe"
    QTest::newRow("a directory with contents") << false << "directory";
    QTest::newRow("a named pipe") << false << "pipe";
    QTest::newRow("another user's file") << false << "foreign";
    // The lock beside the settings is a second guard: where it cannot be had, the runtime
    // folder's lock decides alone, and nobody is taken to be running.
    QTest::newRow("beside the settings, a directory with contents") << true << "directory";
    QTest::newRow("beside the settings, a named pipe") << true << "pipe";
}

void tst_Startup::lockThatCannotBeHad()
{
    QFETCH(bool, besideSettings);
    QFETCH(QString, kind);
    const QString name = QStringLiteral("mirobu-blocked-") + QTest::currentDataTag();
    SingleInstance instance(name);
    const QString path = besideSettings ? instance.SettingsLockPath() : instance.LockPath();
    QVERIFY(!path.isEmpty());
    // Nobody's lock, and nothing in it or of it may be thrown away.
    if (kind == QLatin1String("foreign")) {
        if (::geteuid() != 0)
            QSKIP("making a file of another user's takes root");
        WriteFile(path, "theirs\n");
        QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
    } else if (kind == QLatin1String("directory")) {
        QVERIFY(QDir().mkpath(path + QStringLiteral("/kept")));
    } else {
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    }
    if (besideSettings) {
        QCOMPARE(instance.Acquire(), SingleInstance::Result::Acquired);
        SingleInstance second(name);
        QCOMPARE(second.Acquire(), SingleInstance::Result::Running);
    } else {
        QCOMPARE(instance.Acquire(), SingleInstance::Result::Unavailable);
        QVERIFY2(instance.ErrorString().contains(path), qPrintable(instance.ErrorString()));
    }
    if (kind == QLatin1String("foreign")) {
        QCOMPARE(FileContents(path), QByteArray("theirs\n"));
        QFile::remove(path);
    } else if (kind == QLatin1String("directory")) {
        QVERIFY(QFileInfo::exists(path + QStringLiteral("/kept")));
        QDir(path).removeRecursively();
    } else {
        QFileInfo pipe(path);
        QVERIFY(pipe.exists() && !pipe.isFile() && !pipe.isDir());
        QFile::remove(path);
    }
}

void tst_Startup::lockRacedOrRefused_data()
{
    QTest::addColumn<QString>("race"); // what happens at the path between open and lock
    QTest::addColumn<int>("refusal");  // the lock's error
    QTest::addColumn<int>("expected"); // SingleInstance::Result
    const int acquired = int(SingleInstance::Result::Acquired);
    const int unavailable = int(SingleInstance::Result::Unavailable);
    // Another start's file took the place of the one opened: the lock of the old one counts
    // for nothing, so the file now at the path is opened and locked.
    QTest::newRow("replaced by another file") << "file" << 0 << acquired;
    QTest::newRow("replaced by a link") << "link" << 0 << acquired;
    QTest::newRow("removed") << "remove" << 0 << acquired;
    QTest::newRow("replaced at every round") << "always" << 0 << unavailable;
    // Only a lock somebody holds means that somebody runs.
    QTest::newRow("no locks available") << "" << ENOLCK << unavailable;
    QTest::newRow("locking not supported") << "" << EINVAL << unavailable;
    QTest::newRow("interrupted") << "" << EINTR << unavailable;
    QTest::newRow("held by another start")
        << "" << EWOULDBLOCK << int(SingleInstance::Result::Running);
}

void tst_Startup::lockRacedOrRefused()
{
    QFETCH(QString, race);
    QFETCH(int, refusal);
    QFETCH(int, expected);
    const QString name = QStringLiteral("mirobu-raced-") + QTest::currentDataTag();
    RacedInstance instance(name);
    const QString target = m_config->Path() + QStringLiteral("/target-") + QTest::currentDataTag();
    WriteFile(target, "kept\n");
    int rounds = 0;
    instance.refusal = refusal;
    instance.beforeLock = [&](const QString& path) {
        if (race.isEmpty() || (race != u"always" && rounds > 0))
            return;
        ++rounds;
        const QByteArray name = QFile::encodeName(path);
        if (race == u"remove") {
            QVERIFY(::unlink(name.constData()) == 0);
        } else if (race == u"link") {
            QVERIFY(::unlink(name.constData()) == 0);
            QVERIFY(QFile::link(target, path));
        } else {
            WriteFile(path + QStringLiteral(".new"), "another start's\n");
            QVERIFY(::rename(QFile::encodeName(path + QStringLiteral(".new")).constData(),
                             name.constData()) == 0);
        }
    };
    const SingleInstance::Result result = instance.Acquire();
    QCOMPARE(int(result), expected);
    QCOMPARE(FileContents(target), QByteArray("kept\n"));
    if (result == SingleInstance::Result::Unavailable) {
        QVERIFY2(instance.ErrorString().contains(instance.LockPath()),
                 qPrintable(instance.ErrorString()));
        if (refusal != 0)
            QVERIFY2(instance.ErrorString().contains(QString::fromLocal8Bit(strerror(refusal))),
                     qPrintable(instance.ErrorString()));
        return;
    }
    if (result != SingleInstance::Result::Acquired)
        return;
    // The lock held is the one on the file at the path: the next start finds it taken, even
    // without the second lock beside the settings.
    QFileInfo file(instance.LockPath());
    QVERIFY(file.isFile() && !file.isSymLink());
    const int fd = ::open(QFile::encodeName(instance.LockPath()).constData(), O_RDONLY);
    QVERIFY(fd >= 0);
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    QVERIFY2(locked, "the lock is held on a file no longer at the path");
    SingleInstance second(name);
    QCOMPARE(second.Acquire(), SingleInstance::Result::Running);
}

void tst_Startup::privateFolderWithoutRuntimeDir_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("login"); // whether a login session made the user's runtime folder
    QTest::newRow("not set") << false << 0 << false;
    QTest::newRow("a folder others may enter") << true << 0755 << false;
    QTest::newRow("not a folder at all") << true << -1 << false;
    QTest::newRow("not set, with a login session's folder") << false << 0 << true;
    QTest::newRow("a folder others may enter, with a login session's folder")
        << true << 0755 << true;
}

void tst_Startup::privateFolderWithoutRuntimeDir()
{
    QFETCH(bool, set);
    QFETCH(int, mode);
    QFETCH(bool, login);
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray temp = qgetenv("TMPDIR");
    const QString uid = QString::number(::geteuid());
    const QString shared = m_config->Path() + QStringLiteral("/shared-") + QTest::currentDataTag();
    QVERIFY(QDir().mkpath(shared));
    QVERIFY(::chmod(QFile::encodeName(shared).constData(), 01777) == 0); // as /tmp is
    // The login session's folders in a place of the test's own, never the real /run/user.
    const QString logins =
        m_config->Path() + QStringLiteral("/run-user-") + QTest::currentDataTag();
    if (login) {
        QVERIFY(QDir().mkpath(logins + u'/' + uid));
        QVERIFY(::chmod(QFile::encodeName(logins + u'/' + uid).constData(), 0700) == 0);
    }
    QString given = m_config->Path() + QStringLiteral("/given-") + QTest::currentDataTag();
    if (mode >= 0) {
        QVERIFY(QDir().mkpath(given));
        QVERIFY(::chmod(QFile::encodeName(given).constData(), mode_t(mode)) == 0);
    } else {
        given += QStringLiteral("/missing");
    }
    if (set)
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(given));
    else
        qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(shared)); // where the program's own folder goes
    SingleInstance::SetLoginFolders(logins);
    const QString folder = SingleInstance::Folder();
    {
        SingleInstance first(QStringLiteral("mirobu-fallback"));
        SingleInstance second(QStringLiteral("mirobu-fallback"));
        QVERIFY(first.TryAcquire());
        QCOMPARE(second.Acquire(), SingleInstance::Result::Running);
    }
    SingleInstance::SetLoginFolders(QStringLiteral("/run/user"));
    qputenv("XDG_RUNTIME_DIR", runtime);
    if (temp.isEmpty())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", temp);
    QCOMPARE(folder, login ? logins + u'/' + uid : shared + QStringLiteral("/mirobu-") + uid);
    QFileInfo info(folder);
    QVERIFY(info.isDir() && !info.isSymLink());
    QCOMPARE(info.ownerId(), uint(::geteuid()));
    QCOMPARE(Mode(folder), 0700);
}

QTEST_MAIN(tst_Startup)
#include "tst_startup.moc"
