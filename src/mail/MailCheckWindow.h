#pragma once

#include "mail/MailRow.h"
#include "mail/SessionOutcome.h"
#include "settings/SettingsValues.h"

#include <QString>

// What the mail check needs of the window that shows it: the mail list, the log pane and the
// caption. The log's text is kept exactly as written, CR LF included.
class MailCheckWindow
{
public:
    virtual ~MailCheckWindow() = default;

    virtual void ClearMailRows() = 0;
    virtual void AppendMailRow(const MailRow& row) = 0;
    // Rows one after another, as AppendMailRow would add them.
    virtual void AppendMailRows(const QList<MailRow>& rows)
    {
        for (const MailRow& row : rows)
            AppendMailRow(row);
    }
    virtual int MailRowCount() const = 0;

    virtual QString LogText() const = 0;
    virtual void SetLogText(const QString& text) = 0;
    virtual void AppendLog(const QString& text) = 0;

    virtual void SetCaption(const QString& caption) = 0;

    // One account's output begins, and it has ended with the outcome; accounts come in account
    // order, each whole.
    virtual void BeginAccount(const SettingsValues::Account& account) { Q_UNUSED(account); }
    virtual void EndAccount(const SettingsValues::Account& account, const SessionOutcome& outcome)
    {
        Q_UNUSED(account);
        Q_UNUSED(outcome);
    }

    // A failure of an account worth telling the user about: the window decides whether it
    // deserves a box (the start-up check's failures do) and when to show it.
    virtual void ReportFailure(const QString& text, bool startupCheck)
    {
        Q_UNUSED(text);
        Q_UNUSED(startupCheck);
    }
};
