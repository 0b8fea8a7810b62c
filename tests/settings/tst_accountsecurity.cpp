/*
 * Opens the account dialog in different security modes, works it as a user would, and checks what
 * it shows and what it holds after closing. Filled() prepares a dialog, Run() opens it and passes
 * it to a callback, and a certificate dialog opened from there gets a nested driver of its own.
 * Scripted POP3 servers present certificates that initTestCase() makes once; if that fails, QtTest
 * runs none of the tests. The last test follows a pin the whole way, from the account dialog
 * through the settings list and the stored file into a second model.
 */
#include "platform/ConnectionSecurity.h"
#include "platform/MessageDialogs.h"
#include "platform/PlainToolTip.h"
#include "settings/SettingsModel.h"
#include "settings/frmCertificate.h"
#include "settings/frmServer.h"
#include "settings/frmSetting.h"
#include "support/AccountRows.h"
#include "support/DialogDriving.h"
#include "support/ScriptedPop3Server.h"
#include "support/TempConfig.h"
#include "support/TestCertificates.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

using Mode = ConnectionSecurity::Mode;

// The box lists the modes most secure first.
int IndexOf(Mode mode) { return mode == Mode::SslTls ? 0 : mode == Mode::StartTls ? 1 : 2; }

// Opens the dialog and hands it to `drive` once it is up; false when it never came up.
bool Run(frmServer& dialog, std::function<void(frmServer*)> drive)
{
    // Has to exist before ShowEx(), because the dialog is worked and closed within that call.
    WhenModal<frmServer> driver(std::move(drive));
    dialog.ShowEx(nullptr);
    return driver.Ran();
}

// Returns the address of the dialog it was given, so that a call fits inside Run(*Filled(...));
// the caller keeps ownership. Without a pin argument the dialog starts with no certificate pinned.
frmServer* Filled(frmServer& dialog, Mode mode, quint16 port, const QString& pin = {})
{
    dialog.SetServer(QStringLiteral("127.0.0.1"));
    dialog.SetUser(QStringLiteral("taro"));
    dialog.SetPassword(QStringLiteral("secret"));
    dialog.SetPort(port);
    dialog.SetSecurity(qint16(mode));
    dialog.SetCertPin(pin);
    return &dialog;
}

} // namespace

// Lets the test tables carry a Mode inside a QVariant.
Q_DECLARE_METATYPE(Mode)

// The account dialog's security mode, its warning, and the certificate check that pins a
// server's certificate.
class tst_AccountSecurity : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void modeMovesTheUsualPort_data();
    void modeMovesTheUsualPort();
    void plainModeWarns_data();
    void plainModeWarns();
    void aStoredValueThatNamesNoModeOpensAsSslTls();
    void certificateCheckPinsTheServersCertificate();
    void certificateCheckShowsAPinThatDiffers();
    void certificateNamesAreText();
    void pinIsStoredAndShownAgain();

private:
    std::unique_ptr<TempConfig> m_config;
    // Made once for the whole run. The tests hold references to its identities, so it has to
    // outlive them.
    TestCertificates m_certificates;
};

void tst_AccountSecurity::initTestCase()
{
    m_config = std::make_unique<TempConfig>();
    // The error text explains in the test log why no certificates could be made.
    QVERIFY2(m_certificates.Make(), qPrintable(m_certificates.Error()));
}

void tst_AccountSecurity::init()
{
    MessageDialogs::Instance().SetScripted(true);
    MessageDialogs::Instance().TakeShown();
}

void tst_AccountSecurity::modeMovesTheUsualPort_data()
{
    QTest::addColumn<Mode>("from");
    QTest::addColumn<quint16>("port");
    QTest::addColumn<Mode>("to");
    QTest::addColumn<QString>("shown");
    // 995 is the usual port of SSL/TLS, and 110 that of both other modes. The port therefore moves
    // only when the change enters or leaves SSL/TLS.
    QTest::newRow("SSL/TLS to STARTTLS") << Mode::SslTls << quint16(995) << Mode::StartTls << "110";
    QTest::newRow("SSL/TLS to none") << Mode::SslTls << quint16(995) << Mode::None << "110";
    QTest::newRow("STARTTLS to SSL/TLS") << Mode::StartTls << quint16(110) << Mode::SslTls << "995";
    QTest::newRow("none to SSL/TLS") << Mode::None << quint16(110) << Mode::SslTls << "995";
    // Both use 110: nothing to move.
    QTest::newRow("STARTTLS to none") << Mode::StartTls << quint16(110) << Mode::None << "110";
    // A port of the user's own stays whatever the mode.
    QTest::newRow("own port stays") << Mode::SslTls << quint16(1995) << Mode::StartTls << "1995";
    // 110 is not the usual port of SSL/TLS, so it counts as the user's own, although it happens to
    // be usual for the mode chosen next.
    QTest::newRow("110 under SSL/TLS stays")
        << Mode::SslTls << quint16(110) << Mode::StartTls << "110";
}

