/*
 * Starts mail programs through the client class and checks what really ran, using a small shell
 * script that writes its arguments to a file. initTestCase creates the script and points the XDG
 * variables into a temporary folder, which the later tests depend on. RegisterClient writes the
 * default handler and its desktop entry for the lookup, and Recorded reads the script's file back,
 * to be polled until the process has run. Outcomes are taken from the Started and Failed signals,
 * which can come inside Open or later from the event loop.
 */
#include "platform/MailClient.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// Starting the mail program: a command of the settings, or the desktop's mail client found by
// the real xdg-mime in a data folder of the test's own.
class tst_MailClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void execArguments_data();
    void execArguments();
    void commandRunsWithoutAShell();
    void desktopClientStartsWithoutAnAddress();
    void failuresAreTold_data();
    void failuresAreTold();

private:
    // Writes what the recorder was started with, one argument a line, once it has run.
    QStringList Recorded() const;
    void RegisterClient(const QString& id, const QString& entry);

    // Holds the recorder, its output and the XDG folders, and deletes them with the test object.
    QTemporaryDir m_dir;
    QString m_recorder;
    QString m_plainRecorder; // its path with no space, as xdg-mime needs an Exec program
    QString m_out;
};

void tst_MailClient::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The space in the name makes the quoting matter: unquoted, the path would split into two
    // arguments.
    m_recorder = m_dir.filePath(QStringLiteral("record client.sh"));
    m_out = m_dir.filePath(QStringLiteral("started"));
    QFile script(m_recorder);
    QVERIFY(script.open(QIODevice::WriteOnly));
    // Written whole, then renamed: the test never reads half of it.
    script.write("#!/bin/sh\nout=\"$1\"; shift\nprintf '%s\\n' \"$@\" > \"$out.new\"\n"
                 "mv \"$out.new\" \"$out\"\n");
    // The text must be out of the buffer and the file closed before it is copied and run; Linux
    // refuses to execute a file that is open for writing.
    script.close();
    QVERIFY(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));
    m_plainRecorder = m_dir.filePath(QStringLiteral("recordclient"));
    // Copied after the permissions are set, since the copy takes them over and must be executable
    // too.
    QVERIFY(QFile::copy(m_recorder, m_plainRecorder));
    // The generic desktop of xdg-mime: it reads the mimeapps.list of the test's folders only.
    qunsetenv("XDG_CURRENT_DESKTOP");
    qunsetenv("DESKTOP_SESSION");
    qunsetenv("KDE_FULL_SESSION");
    qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")).toUtf8());
    // This folder and no-data below are not created, so nothing installed on the machine can
    // answer in place of the test's own entries.
    qputenv("XDG_CONFIG_DIRS", m_dir.filePath(QStringLiteral("no-config")).toUtf8());
    qputenv("XDG_DATA_HOME", m_dir.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_DATA_DIRS", m_dir.filePath(QStringLiteral("no-data")).toUtf8());
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("config"))));
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("data/applications/vendor"))));
}

// Gives an empty list while the file does not exist yet, so that QTRY_COMPARE can go on asking.
QStringList tst_MailClient::Recorded() const
{
    QFile file(m_out);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    // "a\nb\n" splits into "a", "b" and an empty text. A start without arguments still prints one
    // line end, and so reads as one empty argument.
    lines.removeLast(); // after the last line end
    return lines;
}

void tst_MailClient::RegisterClient(const QString& id, const QString& entry)
{
    QFile list(m_dir.filePath(QStringLiteral("config/mimeapps.list")));
    QVERIFY(list.open(QIODevice::WriteOnly));
    list.write("[Default Applications]\nx-scheme-handler/mailto=" + id.toUtf8() + "\n");
    list.close();
    // A null entry registers the id with no desktop file behind it.
    if (entry.isNull())
        return;
    // A dash in a desktop id can stand for a subfolder: vendor-mail.desktop is looked up as
    // vendor/mail.desktop. Other ids lie directly in applications.
    QString relative = id;
    relative.replace(QStringLiteral("vendor-"), QStringLiteral("vendor/"));
    QFile file(m_dir.filePath(QStringLiteral("data/applications/") + relative));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(entry.toUtf8());
}

void tst_MailClient::execArguments_data()
{
    QTest::addColumn<QString>("exec");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("an address code alone") << "mail %u" << QStringList{"mail"};
    // A code that stands alone goes with its whole argument; no empty argument is left in its
    // place.
    QTest::newRow("every file and address code")
        << "mail %f %F %U %d %D %n %N %v %m -x" << QStringList{"mail", "-x"};
    // Backslash escapes are resolved inside quotes, while a\\b outside them keeps both
    // backslashes.
    QTest::newRow("quoted, escapes kept")
        << R"("/opt/my mail/bin" "say \"hi\"" a\\b)"
        << QStringList{"/opt/my mail/bin", R"(say "hi")", R"(a\\b)"};
    // %i becomes two arguments, --icon and the icon's name, so five words of Exec give six.
    QTest::newRow("name, file, icon and percent")
        << "mail --class=%c %k %i 100%%"
        << QStringList{"mail", "--class=Mail", "/apps/mail.desktop", "--icon", "mail-icon", "100%"};
    // Here the code is replaced by nothing, but the argument around it stays.
    QTest::newRow("a code inside an argument") << "mail --url=%u" << QStringList{"mail", "--url="};
    QTest::newRow("nothing") << "" << QStringList{};
}

