/*
 * Start passes the stored rows straight to the output, and the finish is signalled later from the
 * event loop, unless Stop comes first.
 */
#include "mail/HeldSession.h"

#include <QTimer>

HeldSession::HeldSession(const SettingsValues::Account& account, int minutes,
                         const QDateTime& lastLogin, QList<MailRow> rows, QObject* parent)
    : MailSession(parent), m_host(account.Address()), m_minutes(minutes), m_lastLogin(lastLogin),
      m_rows(std::move(rows))
{}

void HeldSession::Start()
{
    LogLine(QStringLiteral("%1 は %2 分より短い間隔のチェックを受け付けないため、前回 (%3) の"
                           "一覧を表示します")
                .arg(m_host)
                .arg(m_minutes)
                .arg(m_lastLogin.toString(QStringLiteral("HH:mm"))));
    for (MailRow& row : m_rows)
        row.IsNew = false; // told at the login that found it
    // Counted before the move below, which empties m_rows.
    m_output.messageCount = int(m_rows.size());
    m_output.countLineEnd = m_output.log.size();
    m_output.rows = std::move(m_rows);
    // Even with no delay this runs only after Start has returned, and not at all once the session
    // is destroyed.
    QTimer::singleShot(0, this, [this] {
        // Stop sets the same flag, so a session stopped before this runs emits no Finished.
        if (std::exchange(m_finished, true))
            return;
        Q_EMIT Finished();
    });
}
