#include "settings/SettingsValues.h"

#include "platform/ConnectionSecurity.h"
#include "settings/PasswordScrambler.h"
#include "settings/SettingsFile.h"
#include "settings/SettingsKeys.h"

#include <QHash>

#include <algorithm>
#include <utility>

namespace {

namespace Key = SettingsKeys;
using SettingsKeys::Numbered;

// A stored count is a 16-bit number; a hand-edited one may be anything.
qint16 ToCount(qint32 stored) { return qint16(std::clamp<qint32>(stored, 0, 32767)); }

} // namespace

QString SettingsValues::Section() { return Key::SettingSection; }

QString SettingsValues::Account::Address() const
{
    if (Port == DefaultPort)
        return Server;
    const QString host = Server.contains(u':') ? u'[' + Server + u']' : Server;
    return host + u':' + QString::number(Port);
}

bool SettingsValues::Account::SameMailbox(const Account& other) const
{
    return Server == other.Server && Port == other.Port && User == other.User;
}

quint16 ToPort(qint32 stored)
{
    return stored >= 1 && stored <= 65535 ? quint16(stored) : SettingsValues::DefaultPort;
}

qint16 ToSecurity(const QString& stored)
{
    if (stored.trimmed().isEmpty())
        return qint16(ConnectionSecurity::Mode::None);
    bool number = false;
    const int value = stored.trimmed().toInt(&number);
    // Anything but a known number (a hand-edited file) reads as SSL/TLS, never as plain text.
    return qint16(number ? ConnectionSecurity::FromStored(value)
                         : ConnectionSecurity::Mode::SslTls);
}

SettingsValues::Charset ToLoginCharset(const QString& stored)
{
    return stored.trimmed().compare(Key::LoginCharsetCp932, Qt::CaseInsensitive) == 0
               ? SettingsValues::Charset::Cp932
               : SettingsValues::Charset::Utf8;
}

void WriteLoginCharset(SettingsFile& store, int i, SettingsValues::Charset charset)
{
    if (charset == SettingsValues::Charset::Cp932)
        store.SetValue(Numbered(Key::LoginCharset, i), QString(Key::LoginCharsetCp932));
    else
        store.DeleteValue(Numbered(Key::LoginCharset, i));
}

qint16 ToProtocol(qint32 stored)
{
    return stored == SettingsValues::Imap ? SettingsValues::Imap : SettingsValues::Pop3;
}

SettingsValues::SignIn ToSignIn(qint32 stored)
{
    switch (stored) {
    case qint32(SettingsValues::SignIn::OAuth): return SettingsValues::SignIn::OAuth;
    case qint32(SettingsValues::SignIn::OnlineAccounts):
        return SettingsValues::SignIn::OnlineAccounts;
    default: return SettingsValues::SignIn::Password;
    }
}

QString ToFolder(const QString& stored)
{
    return stored.trimmed().isEmpty() ? SettingsValues::DefaultFolder : stored;
}

QString ToCertPin(const QString& stored)
{
    if (stored.trimmed().isEmpty())
        return {};
    // A pin that cannot be read is kept as it is: the socket then accepts no certificate at all,
    // rather than quietly trusting any that a CA vouches for.
    const std::optional<QByteArray> digest = ConnectionSecurity::ParsePin(stored);
    return digest ? ConnectionSecurity::PinText(*digest) : stored;
}

QString MailboxKey(const SettingsValues::Account& account)
{
    return account.User + u'@' + account.Server + u':' + QString::number(account.Port);
}

QString StoredMailbox(SettingsFile& store, int i)
{
    SettingsValues::Account account;
    account.Server = store.GetValue(Numbered(Key::Server, i), QString());
    account.User = store.GetValue(Numbered(Key::User, i), QString());
    account.Port =
        ToPort(store.GetValue(Numbered(Key::Port, i), qint32(SettingsValues::DefaultPort)));
    return MailboxKey(account);
}

