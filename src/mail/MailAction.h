#pragma once

#include "mail/HeaderCache.h"
#include "mail/MailJob.h"
#include "mail/Pop3Session.h" // SessionOptions
#include "mail/SessionOutcome.h"
#include "settings/SettingsValues.h"

#include <QObject>
#include <QString>

class MailSession;
class SettingsAccess;

// One job on listed messages of one account (preview, delete, mark read), in a conversation of
// its own: it logs in as the account's pass does, with its security, pin and login, and does
// the job instead of the listing. It runs on the conversation's signals and tells its end with
// Finished(), queued; Job() holds what came of it, Outcome() how the conversation ended.
class MailAction : public QObject
{
    Q_OBJECT

public:
    MailAction(const SettingsValues::Account& account, const MailJob& job,
               const SettingsAccess& settings, const SessionOptions& options,
               QObject* parent = nullptr);
    ~MailAction() override;

    void Start();
    // Ends the conversation at once; an unfinished deletion leaves every message where it was.
    void Stop();
    bool IsFinished() const;
    bool IsConnected() const;

    const SettingsValues::Account& Account() const { return m_account; }
    const MailJob& Job() const;
    const SessionOutcome& Outcome() const;
    // The conversation's log, as a pass's log shows it.
    QString LogText() const;

Q_SIGNALS:
    void Finished();

private:
    SettingsValues::Account m_account;
    MailJob m_asked;
    MailboxHeaders m_scratch; // the conversation's own: a job keeps nothing in the header cache
    MailSession* m_session;
};
