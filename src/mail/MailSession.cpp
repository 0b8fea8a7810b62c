/*
 * Holds what the POP3 and IMAP conversations share: picking the session class, keeping the log,
 * refusing settings or tokens that must not be sent, and collecting rows under a limit on
 * characters. The refusing methods log and report their reason and set m_outcome, but do not end
 * the conversation; their return value or callback leaves that to the session. Rows reach m_output
 * either whole from the last pass or one by one, both counted in m_text, and EndListing then
 * closes the pass in the cache.
 */
#include "mail/MailSession.h"

#include "decode/LineBreaks.h"
#include "mail/HeaderCache.h"
#include "mail/ImapSession.h"
#include "mail/Pop3Session.h"

#include <QHostAddress>

namespace {

// A text of the token's source for the log. The source keeps secrets out of it; a line break
// would still garble the log.
QString OneLine(QString text)
{
    for (QChar& c : text)
        if (c == u'\r' || c == u'\n' || c == u'\0')
            c = u' ';
    // Trimming comes after the replacement, so a text of line breaks alone, such as "\r\n",
    // becomes empty and the callers' isEmpty() tests skip it.
    return text.trimmed();
}

} // namespace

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
    // The folder is part of the key, so two folders of one login, say INBOX and Work, keep
    // separate remembered headers.
    return key + QStringLiteral("\nIMAP\n") + account.Folder;
}

void MailSession::Log(const QString& text) { m_output.log += text; }

void MailSession::LogLine(const QString& line)
{
    // A log that ends in the middle of a server line, such as "+OK", gets its line end first; an
    // empty log gets no blank line at its top.
    if (!m_output.log.isEmpty() && !m_output.log.endsWith(u'\n'))
        Log(QStringLiteral("\r\n"));
    Log(line + QStringLiteral("\r\n"));
}

void MailSession::LogEvent(const QString& line, SessionOutcome::Kind kind)
{
    // Failures often follow from one another, so only the first sets the kind and cause; later
    // ones are just logged.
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

void MailSession::RequestToken(const SettingsValues::Account& account, AccessTokens* tokens,
                               std::function<void(const QString&)> ready,
                               std::function<void()> failed)
{
    if (!tokens) {
        TokenUsable(nullptr);
        failed();
        return;
    }
    tokens->Request(account, this,
                    [this, ready = std::move(ready),
                     failed = std::move(failed)](const AccessTokens::Answer& answer) {
                        // The answer may come after the conversation was stopped; running either
                        // callback then would act on a finished session.
                        if (IsFinished())
                            return;
                        if (!TokenUsable(&answer)) {
                            failed();
                            return;
                        }
                        if (const QString note = OneLine(answer.note); !note.isEmpty())
                            LogLine(note);
                        ready(answer.token);
                    });
}

std::optional<Sasl::Mechanism> MailSession::TokenMechanism(const QStringList& offered)
{
    if (offered.contains(QStringLiteral("OAUTHBEARER"), Qt::CaseInsensitive))
        return Sasl::Mechanism::OAuthBearer;
    // An empty list means the server named no mechanism, so XOAUTH2 is tried; a list such as PLAIN
    // alone falls through to the refusal.
    if (offered.contains(QStringLiteral("XOAUTH2"), Qt::CaseInsensitive) || offered.isEmpty())
        return Sasl::Mechanism::XOAuth2;
    LogEvent(QStringLiteral("サーバーがアクセストークンでのログイン (OAUTHBEARER, XOAUTH2) に"
                            "対応していません"),
             SessionOutcome::Kind::LoginRefused);
    return std::nullopt;
}

bool MailSession::SignsInWithToken(const SettingsValues::Account& account)
{
    return account.Auth != SettingsValues::SignIn::Password;
}

bool MailSession::TokenMayGo(const QString& host, ConnectionSecurity::Mode security)
{
    if (security != ConnectionSecurity::Mode::None)
        return true;
    // The host as the socket reads it: an address it parses connects to that address.
    QHostAddress address;
    if (address.setAddress(host))
        return address.isLoopback();
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
}

bool MailSession::RefuseTokenInTheClear(const SettingsValues::Account& account,
                                        ConnectionSecurity::Mode security)
{
    if (TokenMayGo(account.Server, security))
        return false;
    const QString text = QStringLiteral("暗号化しない接続ではアクセストークンを送らないため、"
                                        "このアカウントはチェックしません。"
                                        "「SSL/TLS」か「STARTTLS」を選んでください");
    LogLine(text);
    Report(text);
    m_outcome = {SessionOutcome::Kind::NotChecked, text, {}};
    return true;
}

bool MailSession::TokenUsable(const AccessTokens::Answer* answer)
{
    // signInAgain outweighs a token: an answer that carries both is still refused.
    if (answer && !answer->token.isEmpty() && !answer->signInAgain)
        return true;
    const QString reason = OneLine(answer ? answer->error : QString());
    SessionOutcome::Kind kind = SessionOutcome::Kind::NotChecked;
    QString text;
    if (!answer) {
        text = QStringLiteral("このアカウントはサインインに使うアクセストークンを取得できないため、"
                              "チェックしません");
    } else if (answer->signInAgain) {
        // The source's reason goes to the log alone here, since the report tells the user what to
        // do; in the branch below it joins the report.
        kind = SessionOutcome::Kind::SignInNeeded;
        if (!reason.isEmpty())
            LogLine(reason);
        text = QStringLiteral("サインインし直してください");
    } else {
        text = QStringLiteral("アクセストークンを取得できませんでした");
        if (!reason.isEmpty())
            text += QStringLiteral(": ") + reason;
    }
    LogLine(text);
    Report(text);
    m_outcome = {kind, text, {}};
    return false;
}

bool MailSession::ListUnchangedRows(const MailboxHeaders& known, qsizetype textLimit,
                                    const QString& server)
{
    const QList<MailRow>* rows = known.UnchangedRows();
    // The old rows may only stand as the whole listing, so nothing may be listed or let go before
    // them. They carry the host they were built with, so another server name rules them out. A
    // non-null list must hold a row, as the first one is read.
    if (!rows || !m_output.rows.isEmpty() || m_output.rowsLetGo > 0 ||
        rows->constFirst().Server != server)
        return false;
    const qsizetype text = TextSize(*rows);
    if (m_text + text > textLimit)
        return false;
    m_text += text;
    m_output.rows = *rows;
    return true;
}

void MailSession::EndListing(MailboxHeaders& known, bool listedEvery)
{
    // Once rows were let go, m_output.rows holds only the later ones, and keeping those would pass
    // a part off as the full listing. The pass is ended in the cache either way.
    if (listedEvery && m_output.rowsLetGo == 0)
        known.KeepListedRows(m_output.rows);
    known.EndPass();
}

void MailSession::AddRow(MailboxHeaders& known, qsizetype textLimit, int n, MailRow row,
                         QByteArrayView header)
{
    // Cutting comes before measuring, so the limit counts the text that is really kept.
    CutLongValues(row);
    const qsizetype size = row.TextSize();
    // A row that does not fit is counted and skipped, not the end of the listing: with a limit of
    // 1000 and 950 used, a row of 60 is left out, yet a following one of 50 still fits. The cache
    // is not told of a skipped row through Listed().
    if (m_text + size > textLimit) {
        ++m_output.leftOutByText;
        return;
    }
    m_text += size;
    // Must precede the append, which moves the row's texts away.
    known.Listed(n, row, header);
    m_output.rows.append(std::move(row));
}
