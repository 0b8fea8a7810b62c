#include "mail/MailSession.h"

#include "decode/LineBreaks.h"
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

void MailSession::Log(const QString& text) { m_output.log += text; }

void MailSession::LogLine(const QString& line)
{
    if (!m_output.log.isEmpty() && !m_output.log.endsWith(u'\n'))
        Log(QStringLiteral("\r\n"));
    Log(line + QStringLiteral("\r\n"));
}

void MailSession::LogEvent(const QString& line, SessionOutcome::Kind kind)
{
    if (!m_causeKind) {
        m_causeKind = kind;
        m_cause = line.trimmed();
    }
    LogLine(line);
}

bool MailSession::RefuseUnsendable(std::initializer_list<std::pair<QString, QString>> fields)
{
    for (const auto& [field, value] : fields) {
        if (!LineBreaks::HasBreakOrNul(value))
            continue;
        const QString text = field + QStringLiteral("に改行またはNUL文字が含まれているため、") +
                             QStringLiteral("このアカウントはチェックしません");
        LogLine(text);
        Report(text);
        m_outcome = {SessionOutcome::Kind::NotChecked, text, {}};
        return true;
    }
    return false;
}

void MailSession::AddRow(MailboxHeaders& known, qsizetype textLimit, int n, MailRow row,
                         QByteArrayView header)
{
    CutLongValues(row);
    const qsizetype size = row.TextSize();
    if (m_text + size > textLimit) {
        ++m_output.leftOutByText;
        return;
    }
    m_text += size;
    known.Listed(n, row, header);
    m_output.rows.append(std::move(row));
}
