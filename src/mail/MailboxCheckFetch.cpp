// The header fetch of the mailbox check: what the server can do, which messages the header cache
// already knows, and the TOP commands for the others, one at a time or pipelined.
#include "mail/MailCheckWindow.h"
#include "mail/MailRow.h"
#include "mail/MailboxCheck.h"
#include "mail/Pop3Listing.h"
#include "mail/ReplyText.h"
#include "platform/TextSocket.h"
#include "settings/SettingsAccess.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace {

const QString CrLf = QStringLiteral("\r\n");
constexpr QByteArrayView Negative("-ER");
constexpr QByteArrayView Terminator("\r\n.\r\n");

QString TopCommand(int n)
{
    return QStringLiteral("TOP ") + QString::number(n) + QStringLiteral(" 1");
}

// Rows that need no wait, those from the cache and those whose replies came ahead of them, would
// keep the events from running for as long as they last; they are let run at this interval
// instead of after every row.
constexpr int EventInterval = 20; // ms

} // namespace

bool MailboxCheck::FetchHeaders(int account, int count)
{
    // The capabilities, the ids and the sizes are the program's own questions: their replies are
    // not logged, so the log of a pass is the same whatever the server can do.
    m_sinceEvents.start();
    const std::optional<QByteArray> capa = AskListing(QStringLiteral("CAPA"));
    if (!capa)
        return false;
    const Pop3Listing::Capabilities capabilities = Pop3Listing::ParseCapabilities(*capa);
    if (capabilities.loginDelay >= 0)
        m_known->loginDelay = capabilities.loginDelay;

    // A server that answered CAPA without UIDL has none; one that did not answer CAPA may.
    QByteArrayList ids;
    if (!capabilities.known || capabilities.uidl) {
        const std::optional<QByteArray> uidl = AskListing(QStringLiteral("UIDL"));
        if (!uidl)
            return false;
        ids = Pop3Listing::ParseUniqueIds(*uidl, count);
    }
    m_known->BeginPass(ids);

    bool fetching = ids.isEmpty();
    for (int n = 1; n <= count && !fetching; ++n)
        fetching = !m_known->Known(n);
    // The sizes matter only for the rows that are fetched.
    QStringList sizes;
    if (fetching) {
        const std::optional<QByteArray> list = AskListing(QStringLiteral("LIST"));
        if (!list) {
            m_known->EndPass();
            return false;
        }
        sizes = Pop3Listing::ParseSizes(*list, count);
    }

    const bool done = capabilities.pipelining && m_windowCommands > 1
                          ? FetchPipelined(account, count, sizes)
                          : FetchOneByOne(account, count, sizes);
    m_known->EndPass();
    return done;
}

std::optional<QByteArray> MailboxCheck::AskListing(const QString& command)
{
    // A listing holds a line for every message: with many messages it may outgrow the cap that
    // keeps a single TOP reply in bounds. Whatever it is, it is read once and parsed at once.
    const qsizetype limit = m_replyLimit;
    m_replyLimit = limit * 8; // 32 MiB by default: 80 bytes for each of 400,000 messages
    SendCommand(command);
    const bool complete = WaitForMultiline();
    m_replyLimit = limit;
    if (complete)
        return m_reply;
    if (m_replyHead == Negative && m_lineEnded && !m_timedOut && !m_overflowed)
        return QByteArray(); // refused: the server does not know the command
    FetchFailure(FailedReplyShown());
    return std::nullopt;
}

void MailboxCheck::ListRow(int account, int n, MailRow row)
{
    row.Server = m_settings->Server(account);
    CutLongValues(row);
    qsizetype size = 0;
    for (int column = 0; column < MailRow::ColumnCount; ++column)
        size += row.Text(column).size();
    if (m_passText + size > m_textLimit) {
        ++m_leftOut;
        return;
    }
    m_passText += size;
    m_known->Listed(n, row);
    m_window->AppendMailRow(row);
}

void MailboxCheck::ListFetchedRow(int account, int n, const QByteArray& reply,
                                  const QStringList& sizes)
{
    MailRow row = BuildMailRow(reply, QString());
    if (!sizes.isEmpty() && !Pop3Listing::StatusGivesSize(reply))
        row.Size = sizes[n - 1];
    ListRow(account, n, std::move(row));
}

void MailboxCheck::ListKnownRows(int account, int& n, int count)
{
    for (; n <= count; ++n) {
        const MailRow* known = m_known->Known(n);
        if (!known)
            return;
        ListRow(account, n, *known);
        LetEventsRun();
    }
}