void tst_MailClient::execArguments()
{
    QFETCH(QString, exec);
    QFETCH(QStringList, expected);
    QCOMPARE(MailClient::ExecArguments(exec, QStringLiteral("Mail"), QStringLiteral("mail-icon"),
                                       QStringLiteral("/apps/mail.desktop")),
             expected);
}

void tst_MailClient::commandRunsWithoutAShell()
{
    // The output file is shared between tests: one left by an earlier start could be read before
    // the new process has written.
    QFile::remove(m_out);
    MailClient client;
    QSignalSpy started(&client, &MailClient::Started);
    // Quoted as a shell would quote it, but nothing of it is a shell's: no variable, no pipe.
    client.Open(QStringLiteral("\"%1\" \"%2\" --profile \"仕事 用\" \"$HOME\" \"|\" x")
                    .arg(m_recorder, m_out));
    // A command of the settings is started inside Open, so the signal is there without an event
    // loop. The script writes later, hence the retry below.
    QCOMPARE(started.size(), 1);
    QTRY_COMPARE(Recorded(), (QStringList{"--profile", "仕事 用", "$HOME", "|", "x"}));
}

void tst_MailClient::desktopClientStartsWithoutAnAddress()
{
    QFile::remove(m_out);
    // The second Exec belongs to an action group, and taking it would start "wrong". %U must
    // vanish, as there is no address to pass.
    RegisterClient(QStringLiteral("vendor-mail.desktop"),
                   QStringLiteral("[Desktop Entry]\nType=Application\nName=Mail\n"
                                  "Exec=%1 \"%2\" --compose-off %U\n"
                                  "[Desktop Action Compose]\nExec=wrong\n")
                       .arg(m_plainRecorder, m_out));
    MailClient client;
    QSignalSpy started(&client, &MailClient::Started);
    QSignalSpy failed(&client, &MailClient::Failed);
    // A command of spaces counts as none and leads to the desktop's client.
    client.Open(QStringLiteral("  "));
    QVERIFY(started.isEmpty()); // xdg-mime answers later
    QVERIFY2(started.wait(10000),
             qPrintable(failed.isEmpty() ? QString() : failed.first().first().toString()));
    QTRY_COMPARE(Recorded(), QStringList{"--compose-off"});
}

void tst_MailClient::failuresAreTold_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("handler");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("why");
    // The message names the program without its arguments.
    QTest::newRow("a program that is not there")
        << "/nonexistent/mail --new"
        << ""
        << ""
        << "メールソフトを起動できません: /nonexistent/mail";
    // Two quotes are not a blank command: they are reported as an empty one instead of falling
    // back to the desktop's client.
    QTest::newRow("only quotes") << "\"\""
                                 << ""
                                 << ""
                                 << "メールソフトのコマンドが空です";
    QTest::newRow("no client registered")
        << ""
        << "" << QString() << "既定のメールソフトが設定されていません";
    // xdg-mime names no entry whose program is not there.
    QTest::newRow("registered, not installed")
        << ""
        << "gone.desktop" << QString() << "既定のメールソフトが設定されていません";
    QTest::newRow("an entry without Exec") << ""
                                           << "broken.desktop"
                                           << "[Desktop Entry]\nName=Broken\n"
                                           << "既定のメールソフトが設定されていません";
}

void tst_MailClient::failuresAreTold()
{
    QFETCH(QString, command);
    QFETCH(QString, handler);
    QFETCH(QString, entry);
    QFETCH(QString, why);
    // A handler registered by an earlier test or row would otherwise be found by the row that has
    // none.
    QFile::remove(m_dir.filePath(QStringLiteral("config/mimeapps.list")));
    if (!handler.isEmpty())
        RegisterClient(handler, entry);
    MailClient client;
    QSignalSpy started(&client, &MailClient::Started);
    QSignalSpy failed(&client, &MailClient::Failed);
    client.Open(command);
    // A bad command fails inside Open. Waiting then would be for a second signal and run into the
    // timeout.
    if (failed.isEmpty())
        QVERIFY(failed.wait(10000));
    QCOMPARE(failed.first().first().toString(), why);
    QVERIFY(started.isEmpty());
}

QTEST_GUILESS_MAIN(tst_MailClient)
#include "tst_mailclient.moc"
