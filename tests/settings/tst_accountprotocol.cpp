/*
 * Works the account dialog, the settings list and the stored file to check how the protocol and
 * the IMAP folder behave in each. The dialog tests fill a frmServer, open it through Run() and let
 * a callback use its widgets; what the callback saw is copied into locals and checked after the
 * dialog has closed. The storage tests plant keys with QSettings, load them into a SettingsModel
 * and read the keys again after saving. The certificate test points the dialog at a scripted
 * server on the local machine. init() deletes the settings file, so no test sees the accounts of
 * another.
 */
#include "platform/ConnectionSecurity.h"
#include "platform/MessageDialogs.h"
#include "platform/ProgramInfo.h"
#include "platform/SettingsStore.h"
#include "settings/SettingsModel.h"
#include "settings/frmCertificate.h"
#include "settings/frmServer.h"
#include "settings/frmSetting.h"
#include "support/AccountRows.h"
#include "support/DialogDriving.h"
#include "support/ScriptedImapServer.h"
#include "support/TempConfig.h"
#include "support/TestCertificates.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTreeWidget>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

using Mode = ConnectionSecurity::Mode;
constexpr qint16 Pop3 = SettingsValues::Pop3;
constexpr qint16 Imap = SettingsValues::Imap;

// The driver has to be waiting before ShowEx(), since the dialog is worked and closed within that
// call. False means that the callback did not run; callers treat it as a failure, because their
// locals would then still hold their starting values.
bool Run(frmServer& dialog, std::function<void(frmServer*)> drive)
{
    WhenModal<frmServer> driver(std::move(drive));
    dialog.ShowEx(nullptr);
    return driver.Ran();
}

// The port is set before the mode and protocol and has to come up unchanged all the same. Only a
// choice made in the open dialog may move it, which choiceMovesTheUsualPort() checks.
void Fill(frmServer& dialog, qint16 protocol, Mode mode, quint16 port)
{
    dialog.SetServer(QStringLiteral("127.0.0.1"));
    dialog.SetUser(QStringLiteral("taro"));
    dialog.SetPassword(QStringLiteral("secret"));
    dialog.SetPort(port);
    dialog.SetSecurity(qint16(mode));
    dialog.SetProtocol(protocol);
}

// Chooses an entry of a box as the user does, from the keyboard.
void Choose(QComboBox* box, int index)
{
    // Each key press moves by one entry, so a way from 0 to 2 passes 1 and the dialog reacts to
    // that step too. The index has to be one that the box has, or the loop does not end.
    box->setFocus();
    while (box->currentIndex() != index)
        QTest::keyClick(box, box->currentIndex() < index ? Qt::Key_Down : Qt::Key_Up);
}

// Gives the position in the box, which is separate from the number stored for a mode. What is
// neither SSL/TLS nor STARTTLS counts as the last entry, no encryption.
int IndexOf(Mode mode) { return mode == Mode::SslTls ? 0 : mode == Mode::StartTls ? 1 : 2; }

} // namespace

// Lets the test table carry a Mode inside a QVariant.
Q_DECLARE_METATYPE(Mode)

// The account's protocol and IMAP folder: in the account dialog, in the settings list, and in
// the stored file.
class tst_AccountProtocol : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void choiceMovesTheUsualPort_data();
    void choiceMovesTheUsualPort();
    void folderIsForImapOnly();
    void storedKeysFollowTheirAccount();
    void unknownProtocolReadsAsPop3();
    void certificateCheckSpeaksImap();

private:
    QString FilePath() const;
    std::unique_ptr<TempConfig> m_config;
};

void tst_AccountProtocol::initTestCase()
{
    m_config = std::make_unique<TempConfig>();
    MessageDialogs::Instance().SetScripted(true);
}

void tst_AccountProtocol::init()
{
    MessageDialogs::Instance().TakeShown();
    QFile::remove(FilePath());
}

// Asks a store with the program's name for its path, so that the tests need not spell the path
// out.
QString tst_AccountProtocol::FilePath() const
{
    SettingsStore probe;
    probe.SetAppName(ProgramInfo::ProgramName());
    return probe.FilePath();
}

