#include "mail/MailSession.h"

#include "mail/HeaderCache.h"
#include "mail/ImapSession.h"
#include "mail/Pop3Session.h"

MailSession* MakeSession(const SettingsValues::Account& account, MailboxHeaders& known,
                         const SettingsAccess& settings, const SessionOptions& options,
                         QObject* parent)
{
    if (account.Protocol == SettingsValues::Imap)
        return new ImapSession(account, known, settings, options, parent);
    return new Pop3Session(account, known, settings, options, parent);
}

QString MailboxKey(const SettingsValues::Account& account, quint16 port)
{
    const QString key = HeaderCache::Key(account.Server, port, account.User);
    if (account.Protocol != SettingsValues::Imap)
        return key;
    return key + QStringLiteral("\nIMAP\n") + account.Folder;
}