void tst_AccountSecurity::modeMovesTheUsualPort()
{
    QFETCH(Mode, from);
    QFETCH(quint16, port);
    QFETCH(Mode, to);
    QFETCH(QString, shown);
    frmServer dialog;
    QString opened, moved;
    QVERIFY(Run(*Filled(dialog, from, port), [&](frmServer* d) {
        opened = d->txtPort->text();
        // Each key press below moves by one entry. From SSL/TLS at 0 to none at 2 the box passes
        // STARTTLS at 1, where 995 has already become 110, and the last step leaves it there.
        d->cboSecurity->setFocus();
        // Chosen as the user does, from the keyboard.
        while (d->cboSecurity->currentIndex() != IndexOf(to))
            QTest::keyClick(d->cboSecurity, d->cboSecurity->currentIndex() < IndexOf(to)
                                                ? Qt::Key_Down
                                                : Qt::Key_Up);
        moved = d->txtPort->text();
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    }));
    QCOMPARE(opened, QString::number(port)); // opening moves nothing
    QCOMPARE(moved, shown);
    QCOMPARE(dialog.Security(), qint16(to));
    QCOMPARE(QString::number(dialog.Port()), shown);
}

void tst_AccountSecurity::plainModeWarns_data()
{
    QTest::addColumn<Mode>("mode");
    QTest::newRow("SSL/TLS") << Mode::SslTls;
    QTest::newRow("STARTTLS") << Mode::StartTls;
    QTest::newRow("none") << Mode::None;
}

void tst_AccountSecurity::plainModeWarns()
{
    QFETCH(Mode, mode);
    frmServer dialog;
    bool warned = true, canCheck = false;
    QString warning;
    QVERIFY(Run(*Filled(dialog, Mode::StartTls, 110), [&](frmServer* d) {
        // The dialog was opened with STARTTLS, so that row changes nothing here and checks the
        // state after opening, while the other two check the reaction to a change.
        d->cboSecurity->setCurrentIndex(IndexOf(mode));
        warned = d->lblPlainWarning->isVisible();
        warning = d->lblPlainWarning->text();
        canCheck = d->cmdCertificate->isVisible();
    }));
    // The warning and the certificate button exclude each other: without encryption there is a
    // warning and no certificate to check, and in both encrypted modes it is the other way round.
    QCOMPARE(warned, mode == Mode::None);
    QCOMPARE(canCheck, mode != Mode::None);
    // Compared in each row, so the label holds its text even while it is hidden.
    QCOMPARE(warning, QStringLiteral("パスワードが暗号化されずにネットワークを流れます"));
}

// A hand-edited Security<i> of 7 opens as SSL/TLS and comes back as its stored 1, never in the
// clear.
void tst_AccountSecurity::aStoredValueThatNamesNoModeOpensAsSslTls()
{
    frmServer dialog;
    Filled(dialog, Mode::None, 995);
    // Replaces the None set by Filled(). If the dialog fell back to the earlier value, the box
    // would show entry 2 and not 0.
    dialog.SetSecurity(7);
    int shown = -1;
    QVERIFY(Run(dialog, [&](frmServer* d) {
        shown = d->cboSecurity->currentIndex();
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    }));
    QCOMPARE(shown, IndexOf(Mode::SslTls));
    QCOMPARE(dialog.Security(), qint16(Mode::SslTls));
}