void tst_AccountProtocol::choiceMovesTheUsualPort_data()
{
    QTest::addColumn<qint16>("protocol");
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<quint16>("port");
    QTest::addColumn<qint16>("toProtocol");
    QTest::addColumn<Mode>("toMode");
    QTest::addColumn<QString>("shown");
    // The first four rows change the protocol and keep the mode; the port moves from one
    // protocol's usual port to the other's, here from 995 to 993.
    QTest::newRow("POP3S to IMAPS")
        << Pop3 << Mode::SslTls << quint16(995) << Imap << Mode::SslTls << "993";
    QTest::newRow("POP3 STARTTLS to IMAP")
        << Pop3 << Mode::StartTls << quint16(110) << Imap << Mode::StartTls << "143";
    QTest::newRow("IMAPS to POP3S")
        << Imap << Mode::SslTls << quint16(993) << Pop3 << Mode::SslTls << "995";
    QTest::newRow("IMAP plain to POP3")
        << Imap << Mode::None << quint16(143) << Pop3 << Mode::None << "110";
    // Here the protocol stays and only the mode changes: 993 is usual for IMAP with SSL/TLS and
    // 143 for IMAP with STARTTLS.
    QTest::newRow("IMAPS to IMAP STARTTLS")
        << Imap << Mode::SslTls << quint16(993) << Imap << Mode::StartTls << "143";
    QTest::newRow("IMAP none to IMAPS")
        << Imap << Mode::None << quint16(143) << Imap << Mode::SslTls << "993";
    // 10995 is no usual port of any pairing in this table, so it is taken as the user's own and
    // left alone.
    QTest::newRow("own port stays")
        << Pop3 << Mode::SslTls << quint16(10995) << Imap << Mode::SslTls << "10995";
    // 110 is not the usual port of POP3 with SSL/TLS: it is the user's own, and stays.
    QTest::newRow("unusual port stays")
        << Pop3 << Mode::SslTls << quint16(110) << Imap << Mode::SslTls << "110";
}

void tst_AccountProtocol::choiceMovesTheUsualPort()
{
    QFETCH(qint16, protocol);
    QFETCH(Mode, mode);
    QFETCH(quint16, port);
    QFETCH(qint16, toProtocol);
    QFETCH(Mode, toMode);
    QFETCH(QString, shown);
    frmServer dialog;
    Fill(dialog, protocol, mode, port);
    QString opened, moved;
    QVERIFY(Run(dialog, [&](frmServer* d) {
        // Read before anything is chosen, to show that opening the dialog does not move the port.
        opened = d->txtPort->text();
        // The protocol is chosen first and the mode second, each moving the port on its own. For
        // IMAPS to IMAP STARTTLS the protocol box is already at 1 and gets no key, so the mode
        // alone turns 993 into 143.
        Choose(d->cboProtocol, toProtocol == Imap ? 1 : 0);
        Choose(d->cboSecurity, IndexOf(toMode));
        moved = d->txtPort->text();
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    }));
    QCOMPARE(opened, QString::number(port));
    QCOMPARE(moved, shown);
    QCOMPARE(dialog.Protocol(), toProtocol);
    QCOMPARE(dialog.Security(), qint16(toMode));
    QCOMPARE(QString::number(dialog.Port()), shown);
}