bool MailboxCheck::FetchOneByOne(int account, int count, const QStringList& sizes)
{
    for (int n = 1; n <= count; ++n) {
        ListKnownRows(account, n, count);
        if (n > count)
            break;
        SendCommand(TopCommand(n));
        if (!WaitForMultiline()) {
            FetchFailure(FailedReplyShown());
            return false;
        }
        ListFetchedRow(account, n, m_reply, sizes);
        // Lets the list repaint and the user's commands run between two messages.
        QCoreApplication::processEvents();
    }
    return true;
}

bool MailboxCheck::FetchPipelined(int account, int count, const QStringList& sizes)
{
    // The reply state starts empty, as SendCommand leaves it; from here on the replies to the
    // commands sent ahead queue up in it, each taken off the front once complete.
    ClearReply();

    int ahead = 1; // the next message whose TOP may be sent
    const auto topUp = [&] {
        // Refilled when half of the window has been read, so that a batch of commands goes out
        // in one write rather than one command for every reply.
        if (m_owed.size() > size_t(m_windowCommands / 2))
            return;
        QStringList batch;
        for (; ahead <= count && m_owed.size() < size_t(m_windowCommands); ++ahead) {
            if (m_known->Known(ahead))
                continue;
            const QString command = TopCommand(ahead) + CrLf;
            if (!m_owed.empty() && m_owedBytes + command.size() > m_windowBytes)
                break;
            batch << command;
            m_owed.push_back(int(command.size()));
            m_owedBytes += int(command.size());
        }
        if (!batch.isEmpty())
            m_socket->SendLines(batch);
    };

    for (int n = 1; n <= count; ++n) {
        ListKnownRows(account, n, count);
        if (n > count)
            break;
        topUp();
        if (!WaitForQueuedReply()) {
            // A refusal shows its status line, and the replies after it are still owed; a reply
            // cut short shows the piece that came last.
            const bool refused = QByteArrayView(m_reply).sliced(m_front).startsWith(Negative);
            FetchFailure(refused ? ReplyText::StatusLine(TakeQueuedReply())
                                 : ReplyText::LogText(m_lastChunk));
            return false;
        }
        ListFetchedRow(account, n, TakeQueuedReply(), sizes);
        // The wait for the next reply lets the events run whenever that reply is not there yet.
        LetEventsRun();
    }
    return true;
}

void MailboxCheck::LetEventsRun()
{
    if (m_sinceEvents.elapsed() < EventInterval)
        return;
    QCoreApplication::processEvents();
    m_sinceEvents.start();
}

qsizetype MailboxCheck::QueuedReplyLength()
{
    const QByteArrayView queued = QByteArrayView(m_reply).sliced(m_front);
    if (queued.size() < 3)
        return -1;
    if (queued.startsWith(Negative)) {
        const qsizetype end = queued.indexOf('\n', m_scanned);
        m_scanned = end < 0 ? queued.size() : end;
        return end < 0 ? -1 : end + 1;
    }
    // A multi-line reply ends at the first terminator, which may start with the status line's
    // own line end ("+OK\r\n.\r\n"); the dots of the lines within are doubled, so none ends
    // earlier. The search resumes where it left off, less what a split terminator may need.
    const qsizetype from = qMax<qsizetype>(0, m_scanned - (Terminator.size() - 1));
    const qsizetype end = queued.indexOf(Terminator, from);
    // Found, the search stops where it found the end, so asking again costs nothing.
    m_scanned = end < 0 ? queued.size() : end;
    return end < 0 ? -1 : end + Terminator.size();
}

QByteArray MailboxCheck::TakeQueuedReply()
{
    qsizetype length = QueuedReplyLength();
    if (length < 0)
        length = m_reply.size() - m_front; // a refusal cut short by the server's close
    QByteArray reply = m_reply.sliced(m_front, length);
    m_front += length;
    m_scanned = 0;
    if (!m_owed.empty()) {
        m_owedBytes -= m_owed.front();
        m_owed.pop_front();
    }
    // What has been read is dropped once it is the larger part, so the queue costs no more than
    // one copy of each reply.
    if (m_front == m_reply.size()) {
        m_reply.truncate(0);
        m_front = 0;
    } else if (m_front > m_reply.size() / 2) {
        m_reply.remove(0, m_front);
        m_front = 0;
    }
    m_replyHead = m_reply.mid(m_front, 3);
    return reply;
}

void MailboxCheck::DiscardRepliesOwed()
{
    // The replies to commands sent ahead are read before QUIT, so that the QUIT's reply is not
    // taken for one of them. A read-only TOP changes nothing on the server.
    while (!m_owed.empty()) {
        if (!WaitForQueuedReply() && QueuedReplyLength() < 0) {
            m_owed.clear(); // the connection failed or the server stopped answering
            m_owedBytes = 0;
            return;
        }
        TakeQueuedReply();
    }
}