void tst_AccountSecurity::certificateCheckPinsTheServersCertificate()
{
    const TestCertificates::Identity& own = m_certificates.Get(TestCertificates::SelfSigned);
    const QString fingerprint =
        ConnectionSecurity::ShownFingerprint(ConnectionSecurity::Fingerprint(own.certificate));
    // Over STARTTLS: the check reads the greeting, asks for TLS and stops at the certificate.
    ScriptedPop3Server server;
    server.Script()
        .Send("+OK hello\r\n")
        .Expect("STLS\r\n")
        .Send("+OK begin\r\n")
        .StartTls(own.certificate, own.key);

    frmServer dialog;
    QStringList seen;
    QString pinShown;
    QVERIFY(Run(*Filled(dialog, Mode::StartTls, server.Port()), [&](frmServer* d) {
        WhenModal<frmCertificate> view([&](frmCertificate* c) {
            // Copied while the certificate dialog is open, because the checks run after it has
            // closed. The order gives the indices used below: 0 subject, 1 issuer, 2 validity, 3
            // fingerprint, 4 verification, 5 pin state.
            seen = {c->lblSubject->text(),     c->lblIssuer->text(),       c->lblValidity->text(),
                    c->lblFingerprint->text(), c->lblVerification->text(), c->lblPinned->text()};
            QTest::mouseClick(c->cmdPin, Qt::LeftButton);
        });
        QTest::mouseClick(d->cmdCertificate, Qt::LeftButton);
        QVERIFY(view.Ran());
        // Read after the certificate dialog has closed and before OK, so it shows that the account
        // dialog displays the new pin at once.
        pinShown = d->lblPin->text() + u'|' + d->lblPin->toolTip();
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    }));
    QVERIFY2(server.Failures().isEmpty(), qPrintable(server.Failures().join(u'\n')));
    // Nothing but STLS was sent: no login.
    QCOMPARE(server.Received(1), QByteArray("STLS\r\n"));
    QCOMPARE(seen.size(), 6);
    QVERIFY2(seen[0].contains(QStringLiteral("O=Own server")), qPrintable(seen[0]));
    QVERIFY2(seen[1].contains(QStringLiteral("CN=127.0.0.1")), qPrintable(seen[1]));
    QVERIFY2(seen[2].contains(QStringLiteral(" から ")), qPrintable(seen[2]));
    QCOMPARE(seen[3].replace(u'\n', u':'), fingerprint); // two lines of sixteen pairs
    QCOMPARE(seen[4], QStringLiteral("検証に失敗しました: 証明書は自己署名です"));
    QCOMPARE(seen[5], QStringLiteral("固定していません"));
    // Eleven characters are four pairs of digits and the three colons between them, 4 * 2 + 3. The
    // label shows just this start, and the tool tip has the whole fingerprint.
    QCOMPARE(pinShown, QStringLiteral("固定: ") + fingerprint.left(11) + QStringLiteral("…|") +
                           PlainToolTip(QStringLiteral("SHA-256 ") + fingerprint));
    QCOMPARE(dialog.CertPin(),
             ConnectionSecurity::PinText(ConnectionSecurity::Fingerprint(own.certificate)));
    // A SHA-256 value has 32 bytes, and two hexadecimal digits for each make 64 characters, so the
    // stored form has no colons.
    QCOMPARE(dialog.CertPin().size(), 64);
}

void tst_AccountSecurity::certificateCheckShowsAPinThatDiffers()
{
    const TestCertificates::Identity& good = m_certificates.Get(TestCertificates::Good);
    const TestCertificates::Identity& other = m_certificates.Get(TestCertificates::OtherGood);
    ScriptedPop3Server server;
    // With SSL/TLS the handshake opens the connection, so unlike the STARTTLS script this one has
    // no greeting or command before it.
    server.Script().StartTls(good.certificate, good.key);
    // The pin belongs to one certificate and the server presents another, which is the case the
    // dialog has to point out.
    const QString oldPin =
        ConnectionSecurity::PinText(ConnectionSecurity::Fingerprint(other.certificate));

    frmServer dialog;
    QString pinned;
    bool canUnpin = false;
    QVERIFY(Run(*Filled(dialog, Mode::SslTls, server.Port(), oldPin), [&](frmServer* d) {
        WhenModal<frmCertificate> view([&](frmCertificate* c) {
            pinned = c->lblPinned->text();
            canUnpin = c->cmdUnpin->isEnabled();
            QTest::mouseClick(c->cmdClose, Qt::LeftButton);
        });
        QTest::mouseClick(d->cmdCertificate, Qt::LeftButton);
        QVERIFY(view.Ran());
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    }));
    QCOMPARE(pinned, QStringLiteral("別の証明書を固定しています。この証明書は受け入れられません"));
    // The old pin can be removed even though it does not match the certificate on view.
    QVERIFY(canUnpin);
    QCOMPARE(dialog.CertPin(), oldPin); // closing changes nothing
}

