/*
 * Signs one stored account in through the browser and reports the result as an exit code. Checks
 * that need no network come first, and each that fails prints its reason and returns 2. After them
 * the sign-in runs on the event loop: its signals print the address and deliver the result, and a
 * refresh token that arrives is handed to the store. The outcome travels in a local variable that
 * the callbacks set, not in the event loop's own return value.
 */
#include "app/SignInCommand.h"

#include "app/CommandLine.h"
#include "mail/OAuthProviders.h"
#include "mail/OAuthSignIn.h"
#include "platform/Keyring.h"
#include "platform/ProgramInfo.h"
#include "platform/WebBrowser.h"
#include "settings/AccountPasswords.h"
#include "settings/OAuthRefreshStore.h"
#include "settings/SettingsFile.h"
#include "settings/StoredSettings.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QTimer>

namespace SignInCommand {

int Run(const QString& configFile, int number)
{
    const QString program = ProgramInfo::ProgramName() + QStringLiteral(": ");
    QString error;
    const std::optional<StoredSettings> settings = StoredSettings::Read(configFile, &error);
    if (!settings) {
        CommandLine::PrintError(program + error + u'\n');
        return 2;
    }
    // Accounts count from 1: with two stored, 2 passes and 3 ends here.
    if (number > settings->ServerCount()) {
        CommandLine::PrintError(program +
                                QStringLiteral("アカウント %1 はありません\n").arg(number));
        return 2;
    }
    const SettingsValues::Account account = settings->AccountAt(number);
    if (account.Auth != SettingsValues::SignIn::OAuth) {
        CommandLine::PrintError(
            program +
            QStringLiteral("アカウント %1 は OAuth 2.0 でサインインする設定ではありません\n")
                .arg(number));
        return 2;
    }
    if (!OAuthProviders::For(account, &error)) {
        CommandLine::PrintError(program + error + u'\n');
        return 2;
    }

    // Only the refresh token is written, and only the account's own key of it.
    const std::unique_ptr<SettingsFile> file = StoredSettings::TokenStore(configFile);
    Keyring keyring;
    OAuthRefreshStore store(*file, keyring, AccountPasswords::KeyringWanted(*file));
    // Declared before the flow that holds its address, so that it is destroyed after it.
    QNetworkAccessManager network;
    OAuthSignIn flow(account, &network);
    // Without a browser to start (a machine reached over ssh), the address is there to open.
    flow.SetOpener([program](const QUrl& url) {
        if (!WebBrowser::Open(url))
            CommandLine::PrintError(program + QStringLiteral("ブラウザを起動できませんでした\n"));
        // True even when no browser started: the user can still open the printed address by hand.
        return true;
    });
    QObject::connect(&flow, &OAuthSignIn::AddressReady, &flow, [](const QUrl& url) {
        CommandLine::Print(QStringLiteral("ブラウザでサインインしてください。"
                                          "開かない時は次のアドレスを開いてください:\n") +
                           url.toString(QUrl::FullyEncoded) + u'\n');
    });
    // Failure until proven otherwise: only a stored token sets 0. The callbacks hold this by
    // reference, which is sound because exec() below keeps this function's locals alive while they
    // run.
    int code = 1;
    const QString name = account.User + u'@' + account.Address();
    QObject::connect(&flow, &OAuthSignIn::Finished, &flow, [&](const OAuthSignIn::Result& result) {
        if (!result.Ok()) {
            CommandLine::PrintError(program + name + QStringLiteral(": ") + result.tokens.error +
                                    u'\n');
            // Ends the loop only; the 0 is discarded and Run still returns 1.
            QCoreApplication::exit(0);
            return;
        }
        // Success is announced from the callback, once the token is stored. If storing fails, the
        // sign-in counts as failed too, since the token would be lost with this process.
        store.Write(account, result.tokens.refreshToken, &flow, [&](const QString& why) {
            if (why.isEmpty()) {
                CommandLine::Print(QStringLiteral("サインインしました: ") + name + u'\n');
                code = 0;
            } else {
                CommandLine::PrintError(program + why + u'\n');
            }
            QCoreApplication::exit(0);
        });
    });
    // Queued rather than called: an exit() made before exec() runs has no effect, and the loop
    // would then wait on.
    QTimer::singleShot(0, &flow, &OAuthSignIn::Start);
    QCoreApplication::exec();
    return code;
}

} // namespace SignInCommand
