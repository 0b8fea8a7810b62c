/*
 * Stands in for the settings and the window that the mail check works with, so that a test can
 * fill in plain fields and afterwards read what happened. FakeSettings answers its getters from
 * those fields, with accounts numbered from 1. FakeMailWindow holds rows, log and caption as a
 * window would, and collects failures and the outcome of each account in lists. No field is
 * guarded by a lock.
 */
#pragma once

#include "mail/MailCheckWindow.h"
#include "settings/SettingsAccess.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// Settings held in plain fields, for tests of the mail check without the settings dialog.
struct FakeAccount
{
    QString server = QStringLiteral("127.0.0.1");
    QString user;
    QString password;
    bool checked = true;
    quint16 port = 110;
    qint16 security = 0; // plain text unless a test asks for TLS
    QString certPin = {};
    qint16 protocol = SettingsValues::Pop3;
    QString folder = SettingsValues::DefaultFolder;
};

// A number outside the list gives a fallback value instead of reading past its end.
class FakeSettings : public SettingsAccess
{
public:
    QList<FakeAccount> accounts;
    qint16 interval = 1;
    bool pause = false;
    bool beep = false;
    qint16 action = 0;
    // Indexed by item number from 1 to 5, so the first element only fills the place of 0.
    bool visible[6] = {false, true, true, true, true, true};

    qint16 Interval() const override { return interval; }
    qint16 ServerCount() const override { return qint16(accounts.size()); }
    QString Server(int i) const override { return Valid(i) ? accounts[i - 1].server : QString(); }
    QString User(int i) const override { return Valid(i) ? accounts[i - 1].user : QString(); }
    QString Password(int i) const override
    {
        return Valid(i) ? accounts[i - 1].password : QString();
    }
    quint16 Port(int i) const override { return Valid(i) ? accounts[i - 1].port : 110; }
    bool Checked(int i) const override { return Valid(i) && accounts[i - 1].checked; }
    qint16 Security(int i) const override { return Valid(i) ? accounts[i - 1].security : 0; }
    QString CertPin(int i) const override { return Valid(i) ? accounts[i - 1].certPin : QString(); }
    qint16 Protocol(int i) const override { return Valid(i) ? accounts[i - 1].protocol : 0; }
    QString Folder(int i) const override
    {
        return Valid(i) ? accounts[i - 1].folder : SettingsValues::DefaultFolder;
    }
    bool ItemVisible(int i) const override { return i >= 1 && i <= 5 && visible[i]; }
    bool CheckPause() const override { return pause; }
    // Writes the field the test sees, so a pause set by the code under test can be checked there.
    void SetCheckPause(bool p) override { pause = p; }
    bool BeepNotify() const override { return beep; }
    qint16 Action() const override { return action; }

private:
    // With two accounts, 1 and 2 are valid and read elements 0 and 1, while 0 and 3 get the
    // fallback.
    bool Valid(int i) const { return i >= 1 && i <= accounts.size(); }
};

// A window that records what the mail check shows in it.
class FakeMailWindow : public MailCheckWindow
{
public:
    QList<MailRow> rows;
    QString log;
    QString caption;
    // Counts every call, even one that sets the same caption again.
    int captionChanges = 0;

    // Empties the rows alone; the log, the reports and the outcomes stay.
    void ClearMailRows() override { rows.clear(); }
    void AppendMailRow(const MailRow& row) override { rows.append(row); }
    int MailRowCount() const override { return int(rows.size()); }
    QString LogText() const override { return log; }
    void SetLogText(const QString& text) override { log = text; }
    // Adds no separator, so line ends have to come with the text.
    void AppendLog(const QString& text) override { log += text; }
    void SetCaption(const QString& c) override
    {
        caption = c;
        ++captionChanges;
    }
    void ReportFailure(const QString& text, bool startupCheck) override
    {
        reports.append(text);
        // Startup failures are in the reports as well, so the others number reports.size() -
        // startupReports.
        startupReports += startupCheck ? 1 : 0;
    }
    void BeginAccount(const SettingsValues::Account& account) override
    {
        accountsBegun.append(account.User);
    }
    void EndAccount(const SettingsValues::Account& account, const SessionOutcome& outcome) override
    {
        outcomes.append({account.User, outcome});
    }

    QStringList reports;
    int startupReports = 0;
    // Filled at the start of an account, while outcomes is filled at its end, so an account found
    // only here was begun but not ended.
    QStringList accountsBegun;
    QList<QPair<QString, SessionOutcome>> outcomes;
};
