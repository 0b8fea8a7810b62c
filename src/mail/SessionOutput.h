#pragma once

#include "mail/MailRow.h"
#include "settings/SettingsValues.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class MailCheckWindow;

// What one account's conversation has to show, collected while it runs so that a pass of many
// accounts at once can show each account's part whole and in account order: its log text, its
// rows, and the failures worth telling the user about.
struct SessionOutput
{
    QString log;
    QList<MailRow> rows;
    // Rows that the window has taken and that were then let go (MailSession::LetRowsGo): `rows`
    // holds those listed after them.
    qsizetype rowsLetGo = 0;
    QStringList reports;
    // The message count the server gave and where its line ends in the log: the line that says
    // how many messages the pass leaves out goes there, since only the pass knows how many rows
    // the accounts before this one have taken.
    int messageCount = -1;
    qsizetype countLineEnd = -1;
    int leftOutByText = 0; // rows the conversation itself could not keep
    // The charset the server accepted a login with characters past ASCII in; nothing when the
    // login was all ASCII or was refused.
    std::optional<SettingsValues::Charset> loginCharset;
};

// What a pass has shown so far, over all its accounts in account order, and its bounds.
struct PassShown
{
    int rowLimit = 0;
    qsizetype textLimit = 0;
    bool startupCheck = false; // the window may show the failures of this pass in boxes
    int rows = 0;
    qsizetype text = 0;
};

// Writes an account's output to the window from where an earlier call stopped, drawing its rows
// from what the pass allows; `done` says the conversation has ended, so the account's last lines
// can go.
class OutputWriter
{
public:
    void Write(const SessionOutput& output, MailCheckWindow& window, PassShown& pass, bool done);

private:
    qsizetype m_logWritten = 0;
    qsizetype m_rowsWritten = 0;
    bool m_countLineDone = false;
    int m_allowed = -1; // rows the pass lets this account list, once its count is known
    int m_leftOut = 0;
    int m_reportsWritten = 0;
};
