// A job on listed messages in a POP3 conversation: once logged in, the messages are found by
// their UIDL ids, then previewed with TOP or deleted with DELE and QUIT, instead of the listing.
#include "mail/Pop3Listing.h"
#include "mail/Pop3Session.h"
#include "mail/ReplyText.h"
#include "platform/TextSocket.h"

#include <QHash>

namespace {

const QString CrLf = QStringLiteral("\r\n");

// A listing holds a line for every message, as in the header fetch.
constexpr int ListingFactor = 8;

QString EndedLine(const QString& line) { return line.endsWith(u'\n') ? line : line + CrLf; }

// The octets of a "+OK n size" reply to LIST n; -1 when it gives none.
qint64 ListedSize(QByteArrayView reply)
{
    const QByteArrayView line = reply.first(qMax<qsizetype>(0, reply.indexOf('\n')));
    const QList<QByteArray> words = line.trimmed().toByteArray().split(' ');
    bool ok = false;
    const qint64 size = words.value(2).toLongLong(&ok);
    return ok && size >= 0 ? size : -1;
}

// The message in a complete multi-line reply: without its status line and terminator, and with
// the dot stuffing of its lines undone (RFC 1939 §3).
QByteArray MessageOf(QByteArrayView reply)
{
    const qsizetype start = reply.indexOf('\n') + 1;
    const qsizetype end = reply.size() - Pop3Reader::Terminator.size() + 2; // keeps the last CRLF
    QByteArray message;
    if (start <= 0 || end <= start)
        return message;
    message.reserve(end - start);
    for (qsizetype p = start; p < end;) {
        qsizetype next = reply.indexOf('\n', p);
        next = next < 0 || next >= end ? end : next + 1;
        const qsizetype from = reply[p] == '.' ? p + 1 : p;
        message.append(reply.sliced(from, next - from));
        p = next;
    }
    return message;
}

} // namespace

void Pop3Session::SetJob(const MailJob& job) { m_job = std::make_unique<MailJob>(job); }

const MailJob* Pop3Session::Job() const { return m_job.get(); }

void Pop3Session::BeginJob(int count)
{
    m_count = count;
    if (count == 0) {
        // The mailbox is empty now: every message asked for has gone.
        JobFound({});
        return;
    }
    // The ids, not the numbers of the listing: another client may have deleted mail since, and
    // the numbers of this conversation name other messages then. Within a conversation a
    // number stays the message it names (RFC 1939 §4), so the ids are read once, here.
    Ask(QStringLiteral("UIDL"), Pop3Reader::Shape::Multiline, &Pop3Session::JobIdsAnswered,
        Stage::Fetch, m_options.replyLimit * ListingFactor);
}

void Pop3Session::JobIdsAnswered(const Reply& reply)
{
    if (reply.verdict != Pop3Reader::Verdict::Positive) {
        FetchFailure(ReplyText::StatusLine(reply.bytes));
        return;
    }
    const QByteArrayList ids = Pop3Listing::ParseUniqueIds(reply.bytes, m_count);
    if (ids.isEmpty()) {
        // A listing that does not hold together cannot say which message is which.
        FetchFailure(QStringLiteral("サーバーのメール ID の一覧を読めません"));
        return;
    }
    JobFound(ids);
}

void Pop3Session::JobFound(const QByteArrayList& ids)
{
    QHash<QByteArray, int> numbers;
    for (int n = 1; n <= ids.size(); ++n)
        numbers.insert(ids[n - 1], n);
    m_jobNumbers.clear();
    for (const QByteArray& id : std::as_const(m_job->ids)) {
        if (const int n = numbers.value(id); n > 0 && !m_jobNumbers.contains(n))
            m_jobNumbers.append(n);
        else if (n == 0)
            m_job->gone.append(id);
    }
    if (!m_job->gone.isEmpty())
        LogLine(QStringLiteral("サーバーにもう無いメール: ") + QString::number(m_job->gone.size()) +
                QStringLiteral("通"));
    m_jobNext = 0;
    if (m_jobNumbers.isEmpty()) {
        EndConversation();
        return;
    }
    if (m_job->kind == MailJob::Kind::Delete) {
        DeleteNext();
        return;
    }
    // A preview: the size tells whether TOP gave the whole message.
    Ask(QStringLiteral("LIST ") + QString::number(m_jobNumbers.first()), Pop3Reader::Shape::Status,
        &Pop3Session::JobSizeAnswered, Stage::Fetch);
}

