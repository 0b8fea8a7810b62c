#pragma once

#include "mail/OAuthProviders.h"
#include "mail/OAuthTokenRequest.h"
#include "settings/SettingsValues.h"

#include <QObject>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

class OAuthRedirect;
class QNetworkAccessManager;

// Signs an account in with OAuth 2.0: the authorization code flow for programs on the user's
// machine (RFC 6749 section 4.1, RFC 8252), with PKCE (RFC 7636, S256) and the state checked.
// The provider's page opens in the user's browser, which comes back to a listener on 127.0.0.1;
// the code it brings is exchanged for the tokens. It all ends with Finished, once, within the
// time limit.
//
// A flow of our own on QNetworkAccessManager rather than Qt Network Authorization: its 6.4
// release has no PKCE, reads token answers without a size limit and listens on every address
// unless told otherwise, and what is left once those are mended is this much code.
class OAuthSignIn : public QObject
{
    Q_OBJECT

public:
    static constexpr int DefaultTimeLimitMs = 5 * 60 * 1000;

    struct Result
    {
        OAuthTokenRequest::Result tokens; // tokens.error says why when it failed
        bool Ok() const { return tokens.Ok() && !tokens.refreshToken.isEmpty(); }
    };
    using Opener = std::function<bool(const QUrl&)>;

    OAuthSignIn(SettingsValues::Account account, QNetworkAccessManager* network,
                QObject* parent = nullptr);
    ~OAuthSignIn() override;

    // Seams for tests; the product waits five minutes and opens the user's browser.
    void SetTimeLimit(int ms) { m_limit.setInterval(ms); }
    void SetOpener(Opener opener) { m_opener = std::move(opener); }
    void SetTokenTimeout(int ms) { m_tokenTimeoutMs = ms; }

    // Emits AddressReady with the page to open, then opens it; Finished follows.
    void Start();
    // Ends the flow as failed, without a word to the browser.
    void Cancel();

    // The PKCE pair: a verifier of 43 characters or more, and its S256 challenge.
    static QString NewVerifier();
    static QString Challenge(const QString& verifier);

Q_SIGNALS:
    void AddressReady(const QUrl& url);
    void Finished(const OAuthSignIn::Result& result);

private:
    QString Redirected(const QUrlQuery& query);
    void Fail(const QString& error);
    void Finish(const Result& result);

    SettingsValues::Account m_account;
    QNetworkAccessManager* m_network;
    std::unique_ptr<OAuthRedirect> m_redirect;
    OAuthProviders::Endpoints m_endpoints;
    QString m_state;
    QString m_verifier;
    QTimer m_limit;
    Opener m_opener;
    int m_tokenTimeoutMs = OAuthTokenRequest::DefaultTimeoutMs;
    bool m_finished = false;
};
