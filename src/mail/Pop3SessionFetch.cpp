// The header fetch of a conversation: what the server can do, which messages the header cache
// already knows, and the TOP commands for the others, one at a time or sent ahead.
#include "mail/HeaderCache.h"
#include "mail/MailRow.h"
#include "mail/Pop3Listing.h"
#include "mail/Pop3Session.h"
#include "mail/ReplyText.h"
#include "platform/TextSocket.h"

namespace {

const QString CrLf = QStringLiteral("\r\n");

QString TopCommand(int n)
{
    return QStringLiteral("TOP ") + QString::number(n) + QStringLiteral(" 1");
}

// A listing holds a line for every message: with many messages it may outgrow the cap that keeps
// a single TOP reply in bounds. 32 MiB by default: 80 bytes for each of 400,000 messages.
constexpr int ListingFactor = 8;

// A refused listing is one the server does not know: the pass goes on without it.
QByteArrayView ListingOf(const Pop3Reader::Reply& reply)
{
    return reply.verdict == Pop3Reader::Verdict::Negative ? QByteArrayView() : reply.bytes;
}

} // namespace

void Pop3Session::AskCapabilities()
{
    // The capabilities, the ids and the sizes are the program's own questions: their replies are
    // not logged, so the log of a pass is the same whatever the server can do.
    Ask(QStringLiteral("CAPA"), Pop3Reader::Shape::Multiline, &Pop3Session::CapabilitiesAnswered,
        Stage::Fetch, m_options.replyLimit * ListingFactor);
}

void Pop3Session::CapabilitiesAnswered(const Reply& reply)
{
    const Pop3Listing::Capabilities capabilities = Pop3Listing::ParseCapabilities(ListingOf(reply));
    if (capabilities.loginDelay >= 0)
        m_known.loginDelay = capabilities.loginDelay;
    m_pipelining = capabilities.pipelining && m_options.pipelineCommands > 1;
    // A server that answered CAPA without UIDL has none; one that did not answer CAPA may.
    if (capabilities.known && !capabilities.uidl) {
        BeginFetch({});
        return;
    }
    // The listing is read as it arrives (ReadingIds), within the time the server takes to send
    // it; it counts only once it is complete.
    m_idReader = std::make_unique<Pop3Listing::UniqueIdReader>(m_known.LastListing());
    Ask(QStringLiteral("UIDL"), Pop3Reader::Shape::Multiline, &Pop3Session::IdsAnswered,
        Stage::Fetch, m_options.replyLimit * ListingFactor);
}

void Pop3Session::ReadingIds()
{
    if (m_idReader && m_then == &Pop3Session::IdsAnswered && !m_reader.Overflowed())
        m_idReader->Read(m_reader.Partial());
}

void Pop3Session::IdsAnswered(const Reply& reply)
{
    const std::unique_ptr<Pop3Listing::UniqueIdReader> reader = std::move(m_idReader);
    const bool refused = reply.verdict == Pop3Reader::Verdict::Negative;
    BeginFetch(refused ? QByteArrayList() : m_known.UniqueIds(reply.bytes, m_count, reader.get()));
}

void Pop3Session::BeginFetch(const QByteArrayList& ids)
{
    m_known.BeginPass(ids);
    m_fetchBegun = true;
    if (ListUnchangedRows(m_known, m_options.textLimit, m_account.Server)) {
        m_next = m_count + 1;
        EndConversation();
        return;
    }
    const bool fetching = !m_known.AllKnown();
    // The sizes matter only for the rows that are fetched.
    if (fetching)
        Ask(QStringLiteral("LIST"), Pop3Reader::Shape::Multiline, &Pop3Session::SizesAnswered,
            Stage::Fetch, m_options.replyLimit * ListingFactor);
    else
        FetchNext();
}

void Pop3Session::SizesAnswered(const Reply& reply)
{
    m_sizes = Pop3Listing::ParseSizes(ListingOf(reply), m_count);
    FetchNext();
}

void Pop3Session::FetchNext()
{
    ListKnownRows();
    if (m_next > m_count) {
        EndConversation();
        return;
    }
    if (!m_pipelining) {
        Ask(TopCommand(m_next), Pop3Reader::Shape::Multiline, &Pop3Session::TopAnswered,
            Stage::Fetch);
        return;
    }
    Await(&Pop3Session::TopAnswered, Stage::Fetch);
    SendTops();
}

void Pop3Session::SendTops()
{
    // Refilled once a quarter of the window has been read: commands keep flowing while replies
    // come, in batches of one write each rather than one command for every reply.
    const size_t refill =
        size_t(m_options.pipelineCommands - qMax(1, m_options.pipelineCommands / 4));
    if (m_owed.size() > refill)
        return;
    if (m_owed.empty() && m_reader.Owed() == 0)
        m_reader.Reset();
    QStringList batch;
    for (; m_ahead <= m_count && m_owed.size() < size_t(m_options.pipelineCommands); ++m_ahead) {
        if (m_known.Known(m_ahead))
            continue;
        const QString command = TopCommand(m_ahead) + CrLf;
        if (!m_owed.empty() && m_owedBytes + command.size() > m_options.pipelineBytes)
            break;
        batch << command;
        m_owed.push_back(int(command.size()));
        m_owedBytes += int(command.size());
        m_reader.Expect(Pop3Reader::Shape::Multiline, m_options.replyLimit);
    }
    if (!batch.isEmpty())
        m_socket->SendLines(batch);
}

void Pop3Session::TopAnswered(const Reply& reply)
{
    if (!m_owed.empty()) {
        m_owedBytes -= m_owed.front();
        m_owed.pop_front();
    }
    if (reply.verdict == Pop3Reader::Verdict::Negative) {
        // The replies after a refusal are still owed: they are read before QUIT.
        FetchFailure(ReplyText::StatusLine(reply.bytes));
        return;
    }
    ListFetchedRow(m_next, reply.bytes);
    ++m_next;
    FetchNext();
}

void Pop3Session::ListKnownRows()
{
    for (; m_next <= m_count; ++m_next) {
        const MailRow* known = m_known.Known(m_next);
        if (!known)
            return;
        ListRow(m_next, *known);
    }
}

void Pop3Session::ListFetchedRow(int n, const QByteArray& reply)
{
    MailRow row = BuildMailRow(reply, QString());
    if (!m_sizes.isEmpty() && !Pop3Listing::StatusGivesSize(reply))
        row.Size = m_sizes[n - 1];
    ListRow(n, std::move(row), reply);
}

void Pop3Session::ListRow(int n, MailRow row, QByteArrayView reply)
{
    row.Server = m_account.Server;
    row.Mailbox = m_known.Key();
    row.Id = m_known.IdOf(n);
    AddRow(m_known, m_options.textLimit, n, std::move(row), reply);
}