// Names that look like markup would draw fake rows in the dialog where the user decides to pin.
void tst_AccountSecurity::certificateNamesAreText()
{
    QTemporaryDir dir;
    const QString fake = QStringLiteral("<b>発行者: 信頼された認証局</b>");
    QProcess openssl;
    openssl.setWorkingDirectory(dir.path());
    // The slash separates the fields of -subj, so the one in "</b>" needs a backslash or it would
    // end the O field early. -utf8 makes openssl read the Japanese text as UTF-8.
    openssl.start(TestCertificates::OpensslBinary(),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-utf8"),
                   QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                   QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                   QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                   QStringLiteral("/O=") + QString(fake).replace(u'/', QStringLiteral("\\/")) +
                       QStringLiteral("/CN=127.0.0.1"),
                   QStringLiteral("-keyout"), QStringLiteral("key.pem"), QStringLiteral("-out"),
                   QStringLiteral("cert.pem")});
    // Also false when the program could not be started, so the exit code below is read only after
    // a real run.
    QVERIFY(openssl.waitForFinished(20000));
    QCOMPARE(openssl.exitCode(), 0);
    const QList<QSslCertificate> made =
        QSslCertificate::fromPath(dir.filePath(QStringLiteral("cert.pem")));
    QCOMPARE(made.size(), 1);

    // Built straight from a report, so no server or handshake is needed. The certificate is
    // self-signed, which makes its issuer equal to its subject, and both labels have to show the
    // name.
    const frmCertificate view(CertificateReport{made, {}, {}}, {});
    for (const QLabel* label : {view.lblSubject, view.lblIssuer}) {
        QVERIFY2(label->text().contains(fake), qPrintable(label->text()));
        // text() returns the string as it was set, tags included, whether or not the label would
        // interpret them. Only the format shows that the tags are drawn as characters.
        QCOMPARE(label->textFormat(), Qt::PlainText);
    }
}

void tst_AccountSecurity::pinIsStoredAndShownAgain()
{
    // A new account, its server's certificate pinned from the account dialog, saved; the next
    // run shows the pin again.
    const TestCertificates::Identity& own = m_certificates.Get(TestCertificates::SelfSigned);
    const QString pin =
        ConnectionSecurity::PinText(ConnectionSecurity::Fingerprint(own.certificate));
    ScriptedPop3Server server;
    server.Script().StartTls(own.certificate, own.key);
    {
        // The scope stands for the first run. Model and dialog are gone at its end, so the second
        // part can only get the pin from what was stored.
        SettingsModel model;
        frmSetting settings(model);
        settings.show();
        QVERIFY(QTest::qWaitForWindowActive(&settings));
        QString openedAs;
        WhenModal<frmServer> add([&](frmServer* d) {
            // Read before anything is typed, to catch the mode and port a new account starts with.
            openedAs = d->cboSecurity->currentText() + u' ' + d->txtPort->text();
            QTest::keyClicks(d->txtUser, QStringLiteral("taro"));
            QTest::keyClicks(d->txtServer, QStringLiteral("127.0.0.1"));
            QTest::keyClicks(d->txtPassword, QStringLiteral("pw"));
            // The scripted server has a port of its own, so the usual 995 is replaced before the
            // check connects.
            d->txtPort->setText(QString::number(server.Port()));
            // Whether this driver ran is not asked here. If it had not, no pin would have been
            // taken and the CertPin(1) check below would fail.
            WhenModal<frmCertificate> view(
                [](frmCertificate* c) { QTest::mouseClick(c->cmdPin, Qt::LeftButton); });
            QTest::mouseClick(d->cmdCertificate, Qt::LeftButton);
            QTest::mouseClick(d->cmdOK, Qt::LeftButton);
        });
        QTest::mouseClick(settings.cmdAdd, Qt::LeftButton);
        QVERIFY(add.Ran());
        QCOMPARE(openedAs, QStringLiteral("SSL/TLS 995")); // a new account starts encrypted
        // At this point the new account lives only in the settings dialog's rows. The model still
        // counts 0 accounts, and OK is what carries the account and its pin over.
        QCOMPARE(EditedSettings(settings).CertPin(1), pin);
        QCOMPARE(model.ServerCount(), qint16(0)); // until OK
        QTest::mouseClick(settings.cmdOK, Qt::LeftButton);
        QCOMPARE(model.CertPin(1), pin);
    }

    SettingsModel nextModel;
    frmSetting next(nextModel); // the next run
    QCOMPARE(nextModel.Security(1), qint16(Mode::SslTls));
    QCOMPARE(nextModel.CertPin(1), pin);
    next.show();
    QVERIFY(QTest::qWaitForWindowActive(&next));
    next.lsvServer->setCurrentItem(next.lsvServer->topLevelItem(0));
    QString shown;
    WhenModal<frmServer> edit([&](frmServer* d) { shown = d->lblPin->toolTip(); });
    QTest::mouseClick(next.cmdEdit, Qt::LeftButton);
    QVERIFY(edit.Ran());
    // The tool tip carries the whole fingerprint, so this compares all of it, and the expected
    // value comes from the certificate and not from the stored pin.
    QCOMPARE(shown, PlainToolTip(QStringLiteral("SHA-256 ") +
                                 ConnectionSecurity::ShownFingerprint(
                                     ConnectionSecurity::Fingerprint(own.certificate))));
}

QTEST_MAIN(tst_AccountSecurity)
#include "tst_accountsecurity.moc"