SettingsValues ReadSettingsValues(SettingsFile& store)
{
    SettingsValues values;
    // Only a file that has never stored an interval gets the default: a stored 0, or a value
    // that cannot be read, keeps meaning no timed checks, as it always has.
    values.Interval = store.GetValue(Key::Interval, QString()).isNull()
                          ? SettingsValues::DefaultInterval
                          : store.GetValue(Key::Interval, qint32(0));
    const qint16 count = ToCount(store.GetValue(Key::ServerCount, qint32(0)));
    for (int i = 1; i <= count; ++i) {
        SettingsValues::Account account;
        account.Server = store.GetValue(Numbered(Key::Server, i), QString());
        // A count larger than the accounts in the file (a hand-edited one) names numbers with no
        // host: those are no accounts, and would only make failed checks and boxes. The accounts
        // after them move up; the next save numbers them from 1.
        if (account.Server.trimmed().isEmpty())
            continue;
        account.User = store.GetValue(Numbered(Key::User, i), QString());
        // "PasswordIn"i says when the password lives in the keyring; the file then holds none.
        account.PasswordInKeyring =
            store.GetValue(Numbered(Key::PasswordIn, i), QString()) == Key::PasswordInKeyring;
        account.PasswordUnread = account.PasswordInKeyring;
        if (!account.PasswordInKeyring)
            account.Password = PasswordScrambler::UnscramblePassword(
                store.GetValue(Numbered(Key::Password, i), QString()));
        account.Checked = store.GetValue(Numbered(Key::CheckUser, i), true);
        account.Port =
            ToPort(store.GetValue(Numbered(Key::Port, i), qint32(SettingsValues::DefaultPort)));
        account.Security = ToSecurity(store.GetValue(Numbered(Key::Security, i), QString()));
        account.CertPin = ToCertPin(store.GetValue(Numbered(Key::CertPin, i), QString()));
        account.LoginCharset =
            ToLoginCharset(store.GetValue(Numbered(Key::LoginCharset, i), QString()));
        account.Protocol =
            ToProtocol(store.GetValue(Numbered(Key::Protocol, i), qint32(SettingsValues::Pop3)));
        account.Folder = ToFolder(store.GetValue(Numbered(Key::Folder, i), QString()));
        account.Auth = ToSignIn(store.GetValue(Numbered(Key::Auth, i), qint32(0)));
        account.OAuthProvider = store.GetValue(Numbered(Key::OAuthProvider, i), QString());
        account.OAuthClientId = store.GetValue(Numbered(Key::OAuthClientId, i), QString());
        account.OAuthAuthorize = store.GetValue(Numbered(Key::OAuthAuthorize, i), QString());
        account.OAuthToken = store.GetValue(Numbered(Key::OAuthToken, i), QString());
        account.OAuthScope = store.GetValue(Numbered(Key::OAuthScope, i), QString());
        account.OpenCommand = store.GetValue(Numbered(Key::OpenCommand, i), QString());
        values.Accounts.append(account);
    }
    values.CheckPause = store.GetValue(Key::CheckPause, qint32(0));
    for (int i = 1; i <= 5; ++i)
        values.ItemVisible[i] = store.GetValue(Numbered(Key::ItemVisible, i), qint32(1));
    values.Action = store.GetValue(Key::Action, qint32(0));
    values.Beep = store.GetValue(Key::Beep, qint32(0));
    values.DesktopNotify = store.GetValue(Key::DesktopNotify, qint32(1));
    values.OpenCommand = store.GetValue(Key::OpenCommand, QString());
    return values;
}

