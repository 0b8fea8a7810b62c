#pragma once

#include "settings/frmServer.h"
#include "support/OAuthServer.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

// Fills the account dialog with a new account of the authorization server's user on 127.0.0.1,
// signing in with OAuth 2.0 at that server as the "その他" provider, and presses "サインイン"
// for the browser stand-in in $BROWSER to follow. Returns what the status line says once the
// sign-in has ended, or a null text when it did not end in time.
inline QString SignInNewAccount(frmServer* account, const OAuthServer& server)
{
    account->txtServer->setText(QStringLiteral("127.0.0.1"));
    account->txtUser->setText(server.User);
    account->cboSignIn->setCurrentIndex(1);
    account->cboProvider->setCurrentIndex(2);
    account->txtClientId->setText(server.ClientId);
    account->txtAuthorize->setText(server.AuthorizeUrl().toString());
    account->txtTokenUrl->setText(server.TokenUrl().toString());
    QTest::mouseClick(account->cmdSignIn, Qt::LeftButton);
    if (!QTest::qWaitFor([account] { return account->cmdSignIn->isEnabled(); }, 20000))
        return {};
    return account->lblSignedIn->text();
}
