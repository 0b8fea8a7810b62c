/*
 * Base behaviour for a settings source that keeps no login charset, protocol or folder and has its
 * passwords at hand. AccountAt collects one account through the virtual accessors, so a derived
 * class's overrides show up in the copy.
 */
#include "settings/SettingsAccess.h"

SettingsValues::Account SettingsAccess::AccountAt(int i) const
{
    SettingsValues::Account account;
    account.Server = Server(i);
    account.User = User(i);
    account.Password = Password(i);
    account.Checked = Checked(i);
    account.Port = Port(i);
    account.Security = Security(i);
    account.CertPin = CertPin(i);
    account.LoginCharset = LoginCharset(i);
    account.Protocol = Protocol(i);
    account.Folder = Folder(i);
    return account;
}

SettingsValues::Charset SettingsAccess::LoginCharset(int i) const
{
    Q_UNUSED(i);
    return SettingsValues::Charset::Utf8;
}

qint16 SettingsAccess::Protocol(int i) const
{
    Q_UNUSED(i);
    return SettingsValues::Pop3;
}

QString SettingsAccess::Folder(int i) const
{
    Q_UNUSED(i);
    return SettingsValues::DefaultFolder;
}

void SettingsAccess::FetchPassword(const SettingsValues::Account& account, QObject* context,
                                   PasswordReady ready) const
{
    Q_UNUSED(context);
    // Runs before the call returns, so context cannot vanish in between and needs no check.
    ready(account.Password, QString());
}