void WriteSettingsValues(SettingsFile& store, const SettingsValues& values)
{
    const SettingsFile::Batch batch(store);
    const qint16 stored = ToCount(store.GetValue(Key::ServerCount, qint32(0)));
    // The refresh tokens kept in the file are no values of the dialog's: they are written when a
    // sign-in or a refresh gets them. Each follows its mailbox when the accounts are renumbered,
    // and goes with it, or when the account stops signing in with OAuth 2.0.
    QHash<QString, QString> refreshTokens;
    for (int i = 1; i <= stored; ++i) {
        const QString token = store.GetValue(Numbered(Key::OAuthRefresh, i), QString());
        if (!token.isEmpty())
            refreshTokens.insert(StoredMailbox(store, i), token);
        store.DeleteValue(Numbered(Key::OAuthRefresh, i));
    }
    for (int i = 1; i <= stored; ++i) {
        store.DeleteValue(Numbered(Key::Server, i));
        store.DeleteValue(Numbered(Key::User, i));
        store.DeleteValue(Numbered(Key::Password, i));
        store.DeleteValue(Numbered(Key::PasswordIn, i));
        store.DeleteValue(Numbered(Key::CheckUser, i));
        store.DeleteValue(Numbered(Key::Port, i));
        store.DeleteValue(Numbered(Key::Security, i));
        store.DeleteValue(Numbered(Key::CertPin, i));
        store.DeleteValue(Numbered(Key::LoginCharset, i));
        store.DeleteValue(Numbered(Key::Protocol, i));
        store.DeleteValue(Numbered(Key::Folder, i));
        store.DeleteValue(Numbered(Key::Auth, i));
        store.DeleteValue(Numbered(Key::OAuthProvider, i));
        store.DeleteValue(Numbered(Key::OAuthClientId, i));
        store.DeleteValue(Numbered(Key::OAuthAuthorize, i));
        store.DeleteValue(Numbered(Key::OAuthToken, i));
        store.DeleteValue(Numbered(Key::OAuthScope, i));
        store.DeleteValue(Numbered(Key::OpenCommand, i));
    }
    const qint16 count = ToCount(qint32(values.Accounts.size()));
    store.SetValue(Key::ServerCount, qint32(count));
    for (int i = 1; i <= count; ++i) {
        const SettingsValues::Account& account = values.Accounts[i - 1];
        store.SetValue(Numbered(Key::Server, i), account.Server);
        store.SetValue(Numbered(Key::User, i), account.User);
        if (account.PasswordInKeyring)
            store.SetValue(Numbered(Key::PasswordIn, i), QString(Key::PasswordInKeyring));
        else
            store.SetValue(Numbered(Key::Password, i),
                           PasswordScrambler::ScramblePassword(account.Password));
        store.SetValue(Numbered(Key::CheckUser, i), account.Checked);
        store.SetValue(Numbered(Key::Port, i), qint32(account.Port));
        store.SetValue(Numbered(Key::Security, i), qint32(account.Security));
        if (!account.CertPin.isEmpty())
            store.SetValue(Numbered(Key::CertPin, i), account.CertPin);
        if (account.LoginCharset != SettingsValues::Charset::Utf8)
            WriteLoginCharset(store, i, account.LoginCharset);
        // A POP3 account's file stays as it was before IMAP came.
        if (account.Protocol == SettingsValues::Imap) {
            store.SetValue(Numbered(Key::Protocol, i), qint32(account.Protocol));
            store.SetValue(Numbered(Key::Folder, i), account.Folder);
        }
        // An account that signs in with a password writes no key of the other ways.
        if (account.Auth != SettingsValues::SignIn::Password)
            store.SetValue(Numbered(Key::Auth, i), qint32(account.Auth));
        const std::pair<QLatin1String, const QString*> oauth[] = {
            {Key::OAuthProvider, &account.OAuthProvider},
            {Key::OAuthClientId, &account.OAuthClientId},
            {Key::OAuthAuthorize, &account.OAuthAuthorize},
            {Key::OAuthToken, &account.OAuthToken},
            {Key::OAuthScope, &account.OAuthScope},
        };
        for (const auto& [key, value] : oauth)
            if (!value->isEmpty())
                store.SetValue(Numbered(key, i), *value);
        if (const auto token = refreshTokens.constFind(MailboxKey(account));
            token != refreshTokens.cend() && account.Auth == SettingsValues::SignIn::OAuth)
            store.SetValue(Numbered(Key::OAuthRefresh, i), *token);
        // Numbered with its account, it follows the account when the list is renumbered.
        if (!account.OpenCommand.isEmpty())
            store.SetValue(Numbered(Key::OpenCommand, i), account.OpenCommand);
    }
    store.SetValue(Key::Interval, values.Interval);
    store.SetValue(Key::CheckPause, values.CheckPause);
    for (int i = 1; i <= 5; ++i)
        store.SetValue(Numbered(Key::ItemVisible, i), values.ItemVisible[i]);
    if (values.Action == 0 || values.Action == 1)
        store.SetValue(Key::Action, values.Action);
    store.SetValue(Key::Beep, values.Beep);
    store.SetValue(Key::DesktopNotify, values.DesktopNotify);
    if (!values.OpenCommand.isEmpty())
        store.SetValue(Key::OpenCommand, values.OpenCommand);
    else
        store.DeleteValue(Key::OpenCommand);
}
