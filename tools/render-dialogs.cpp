// Draws the settings dialog and the account dialog, with a few sample accounts, into PNG files in
// the folder named on the command line:
//
//     render-dialogs <folder>
//
// It runs on the offscreen platform unless QT_QPA_PLATFORM names another, and on a temporary
// configuration, so the user's settings are neither read nor changed.
#include "platform/MessageDialogs.h"
#include "platform/SettingsStore.h"
#include "settings/SettingsModel.h"
#include "settings/frmServer.h"
#include "settings/frmSetting.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <iterator>

namespace {

struct Sample
{
    const char* server;
    const char* user;
    const char* password;
    bool checked;
    int port;
};

constexpr Sample Samples[] = {
    {"pop.example.jp", "taro", "secret", true, 110},
    {"mail.example.com", "yamada.hanako", "pass word", false, 995},
    {"pop3.very-long-host-name.example.net", "jiro", "x", true, 110},
};

void StoreSamples()
{
    QSettings ini(SettingsStore().FilePath(), QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("frmSetting"));
    ini.setValue(QStringLiteral("ServerCount"), QString::number(std::size(Samples)));
    int i = 0;
    for (const Sample& sample : Samples) {
        ++i;
        ini.setValue(QStringLiteral("Server%1").arg(i), QString::fromUtf8(sample.server));
        ini.setValue(QStringLiteral("User%1").arg(i), QString::fromUtf8(sample.user));
        ini.setValue(QStringLiteral("Password%1").arg(i),
                     frmSetting::ScramblePassword(QString::fromUtf8(sample.password)));
        ini.setValue(QStringLiteral("CheckUser%1").arg(i),
                     QString::number(sample.checked ? -1 : 0));
        ini.setValue(QStringLiteral("Port%1").arg(i), QString::number(sample.port));
    }
    ini.setValue(QStringLiteral("Interval"), QStringLiteral("45"));
    ini.setValue(QStringLiteral("ItemVisible2"), QStringLiteral("0"));
    ini.setValue(QStringLiteral("Action"), QStringLiteral("1"));
    ini.setValue(QStringLiteral("Beep"), QStringLiteral("1"));
}

bool Save(QWidget* widget, const QDir& folder, const QString& name)
{
    const QString path = folder.filePath(name);
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "render-dialogs: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir config;
    QDir(config.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(config.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(config.filePath(QStringLiteral("runtime"))));

    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: render-dialogs <folder>\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "render-dialogs: cannot create %s\n", argv[1]);
        return 1;
    }
    MessageDialogs::Instance().SetScripted(true); // no box may wait for a person

    StoreSamples();
    SettingsModel model;
    frmSetting settings(model);
    settings.show();
    settings.lsvServer->setCurrentItem(settings.lsvServer->topLevelItem(0));
    // The line that says where passwords are kept is filled in once the keyring has answered.
    QElapsedTimer waited;
    waited.start();
    while (settings.lblPasswordPlace->text().endsWith(QStringLiteral("確認中…")) &&
           !waited.hasExpired(5000))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    bool saved = Save(&settings, folder, QStringLiteral("frmSetting.png"));

    // The account dialog as Edit opens it for the second account, which has a port of its own,
    // drawn from inside its exec(): once over SSL/TLS with a pinned certificate, once without
    // encryption, where it warns, and once signing in with OAuth 2.0 at Microsoft with no client
    // id yet, where it says what to register.
    const Sample& edited = Samples[1];
    const auto renderAccount = [&](const QString& name, qint16 security, quint16 port,
                                   const QString& pin, const SettingsValues::Account& signIn) {
        frmServer account(&settings);
        account.SetServer(QString::fromUtf8(edited.server));
        account.SetUser(QString::fromUtf8(edited.user));
        account.SetPassword(QString::fromUtf8(edited.password));
        account.SetPort(port);
        account.SetSecurity(security);
        account.SetCertPin(pin);
        account.SetSignIn(signIn);
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (QApplication::activeModalWidget() != &account || !account.isActiveWindow())
                return;
            poll.stop();
            saved = Save(&account, folder, name) && saved;
            account.cmdCancel->click();
        });
        poll.start(10);
        account.ShowEx(&settings);
    };
    const SettingsValues::Account password;
    renderAccount(QStringLiteral("frmServer.png"), 1, quint16(edited.port),
                  QStringLiteral("3F9A0C41D27B885E").repeated(4), password);
    renderAccount(QStringLiteral("frmServer-plain.png"), 0, 110, QString(), password);
    SettingsValues::Account oauth;
    oauth.Auth = SettingsValues::SignIn::OAuth;
    oauth.OAuthProvider = QStringLiteral("microsoft");
    renderAccount(QStringLiteral("frmServer-oauth.png"), 1, quint16(edited.port), QString(), oauth);

    // A new account filled in from a docomo address by 自動設定, from the program's own table.
    {
        frmServer account(&settings);
        account.SetSecurity(1);
        account.SetPort(995);
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (QApplication::activeModalWidget() != &account || !account.isActiveWindow())
                return;
            if (account.txtAddress->text().isEmpty()) {
                account.txtAddress->setText(QStringLiteral("hanako@docomo.ne.jp"));
                account.cmdAutoconfig->click();
                return;
            }
            if (account.txtServer->text().isEmpty())
                return; // still looking
            poll.stop();
            saved = Save(&account, folder, QStringLiteral("frmServer-autoconfig.png")) && saved;
            account.cmdCancel->click();
        });
        poll.start(10);
        account.ShowEx(&settings);
    }
    return saved ? 0 : 1;
}
