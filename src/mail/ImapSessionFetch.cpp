// The folder of an IMAP conversation: opening it read-only, its unseen messages, and the header
// fetch of those the header cache does not know, in batches kept in flight.
#include "mail/HeaderCache.h"
#include "mail/ImapFolderName.h"
#include "mail/ImapSession.h"
#include "mail/MailRow.h"
#include "platform/TextSocket.h"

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
    Search();
}

void ImapSession::Search()
{
    m_unseen.clear();
    m_lateNews = false;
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
    m_ahead = 1;
    if (ListUnchangedRows(m_known, m_options.textLimit, m_account.Server))
        m_next = m_ahead = m_count + 1;
    m_batches.clear();
    m_owed = 0;
    m_batchBytes = 0;
    m_fetched.clear();
    m_fetchedBytes = 0;
    FetchAhead();
}

std::pair<QByteArray, int> ImapSession::NextBatch(qsizetype room) const
{
    QByteArray set;
    int taken = 0;
    int n = m_ahead;
    while (n <= m_count && taken < qMax(1, m_options.fetchBatch)) {
        if (m_known.Known(n)) {
            ++n;
            continue;
        }
        // A run of UIDs that follow each other, none of them known, goes as one range.
        int last = n;
        while (last < m_count && taken + (last - n + 1) < m_options.fetchBatch &&
               m_unseen[last] == m_unseen[last - 1] + 1 && !m_known.Known(last + 1))
            ++last;
        QByteArray item = QByteArray::number(m_unseen[n - 1]);
        if (last > n)
            item += ':' + QByteArray::number(m_unseen[last - 1]);
        if (!set.isEmpty() && set.size() + 1 + item.size() > room)
            break;
        if (!set.isEmpty())
            set += ',';
        set += item;
        taken += last - n + 1;
        n = last + 1;
    }
    return {set, n};
}

void ImapSession::FetchAhead()
{
    ListFetchedRows();
    // BODY.PEEK leaves \Seen alone, as EXAMINE would anyway.
    static const QByteArray Items =
        " (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])\r\n";
    // The longest command line servers are asked to take (RFC 7162 §4).
    constexpr qsizetype MaxLine = 8192;
    // The window counts the batches not yet listed, so that a server that answers them out of
    // order cannot make us hold the headers of more than the window's messages.
    while (m_ahead <= m_count && int(m_batches.size()) < qMax(1, m_options.fetchCommands)) {
        const QByteArray tag = 'A' + QByteArray::number(m_tags + 1);
        const QByteArray head = tag + " UID FETCH ";
        const auto [set, end] = NextBatch(MaxLine - head.size() - Items.size());
        if (set.isEmpty()) {
            m_ahead = end; // the rest is known
            break;
        }
        const QByteArray line = head + set + Items;
        if (!m_batches.empty() && m_batchBytes + line.size() > m_options.pipelineBytes)
            break;
        ++m_tags;
        m_batches.push_back({tag, end, line.size(), false});
        ++m_owed;
        m_batchBytes += line.size();
        m_ahead = end;
        // A line that cannot be sent fails the conversation through the error event.
        if (!m_socket->SendBytes(line))
            return;
    }
    ListFetchedRows();
    if (m_owed > 0) {
        m_tag = std::find_if(m_batches.cbegin(), m_batches.cend(), [](const Batch& b) {
                    return !b.complete;
                })->tag;
        Await(&ImapSession::FetchAnswered, Stage::Fetch);
    } else if (m_next > m_count) {
        EndConversation();
    }
}

bool ImapSession::IsOwedFetch(const QByteArray& tag) const
{
    return std::any_of(m_batches.cbegin(), m_batches.cend(),
                       [&](const Batch& batch) { return !batch.complete && batch.tag == tag; });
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
    // Only a header asked for and not yet listed is kept, once: what else a server sends cannot
    // grow what is held.
    if (m_next >= m_ahead)
        return;
    const auto begin = m_unseen.cbegin() + (m_next - 1);
    const auto asked = m_unseen.cbegin() + (m_ahead - 1);
    const auto at = std::lower_bound(begin, asked, *uid);
    if (at == asked || *at != *uid || m_known.Known(int(at - m_unseen.cbegin()) + 1) ||
        m_fetched.contains(*uid))
        return;
    // Headers held for their turn are bounded as one response is.
    if (m_fetchedBytes + header.bytes.size() > m_options.replyLimit * 2) {
        LogEvent(QStringLiteral("受信データが大きすぎるため受信を打ち切りました"),
                 SessionOutcome::Kind::CutOff);
        WaitFailed();
        return;
    }
    m_fetchedBytes += header.bytes.size();
    m_fetched.insert(*uid, std::move(header));
    // The rows are built as their headers come, while the server still sends the rest.
    ListFetchedRows();
}

void ImapSession::ListFetchedRows()
{
    for (;; ++m_next) {
        while (!m_batches.empty() && m_batches.front().complete &&
               m_batches.front().end <= m_next) {
            m_batchBytes -= m_batches.front().bytes;
            m_batches.pop_front();
        }
        if (m_next > m_count)
            return;
        if (const MailRow* known = m_known.Known(m_next)) {
            ListRow(m_next, *known);
            continue;
        }
        if (m_next >= m_ahead)
            return; // not asked for yet
        const auto it = m_fetched.find(m_unseen[m_next - 1]);
        if (it == m_fetched.end()) {
            const auto batch = std::find_if(m_batches.cbegin(), m_batches.cend(),
                                            [this](const Batch& b) { return b.end > m_next; });
            if (batch == m_batches.cend() || !batch->complete)
                return; // its header has not come yet
            // A message expunged since the search has no header: it is gone, and so is its row.
            continue;
        }
        const Header header = std::move(*it);
        m_fetched.erase(it);
        m_fetchedBytes -= header.bytes.size();
        MailRow row = BuildMailRow(header.bytes, QString());
        row.Size = header.size ? QString::number(*header.size) : QString();
        ListRow(m_next, std::move(row), header.bytes);
    }
}

void ImapSession::FetchAnswered(const Response& response)
{
    const auto batch = std::find_if(m_batches.begin(), m_batches.end(), [&](const Batch& b) {
        return !b.complete && b.tag == response.tag;
    });
    if (response.status != Status::Ok) {
        FetchFailure(LineShown(response.line), Advice(response.code));
        return;
    }
    if (batch != m_batches.end()) {
        batch->complete = true;
        --m_owed;
    }
    FetchAhead();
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
