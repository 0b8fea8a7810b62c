/*
 * Checks how the numbered account keys of the settings file become sign-in data and how a save
 * writes them back. The tests write raw keys through QSettings in an inner block, build a
 * SettingsModel over them, commit, and open the file again to see which keys are left. The raw
 * writer and the model meet only in that file, so the writer has to go out of scope, which flushes
 * it, before the model is built. Account numbers are the shared thread: a save may renumber
 * accounts, and the keys of an account have to move with it.
 */
#include "platform/ProgramInfo.h"
#include "platform/SettingsStore.h"
#include "settings/SettingsModel.h"
#include "support/TempConfig.h"

#include <QFile>
#include <QSettings>
#include <QtTest>

#include <memory>

namespace {

using SignIn = SettingsValues::SignIn;

} // namespace

// Lets a QVariant carry the enum, which addColumn and QFETCH need. The macro must stand at global
// scope, so it follows the unnamed namespace instead of sitting inside it.
Q_DECLARE_METATYPE(SignIn)

// How an account signs in, as the settings file keeps it.
class tst_AccountSignIn : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void storedSignInReads_data();
    void storedSignInReads();
    void oauthKeysFollowTheirAccount();
    void refreshTokensFollowTheirMailbox();

private:
    QString FilePath() const;
    std::unique_ptr<TempConfig> m_config;
};

void tst_AccountSignIn::initTestCase() { m_config = std::make_unique<TempConfig>(); }

// Runs before each test function and each data row, so an Auth1 written by one row cannot be read
// by the next. A file that is not there yet makes remove() return false, which is fine here.
void tst_AccountSignIn::init() { QFile::remove(FilePath()); }

// Asks a throwaway store for the path under the program's name. The tests rely on the model using
// that same file.
QString tst_AccountSignIn::FilePath() const
{
    SettingsStore probe;
    probe.SetAppName(ProgramInfo::ProgramName());
    return probe.FilePath();
}

// Only 1 and 2 choose something other than a password; a missing key, a number outside the range
// and plain text all fall back to it.
void tst_AccountSignIn::storedSignInReads_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<SignIn>("expected");
    QTest::newRow("missing") << QVariant() << SignIn::Password;
    QTest::newRow("0") << QVariant(0) << SignIn::Password;
    QTest::newRow("1") << QVariant(1) << SignIn::OAuth;
    QTest::newRow("2") << QVariant(2) << SignIn::OnlineAccounts;
    QTest::newRow("unknown") << QVariant(3) << SignIn::Password;
    QTest::newRow("negative") << QVariant(-1) << SignIn::Password;
    QTest::newRow("text") << QVariant(QStringLiteral("oauth")) << SignIn::Password;
}

void tst_AccountSignIn::storedSignInReads()
{
    QFETCH(QVariant, stored);
    QFETCH(SignIn, expected);
    {
        QSettings raw(FilePath(), QSettings::IniFormat);
        raw.beginGroup(QStringLiteral("frmSetting"));
        raw.setValue(QStringLiteral("ServerCount"), 1);
        raw.setValue(QStringLiteral("Server1"), QStringLiteral("a"));
        // An invalid QVariant stands for the missing row: the key is left out altogether, which is
        // a different case from a key with an empty value.
        if (stored.isValid())
            raw.setValue(QStringLiteral("Auth1"), stored);
    }
    SettingsModel model;
    QCOMPARE(model.AccountAt(1).Auth, expected);
    // Saved again, an account that signs in with a password writes no key of the other ways.
    QVERIFY(model.Commit(model.Values()));
    QSettings raw(FilePath(), QSettings::IniFormat);
    raw.beginGroup(QStringLiteral("frmSetting"));
    // Presence is what counts. Row "1" keeps Auth1, while in row "unknown" the stored 3 was read
    // as a password sign-in, so the save has to remove the key.
    QCOMPARE(raw.contains(QStringLiteral("Auth1")), expected != SignIn::Password);
}