void Pop3Session::JobSizeAnswered(const Reply& reply)
{
    m_jobSize = reply.verdict == Pop3Reader::Verdict::Positive ? ListedSize(reply.bytes) : -1;
    Ask(QStringLiteral("TOP %1 %2").arg(m_jobNumbers.first()).arg(MailJob::PreviewLines),
        Pop3Reader::Shape::Multiline, &Pop3Session::JobTopAnswered, Stage::Fetch);
}

void Pop3Session::JobTopAnswered(const Reply& reply)
{
    if (reply.verdict != Pop3Reader::Verdict::Positive) {
        FetchFailure(ReplyText::StatusLine(reply.bytes));
        return;
    }
    m_job->message = MessageOf(reply.bytes);
    // Without a size, 40 lines of body may be all of it or the first of many: it is told cut.
    const qsizetype body = m_job->message.indexOf("\r\n\r\n");
    m_job->cut = m_jobSize >= 0 ? m_jobSize > m_job->message.size()
                                : body >= 0 && m_job->message.mid(body + 4).count('\n') >=
                                                   MailJob::PreviewLines;
    m_job->done = m_job->ids;
    EndConversation();
}

void Pop3Session::DeleteNext()
{
    if (m_jobNext >= m_jobNumbers.size()) {
        // The messages leave the server only when it answers QUIT: until then a failure takes
        // back every DELE.
        Ask(QStringLiteral("QUIT"), Pop3Reader::Shape::Status, &Pop3Session::JobQuitAnswered,
            Stage::Fetch);
        return;
    }
    m_jobDeleting = true;
    Ask(QStringLiteral("DELE ") + QString::number(m_jobNumbers[m_jobNext]),
        Pop3Reader::Shape::Status, &Pop3Session::JobDeleAnswered, Stage::Fetch);
}

void Pop3Session::JobDeleAnswered(const Reply& reply)
{
    if (reply.verdict != Pop3Reader::Verdict::Positive) {
        FetchFailure(ReplyText::StatusLine(reply.bytes));
        return;
    }
    ++m_jobNext;
    DeleteNext();
}

void Pop3Session::JobQuitAnswered(const Reply& reply)
{
    const QString line = ReplyText::StatusLine(reply.bytes);
    if (reply.verdict != Pop3Reader::Verdict::Positive) {
        // RFC 1939 §6: some of the messages may have been removed, or none. The next pass
        // shows which are still there. QUIT has been said: nothing more is.
        m_jobDeleting = false;
        m_quitting = true;
        FetchFailure(line);
        return;
    }
    Log(EndedLine(line));
    m_jobDeleting = false;
    for (const QByteArray& id : std::as_const(m_job->ids))
        if (!m_job->gone.contains(id))
            m_job->done.append(id);
    LogLine(QStringLiteral("サーバーから削除しました: ") + QString::number(m_job->done.size()) +
            QStringLiteral("通"));
    // The server closes the connection now, as QUIT asks it to.
    m_quitting = true;
    Await(&Pop3Session::QuitAnswered, Stage::Quit);
}

bool Pop3Session::AbandonJob()
{
    if (m_job && m_quitting) {
        Finish(); // QUIT has been answered already
        return true;
    }
    if (!m_job || !m_jobDeleting)
        return false;
    // Messages marked with DELE are deleted by QUIT; a conversation that ends without one
    // leaves every message where it was (RFC 1939 §6). So the connection is closed unsaid.
    m_jobDeleting = false;
    LogLine(QStringLiteral("削除を取り消すため、QUIT を送らずに接続を切りました"));
    Finish();
    return true;
}
