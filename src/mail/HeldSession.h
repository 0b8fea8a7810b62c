#pragma once

#include "mail/MailSession.h"

#include <QDateTime>
#include <QList>

// The pass of an account whose provider refuses a login this soon after the last one: nothing is
// sent, and the rows of the last login are shown again, none of them new, with a line in the log
// that says why.
class HeldSession : public MailSession
{
public:
    HeldSession(const SettingsValues::Account& account, int minutes, const QDateTime& lastLogin,
                QList<MailRow> rows, QObject* parent = nullptr);

    void Start() override;
    void Stop() override
    {
        m_finished = true;
        m_outcome.kind = SessionOutcome::Kind::Stopped;
    }
    bool IsFinished() const override { return m_finished; }
    bool IsConnected() const override { return false; }

private:
    QString m_host;
    int m_minutes;
    QDateTime m_lastLogin;
    QList<MailRow> m_rows;
    bool m_finished = false;
};