void tst_AccountProtocol::folderIsForImapOnly()
{
    frmServer dialog;
    Fill(dialog, Pop3, Mode::SslTls, 995);
    // Both start as the opposite of what is expected, so a value that was not read cannot pass.
    bool popEnabled = true, imapEnabled = false;
    QString label, shownFolder;
    QStringList protocols;
    QVERIFY(Run(dialog, [&](frmServer* d) {
        popEnabled = d->txtFolder->isEnabled();
        shownFolder = d->txtFolder->text();
        label = d->lblFolder->text() + u'|' + d->lblProtocol->text();
        for (int i = 0; i < d->cboProtocol->count(); ++i)
            protocols << d->cboProtocol->itemText(i);
        Choose(d->cboProtocol, 1);
        imapEnabled = d->txtFolder->isEnabled();
        // A blank folder is the inbox; white space around a name goes, as around every entry.
        d->txtFolder->setText(QStringLiteral("   "));
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    }));
    QVERIFY(!popEnabled);
    QVERIFY(imapEnabled);
    // The POP3 account shows the default folder although the box is disabled.
    QCOMPARE(shownFolder, QStringLiteral("INBOX"));
    QCOMPARE(label, QStringLiteral("フォルダ|受信プロトコル"));
    QCOMPARE(protocols, QStringList({QStringLiteral("POP3"), QStringLiteral("IMAP")}));
    QCOMPARE(dialog.Folder(), QStringLiteral("INBOX"));

    // Starts as IMAP with a folder of its own, which has to be shown unchanged, outside ASCII and
    // with its slash. The new name then loses only the blanks around it.
    frmServer again;
    Fill(again, Imap, Mode::SslTls, 993);
    again.SetFolder(QStringLiteral("受信トレイ/仕事"));
    QVERIFY(Run(again, [&](frmServer* d) {
        shownFolder = d->txtFolder->text();
        d->txtFolder->setText(QStringLiteral(" 保存 "));
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    }));
    QCOMPARE(shownFolder, QStringLiteral("受信トレイ/仕事"));
    QCOMPARE(again.Folder(), QStringLiteral("保存"));
}

void tst_AccountProtocol::storedKeysFollowTheirAccount()
{
    {
        // The scope ends before the model is created, so that the keys are in the file by then.
        QSettings raw(FilePath(), QSettings::IniFormat);
        raw.beginGroup(QStringLiteral("frmSetting"));
        raw.setValue(QStringLiteral("ServerCount"), 3);
        for (int i = 1; i <= 3; ++i) {
            raw.setValue(QStringLiteral("Server%1").arg(i), QStringLiteral("host%1").arg(i));
            raw.setValue(QStringLiteral("User%1").arg(i), QStringLiteral("user%1").arg(i));
        }
        // The first is stored as every account was before IMAP: no protocol, no folder.
        raw.setValue(QStringLiteral("Protocol2"), 1);
        raw.setValue(QStringLiteral("Folder2"), QStringLiteral("Work"));
        // An IMAP account without a folder key, which has to read as INBOX.
        raw.setValue(QStringLiteral("Protocol3"), 1);
    }
    SettingsModel model;
    frmSetting settings(model);
    QCOMPARE(model.AccountAt(1).Protocol, Pop3);
    QCOMPARE(model.AccountAt(1).Folder, QStringLiteral("INBOX"));
    QCOMPARE(model.AccountAt(2).Protocol, Imap);
    QCOMPARE(model.AccountAt(2).Folder, QStringLiteral("Work"));
    QCOMPARE(model.AccountAt(3).Protocol, Imap);
    QCOMPARE(model.AccountAt(3).Folder, QStringLiteral("INBOX"));

    settings.show();
    QVERIFY(QTest::qWaitForWindowActive(&settings));
    settings.lsvServer->setCurrentItem(settings.lsvServer->topLevelItem(0));
    QTest::mouseClick(settings.cmdDelete, Qt::LeftButton);
    QTest::mouseClick(settings.cmdOK, Qt::LeftButton);
    // host2 and host3 move from positions 2 and 3 to 1 and 2, and their protocol and folder have
    // to move with them.
    QCOMPARE(model.ServerCount(), qint16(2));
    QCOMPARE(model.AccountAt(1).Server, QStringLiteral("host2"));
    QCOMPARE(model.AccountAt(1).Folder, QStringLiteral("Work"));

    QSettings raw(FilePath(), QSettings::IniFormat);
    raw.beginGroup(QStringLiteral("frmSetting"));
    QCOMPARE(raw.value(QStringLiteral("Protocol1")).toInt(), 1);
    QCOMPARE(raw.value(QStringLiteral("Folder1")).toString(), QStringLiteral("Work"));
    QCOMPARE(raw.value(QStringLiteral("Protocol2")).toInt(), 1);
    // This was host3, which had no folder key. Saving writes the default out for an IMAP account,
    // whereas a POP3 account gets no folder key at all.
    QCOMPARE(raw.value(QStringLiteral("Folder2")).toString(), QStringLiteral("INBOX"));
    // Nothing of the third account is left behind.
    QVERIFY(!raw.contains(QStringLiteral("Protocol3")));
    QVERIFY(!raw.contains(QStringLiteral("Server3")));
}

