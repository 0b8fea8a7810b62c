#pragma once

#include "settings/SettingsValues.h"

#include <QString>
#include <QUrl>

#include <optional>

// Where an account that signs in with OAuth 2.0 goes to do so: the provider's endpoints, the
// scope asked for and the client id the program is registered under.
namespace OAuthProviders {

inline const QString Microsoft = QStringLiteral("microsoft");
inline const QString Google = QStringLiteral("google");
inline const QString Custom = QStringLiteral("custom");

struct Endpoints
{
    QUrl authorize;
    QUrl token;
    QString scope;
    QString clientId;
    // Sent with the token requests where the build has one: some providers hand out a "secret"
    // even to programs on the user's machine, where it protects nothing.
    QString clientSecret;
    // Extra parameters of the authorization request that make the provider hand out a refresh
    // token and ask the user the first time.
    QList<std::pair<QString, QString>> extra;
};

// The endpoints of the account's sign-in, or nothing with the reason (in Japanese) in error.
std::optional<Endpoints> For(const SettingsValues::Account& account, QString* error);

// The client id the build was given for a provider; empty unless a packager set one.
QString DefaultClientId(const QString& provider);

// An endpoint the program talks to: https, or plain http only to this machine (a local set-up,
// a test), so that no code or token crosses a network in the clear.
bool Acceptable(const QUrl& endpoint);

} // namespace OAuthProviders
