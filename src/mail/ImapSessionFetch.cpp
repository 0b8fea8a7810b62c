// The folder of an IMAP conversation: opening it read-only, its unseen messages, and the header
// fetch of those the header cache does not know, in batches.
#include "mail/HeaderCache.h"
#include "mail/ImapFolderName.h"
#include "mail/ImapSession.h"
#include "mail/MailRow.h"

#include <algorithm>

namespace {

using Status = ImapResponse::Status;

const QString CrLf = QStringLiteral("\r\n");

QString EndedLine(const QString& line) { return line.endsWith(u'\n') ? line : line + CrLf; }

// What the message is called in the header cache: a UID names a message only together with the
// folder's UIDVALIDITY (RFC 3501 §2.3.1.1), so a new validity makes every cached row unknown.
QByteArray MessageId(quint32 validity, quint32 uid)
{
    return QByteArray::number(validity) + '.' + QByteArray::number(uid);
}

} // namespace

void ImapSession::Examine()
{
    if (m_job) {
        BeginJob();
        return;
    }
    // EXAMINE, not SELECT: the folder is opened read-only, and the server clears no \Recent and
    // sets no \Seen, whatever is fetched.
    // A folder name in modified UTF-7 is 7-bit text: one quoted string, one line.
    const QByteArrayList command =
        Arguments("EXAMINE", {ImapFolderName::Encode(m_account.Folder)}, false);
    Ask(command.constFirst().chopped(2), &ImapSession::ExamineAnswered, Stage::Fetch);
}

void ImapSession::ExamineAnswered(const Response& response)
{
    if (response.status != Status::Ok) {
        // A refusal without a code of its own is, nearly always, a folder that is not there.
        const bool noCode = response.status == Status::No && response.code.isEmpty();
        FetchFailure(LineShown(response.line), Advice(noCode ? "NONEXISTENT" : response.code));
        return;
    }
    Log(EndedLine(LineShown(response.line)));
    m_unseen.clear();
    Ask("UID SEARCH UNSEEN", &ImapSession::SearchAnswered, Stage::Fetch);
}

void ImapSession::SearchAnswered(const Response& response)
{
    if (response.status != Status::Ok) {
        FetchFailure(LineShown(response.line), Advice(response.code));
        return;
    }
    // Oldest first: UIDs grow with every message the folder receives.
    std::sort(m_unseen.begin(), m_unseen.end());
    m_unseen.erase(std::unique(m_unseen.begin(), m_unseen.end()), m_unseen.end());
    const int count = int(m_unseen.size());
    if (count == 0) {
        Log(QStringLiteral("未読メールは有りません") + CrLf);
        EndConversation();
        return;
    }
    Log(QStringLiteral("未読メールが") + QString::number(count) + QStringLiteral("通あります") +
        CrLf);
    m_output.messageCount = count;
    m_output.countLineEnd = m_output.log.size();
    m_count = qMin(count, qMax(0, m_options.rowLimit));
    QByteArrayList ids;
    // Without a validity a UID may name another message next time: nothing is known by it.
    if (m_uidValidity != 0)
        for (int n = 1; n <= m_count; ++n)
            ids << MessageId(m_uidValidity, m_unseen[n - 1]);
    m_known.BeginPass(ids);
    m_fetchBegun = true;
    m_next = 1;
    FetchNext();
}

void ImapSession::FetchNext()
{
    ListKnownRows();
    if (m_next > m_count) {
        EndConversation();
        return;
    }
    QByteArrayList uids;
    int n = m_next;
    for (; n <= m_count && uids.size() < qMax(1, m_options.fetchBatch); ++n)
        if (!m_known.Known(n))
            uids << QByteArray::number(m_unseen[n - 1]);
    m_batchEnd = n;
    m_fetched.clear();
    // BODY.PEEK leaves \Seen alone, as EXAMINE would anyway.
    Ask("UID FETCH " + uids.join(',') +
            " (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])",
        &ImapSession::FetchAnswered, Stage::Fetch);
}

void ImapSession::Fetched(const Response& response)
{
    const ImapValue list = response.values.value(0);
    if (response.malformed || list.kind != ImapValue::Kind::List)
        return;
    std::optional<quint32> uid;
    Header header;
    bool hasHeader = false;
    for (qsizetype i = 0; i + 1 < list.items.size(); i += 2) {
        const ImapValue& name = list.items[i];
        const ImapValue& value = list.items[i + 1];
        if (name.IsAtom("UID")) {
            uid = value.Number();
        } else if (name.IsAtom("RFC822.SIZE")) {
            if (const std::optional<quint32> size = value.Number())
                header.size = *size;
        } else if (name.kind == ImapValue::Kind::Atom &&
                   name.text.toUpper().startsWith("BODY[HEADER.FIELDS")) {
            header.bytes = value.Text();
            hasHeader = true;
        }
    }
    // Flag changes that another client causes come as FETCH responses too, without the header.
    if (!uid || !hasHeader)
        return;
    m_fetched.insert(*uid, std::move(header));
    // The rows are built as their headers come, while the server still sends the batch's rest.
    ListFetchedRows(false);
}

void ImapSession::ListFetchedRows(bool complete)
{
    for (; m_next < m_batchEnd; ++m_next) {
        if (const MailRow* known = m_known.Known(m_next)) {
            ListRow(m_next, *known);
            continue;
        }
        const auto it = m_fetched.find(m_unseen[m_next - 1]);
        if (it == m_fetched.end()) {
            if (!complete)
                return; // its header has not come yet
            // A message expunged since the search has no header: it is gone, and so is its row.
            continue;
        }
        const Header header = std::move(*it);
        m_fetched.erase(it);
        MailRow row = BuildMailRow(header.bytes, QString());
        row.Size = header.size ? QString::number(*header.size) : QString();
        ListRow(m_next, std::move(row), header.bytes);
    }
}

void ImapSession::FetchAnswered(const Response& response)
{
    if (response.status != Status::Ok) {
        FetchFailure(LineShown(response.line), Advice(response.code));
        return;
    }
    ListFetchedRows(true);
    m_fetched.clear();
    FetchNext();
}

void ImapSession::ListKnownRows()
{
    for (; m_next <= m_count; ++m_next) {
        const MailRow* known = m_known.Known(m_next);
        if (!known)
            return;
        ListRow(m_next, *known);
    }
}

void ImapSession::ListRow(int n, MailRow row, QByteArrayView header)
{
    row.Server = m_account.Server;
    row.Mailbox = m_known.Key();
    // The UID alone, as the server names the message; the cache's id adds UIDVALIDITY.
    const QByteArray id = m_known.IdOf(n);
    row.Id = id.mid(id.indexOf('.') + 1);
    AddRow(m_known, m_options.textLimit, n, std::move(row), header);
}