void tst_AccountProtocol::unknownProtocolReadsAsPop3()
{
    {
        QSettings raw(FilePath(), QSettings::IniFormat);
        raw.beginGroup(QStringLiteral("frmSetting"));
        raw.setValue(QStringLiteral("ServerCount"), 2);
        raw.setValue(QStringLiteral("Server1"), QStringLiteral("a"));
        // Two kinds of unusable value, a number that names no protocol and a text where a number
        // belongs. Both accounts have to load as POP3 and not be dropped.
        raw.setValue(QStringLiteral("Protocol1"), 7);
        raw.setValue(QStringLiteral("Server2"), QStringLiteral("b"));
        raw.setValue(QStringLiteral("Protocol2"), QStringLiteral("imap"));
    }
    SettingsModel model;
    QCOMPARE(model.AccountAt(1).Protocol, Pop3);
    QCOMPARE(model.AccountAt(2).Protocol, Pop3);
    // Saved again, a POP3 account writes no protocol key, as before IMAP came.
    QVERIFY(model.Commit(model.Values()));
    QSettings raw(FilePath(), QSettings::IniFormat);
    raw.beginGroup(QStringLiteral("frmSetting"));
    // The 7 is removed on saving and not carried along, since the account now counts as POP3.
    QVERIFY(!raw.contains(QStringLiteral("Protocol1")));
    QVERIFY(!raw.contains(QStringLiteral("Folder1")));
}

void tst_AccountProtocol::certificateCheckSpeaksImap()
{
    // The check of an IMAP account asks for STARTTLS as IMAP does, after untagged noise too, and
    // sends nothing else.
    TestCertificates certificates;
    QVERIFY2(certificates.Make(), qPrintable(certificates.Error()));
    const TestCertificates::Identity& own = certificates.Get(TestCertificates::SelfSigned);
    ScriptedImapServer server;
    // The untagged line and the tagged answer go out together, so the check has to read past "* OK
    // still here" to the line that begins with its own tag, A1, before it starts TLS.
    server.Script()
        .Send("* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\r\n")
        .Expect("A1 STARTTLS\r\n")
        .Send("* OK still here\r\nA1 OK Begin TLS negotiation now.\r\n")
        .StartTls(own.certificate, own.key);
    frmServer dialog;
    Fill(dialog, Imap, Mode::StartTls, server.Port());
    QString subject;
    QVERIFY(Run(dialog, [&](frmServer* d) {
        // The certificate dialog opens on top of the account dialog, so its driver is nested in
        // the outer callback and created just before the click that opens it.
        WhenModal<frmCertificate> view([&](frmCertificate* c) {
            subject = c->lblSubject->text();
            QTest::mouseClick(c->cmdPin, Qt::LeftButton);
        });
        QTest::mouseClick(d->cmdCertificate, Qt::LeftButton);
        QVERIFY(view.Ran());
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    }));
    QVERIFY2(server.Failures().isEmpty(), qPrintable(server.Failures().join(u'\n')));
    QCOMPARE(server.Received(1), QByteArray("A1 STARTTLS\r\n"));
    QVERIFY2(subject.contains(QStringLiteral("O=Own server")), qPrintable(subject));
    // The expected pin is worked out from the certificate the server was given, independently of
    // what the dialog received.
    QCOMPARE(dialog.CertPin(),
             ConnectionSecurity::PinText(ConnectionSecurity::Fingerprint(own.certificate)));
}

QTEST_MAIN(tst_AccountProtocol)
#include "tst_accountprotocol.moc"
