#pragma once

#include "settings/SettingsValues.h"

#include <QString>

#include <functional>

class QObject;

// The live settings as the rest of the program reads them. Each call reads the current state;
// accounts are numbered from 1 and columns from 1 to 5. A number outside the range reads as an
// empty, disabled account or a hidden column.
class SettingsAccess
{
public:
    virtual ~SettingsAccess() = default;

    virtual qint16 Interval() const = 0;
    virtual qint16 ServerCount() const = 0;
    virtual QString Server(int i) const = 0;
    virtual QString User(int i) const = 0;
    virtual QString Password(int i) const = 0;
    // The TCP port of the account's server; 110 for a number outside the range.
    virtual quint16 Port(int i) const = 0;
    virtual bool Checked(int i) const = 0;
    // How account i's connection is protected: the stored Security<i>, 0 none, 1 SSL/TLS,
    // 2 STARTTLS.
    virtual qint16 Security(int i) const = 0;
    // The SHA-256 fingerprint of the one certificate account i accepts; empty for none.
    virtual QString CertPin(int i) const = 0;
    // The form account i's server last accepted a login with characters past ASCII in; UTF-8
    // unless one is remembered.
    virtual SettingsValues::Charset LoginCharset(int i) const;
    // The stored Protocol<i> (0 POP3, 1 IMAP) and Folder<i>; an access that keeps no such
    // values has POP3 accounts only.
    virtual qint16 Protocol(int i) const;
    virtual QString Folder(int i) const;
    // Account i as a check pass takes it when the pass begins: the pass works on these values
    // to its end, whatever the settings become meanwhile. Built from the accessors above.
    virtual SettingsValues::Account AccountAt(int i) const;

    // Hands the password of an account (as AccountAt gave it) to `ready`, or why it cannot be
    // had, for the log. A password kept in the desktop keyring and not read yet is read first;
    // nothing waits for it: the answer comes from the event loop later, and never once `context`
    // has gone. A password at hand is handed over before the call returns.
    using PasswordReady = std::function<void(const QString& password, const QString& refusal)>;
    virtual void FetchPassword(const SettingsValues::Account& account, QObject* context,
                               PasswordReady ready) const;
    // A check pass begins: a keyring that failed during the last pass may be asked again.
    virtual void BeginCheckPass() const {}
    virtual bool ItemVisible(int i) const = 0;
    virtual bool CheckPause() const = 0;
    // Sets the pause flag and stores it at once.
    virtual void SetCheckPause(bool pause) = 0;
    virtual bool BeepNotify() const = 0;
    virtual qint16 Action() const = 0;
};
