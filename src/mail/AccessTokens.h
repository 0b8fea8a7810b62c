#pragma once

#include "settings/SettingsValues.h"

#include <QObject>
#include <QString>

#include <functional>
#include <utility>

// Where the access tokens of the accounts that sign in without a password come from: OAuth 2.0
// (Auth<i> 1) or the desktop's online accounts (2). A session asks for a token as it logs in; a
// token the server refused is told back, so that the next request gets a fresh one instead of
// the same again.
class AccessTokens
{
public:
    struct Answer
    {
        // Most answers are a token, or no token and the reason.
        Answer(QString token = {}, QString error = {}, bool signInAgain = false, QString note = {})
            : token(std::move(token)), error(std::move(error)), signInAgain(signInAgain),
              note(std::move(note))
        {}

        QString token; // empty when none could be had
        QString error; // why not, for the log: never a secret
        // The grant was refused or revoked: only signing in again helps, a later try will not.
        bool signInAgain;
        // A line for the account's log beside a token that works, such as a rotated refresh
        // token that could not be stored: never a secret.
        QString note;
    };
    using Done = std::function<void(const Answer&)>;

    virtual ~AccessTokens() = default;

    // Asks for a token for the account. done runs once, from the event loop and never inside
    // Request itself, and not at all once context is destroyed.
    virtual void Request(const SettingsValues::Account& account, QObject* context, Done done) = 0;
    // The server refused this token for the account.
    virtual void Refused(const SettingsValues::Account& account, const QString& token) = 0;
};