void tst_AccountSignIn::oauthKeysFollowTheirAccount()
{
    {
        QSettings raw(FilePath(), QSettings::IniFormat);
        raw.beginGroup(QStringLiteral("frmSetting"));
        // The count covers the slot without a host, so three slots yield two accounts.
        raw.setValue(QStringLiteral("ServerCount"), 3);
        raw.setValue(QStringLiteral("Server1"), QStringLiteral("pop.example.jp"));
        // No host: not an account, so the next one moves up to 1.
        raw.setValue(QStringLiteral("Auth2"), 1);
        raw.setValue(QStringLiteral("Server3"), QStringLiteral("imap.example.com"));
        raw.setValue(QStringLiteral("Auth3"), 1);
        raw.setValue(QStringLiteral("OAuthProvider3"), QStringLiteral("custom"));
        raw.setValue(QStringLiteral("OAuthClientId3"), QStringLiteral("client-3"));
        raw.setValue(QStringLiteral("OAuthAuthorize3"), QStringLiteral("https://id.example.com/a"));
        raw.setValue(QStringLiteral("OAuthToken3"), QStringLiteral("https://id.example.com/t"));
        raw.setValue(QStringLiteral("OAuthScope3"), QStringLiteral("mail offline"));
    }
    SettingsModel model;
    QCOMPARE(model.AccountAt(1).Auth, SignIn::Password);
    QCOMPARE(model.AccountAt(2).Auth, SignIn::OAuth);
    QCOMPARE(model.AccountAt(2).OAuthScope, QStringLiteral("mail offline"));
    QVERIFY(model.Commit(model.Values()));

    QSettings raw(FilePath(), QSettings::IniFormat);
    raw.beginGroup(QStringLiteral("frmSetting"));
    // Committing the values unchanged closes the gap: the count drops from 3 to 2, and what stood
    // under suffix 3 is now under suffix 2.
    QCOMPARE(raw.value(QStringLiteral("ServerCount")).toInt(), 2);
    QCOMPARE(raw.value(QStringLiteral("Auth2")).toInt(), 1);
    QCOMPARE(raw.value(QStringLiteral("OAuthProvider2")).toString(), QStringLiteral("custom"));
    QCOMPARE(raw.value(QStringLiteral("OAuthClientId2")).toString(), QStringLiteral("client-3"));
    QCOMPARE(raw.value(QStringLiteral("OAuthAuthorize2")).toString(),
             QStringLiteral("https://id.example.com/a"));
    QCOMPARE(raw.value(QStringLiteral("OAuthToken2")).toString(),
             QStringLiteral("https://id.example.com/t"));
    // Suffix 1 belongs to a password account, and suffix 3 lies past the new count, so neither may
    // keep sign-in keys.
    for (const char* gone : {"Auth1", "OAuthProvider1", "Auth3", "OAuthProvider3", "OAuthScope3"})
        QVERIFY2(!raw.contains(QLatin1String(gone)), gone);
}

// The refresh tokens a sign-in left in the file are no values of the dialog's, yet a save keeps
// each with its mailbox: renumbered with it, and gone with it or once it stops using OAuth 2.0.
void tst_AccountSignIn::refreshTokensFollowTheirMailbox()
{
    {
        QSettings raw(FilePath(), QSettings::IniFormat);
        raw.beginGroup(QStringLiteral("frmSetting"));
        raw.setValue(QStringLiteral("ServerCount"), 3);
        // The three accounts differ in host and token, so a token found later tells which account
        // it came from.
        for (int i = 1; i <= 3; ++i) {
            raw.setValue(QStringLiteral("Server%1").arg(i), QStringLiteral("host%1").arg(i));
            raw.setValue(QStringLiteral("User%1").arg(i), QStringLiteral("user"));
            raw.setValue(QStringLiteral("Auth%1").arg(i), 1);
            raw.setValue(QStringLiteral("OAuthRefresh%1").arg(i),
                         QStringLiteral("scrambled%1").arg(i));
        }
    }
    SettingsModel model;
    SettingsValues values = model.Values();
    // The list goes from host1, host2, host3 to host2, host3, and after the prepend to host0,
    // host2, host3. Host2 and host3 thus end up under their old numbers, while number 1 is a
    // different mailbox.
    values.Accounts.removeFirst();               // host1 goes
    values.Accounts[1].Auth = SignIn::Password;  // host3 stops using OAuth
    values.Accounts.prepend(values.Accounts[0]); // a new account in front
    values.Accounts[0].Server = QStringLiteral("host0");
    QVERIFY(model.Commit(values));

    QSettings raw(FilePath(), QSettings::IniFormat);
    raw.beginGroup(QStringLiteral("frmSetting"));
    QCOMPARE(raw.value(QStringLiteral("ServerCount")).toInt(), 3);
    // Number 1 is now host0, which has no token yet; host1's must not pass to it merely because
    // the number is the same.
    QVERIFY(!raw.contains(QStringLiteral("OAuthRefresh1")));
    QCOMPARE(raw.value(QStringLiteral("OAuthRefresh2")).toString(), QStringLiteral("scrambled2"));
    // Host3 is still number 3, but it signs in with a password now.
    QVERIFY(!raw.contains(QStringLiteral("OAuthRefresh3")));
}

QTEST_MAIN(tst_AccountSignIn)
#include "tst_accountsignin.moc"
