// A job on listed messages in an IMAP conversation: once logged in, the folder is opened (read-
// only for a preview), the messages are found by their UIDs, and the job is done to exactly
// those, instead of the listing.
#include "mail/ImapFolderName.h"
#include "mail/ImapSession.h"

#include <algorithm>

namespace {

using Status = ImapResponse::Status;

const QString CrLf = QStringLiteral("\r\n");

QString EndedLine(const QString& line) { return line.endsWith(u'\n') ? line : line + CrLf; }

bool IsSevenBit(const QByteArray& text)
{
    return std::all_of(text.cbegin(), text.cend(), [](char c) { return c > 0; });
}

} // namespace

void ImapSession::SetJob(const MailJob& job) { m_job = std::make_unique<MailJob>(job); }

const MailJob* ImapSession::Job() const { return m_job.get(); }

void ImapSession::BeginJob()
{
    for (const QByteArray& id : std::as_const(m_job->ids)) {
        bool ok = false;
        const quint32 uid = id.toUInt(&ok);
        if (ok && uid > 0 && !m_jobUids.contains(uid))
            m_jobUids.append(uid);
    }
    // A preview opens the folder read-only, as the check does: nothing it fetches sets \Seen.
    const QByteArray verb = m_job->kind == MailJob::Kind::Preview ? "EXAMINE" : "SELECT";
    const QByteArrayList command =
        Arguments(verb, {ImapFolderName::Encode(m_account.Folder)}, false);
    m_uidValidity = 0;
    Ask(command.constFirst().chopped(2), &ImapSession::JobOpened, Stage::Fetch);
}

QByteArray ImapSession::JobUidSet(const QList<quint32>& uids)
{
    QByteArrayList set;
    for (const quint32 uid : uids)
        set << QByteArray::number(uid);
    return set.join(',');
}

void ImapSession::JobOpened(const Response& response)
{
    if (response.status != Status::Ok) {
        const bool noCode = response.status == Status::No && response.code.isEmpty();
        FetchFailure(LineShown(response.line), Advice(noCode ? "NONEXISTENT" : response.code));
        return;
    }
    Log(EndedLine(LineShown(response.line)));
    // The UIDs were listed under one UIDVALIDITY: under another they name other messages, and
    // without one nothing says which messages they name.
    if (m_job->uidValidity == 0 || m_uidValidity != m_job->uidValidity) {
        FetchFailure(m_job->uidValidity == 0
                         ? QStringLiteral("一覧のメールをサーバーで特定できません。"
                                          "もう一度チェックしてください")
                         : QStringLiteral("フォルダが作り直されたため、一覧のメールを特定でき"
                                          "ません。もう一度チェックしてください"));
        return;
    }
    if (m_jobUids.isEmpty()) {
        m_job->gone = m_job->ids;
        EndConversation();
        return;
    }
    if (m_job->kind == MailJob::Kind::Preview) {
        m_jobUids = {m_jobUids.first()};
        Ask("UID FETCH " + QByteArray::number(m_jobUids.first()) +
                " (RFC822.SIZE BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0." +
                QByteArray::number(MailJob::PreviewBytes) + ">)",
            &ImapSession::JobFetchAnswered, Stage::Fetch);
        return;
    }
    // Which of them are still there: UID STORE and UID EXPUNGE pass over the others in silence.
    m_jobFound.clear();
    Ask("UID SEARCH UID " + JobUidSet(m_jobUids), &ImapSession::JobSearchAnswered, Stage::Fetch);
}

void ImapSession::JobUntagged(const Response& response)
{
    if (response.name == "SEARCH" && m_then == &ImapSession::JobSearchAnswered) {
        for (const ImapValue& value : response.values)
            if (const std::optional<quint32> uid = value.Number(); uid && m_jobUids.contains(*uid))
                m_jobFound.insert(*uid);
    } else if (response.name == "LIST" && m_then == &ImapSession::JobListAnswered) {
        // * LIST (\HasNoChildren \Trash) "/" Trash
        const ImapValue attributes = response.values.value(0);
        if (response.malformed || attributes.kind != ImapValue::Kind::List || !m_jobTrash.isEmpty())
            return;
        const bool trash = std::any_of(attributes.items.cbegin(), attributes.items.cend(),
                                       [](const ImapValue& a) { return a.IsAtom("\\Trash"); });
        if (trash)
            m_jobTrash = response.values.value(2).Text();
    } else if (response.name == "FETCH" && m_then == &ImapSession::JobFetchAnswered) {
        const ImapValue list = response.values.value(0);
        if (response.malformed || list.kind != ImapValue::Kind::List)
            return;
        std::optional<quint32> uid;
        std::optional<quint32> size;
        QByteArray header;
        QByteArray text;
        bool hasText = false;
        for (qsizetype i = 0; i + 1 < list.items.size(); i += 2) {
            const ImapValue& name = list.items[i];
            const ImapValue& value = list.items[i + 1];
            const QByteArray upper = name.text.toUpper();
            if (name.IsAtom("UID"))
                uid = value.Number();
            else if (name.IsAtom("RFC822.SIZE"))
                size = value.Number();
            else if (name.kind == ImapValue::Kind::Atom && upper == "BODY[HEADER]")
                header = value.Text();
            else if (name.kind == ImapValue::Kind::Atom && upper.startsWith("BODY[TEXT]")) {
                text = value.Text();
                hasText = true;
            }
        }
        // Flag changes of other messages come as FETCH responses too.
        if (!uid || *uid != m_jobUids.first() || !hasText)
            return;
        m_job->message = header + text;
        m_job->cut = size ? qint64(*size) > qint64(m_job->message.size())
                          : text.size() >= MailJob::PreviewBytes;
        m_job->done = {QByteArray::number(*uid)};
    }
}

void ImapSession::JobFetchAnswered(const Response& response)
{
    if (response.status != Status::Ok) {
        FetchFailure(LineShown(response.line), Advice(response.code));
        return;
    }
    if (m_job->done.isEmpty())
        m_job->gone = m_job->ids; // expunged since it was listed
    EndConversation();
}

void ImapSession::JobSearchAnswered(const Response& response)
{
    if (response.status != Status::Ok) {
        FetchFailure(LineShown(response.line), Advice(response.code));
        return;
    }
    QList<quint32> found;
    for (const quint32 uid : std::as_const(m_jobUids))
        if (m_jobFound.contains(uid))
            found << uid;
        else
            m_job->gone << QByteArray::number(uid);
    m_jobUids = found;
    if (!m_job->gone.isEmpty())
        LogLine(QStringLiteral("サーバーにもう無いメール: ") + QString::number(m_job->gone.size()) +
                QStringLiteral("通"));
    if (m_jobUids.isEmpty()) {
        EndConversation();
        return;
    }
    if (m_job->kind == MailJob::Kind::MarkRead) {
        Ask("UID STORE " + JobUidSet(m_jobUids) + " +FLAGS.SILENT (\\Seen)",
            &ImapSession::JobStored, Stage::Fetch);
        return;
    }
    // A server that moves and names its Trash folder gets the messages there, as the user's
    // mail program would put them; the others have them deleted.
    if (m_capabilities.contains("MOVE") && m_capabilities.contains("SPECIAL-USE")) {
        m_jobTrash.clear();
        Ask("LIST (SPECIAL-USE) \"\" \"*\"", &ImapSession::JobListAnswered, Stage::Fetch);
        return;
    }
    JobMarkDeleted();
}

void ImapSession::JobListAnswered(const Response& response)
{
    // A refused LIST leaves deleting in place, which needs no folder.
    const QByteArray here = ImapFolderName::Encode(m_account.Folder);
    const bool inTrash =
        m_jobTrash == here || (m_jobTrash.compare("INBOX", Qt::CaseInsensitive) == 0 &&
                               here.compare("INBOX", Qt::CaseInsensitive) == 0);
    if (response.status != Status::Ok || m_jobTrash.isEmpty() || inTrash) {
        JobMarkDeleted();
        return;
    }
    const bool literalPlus = m_capabilities.contains("LITERAL+");
    const QByteArray tag = 'A' + QByteArray::number(++m_tags);
    const QByteArrayList pieces =
        Arguments(tag + " UID MOVE " + JobUidSet(m_jobUids), {m_jobTrash}, literalPlus);
    m_tag = tag;
    Await(&ImapSession::JobStored, Stage::Fetch);
    SendPieces(pieces, !literalPlus && !IsSevenBit(m_jobTrash));
}

void ImapSession::JobMarkDeleted()
{
    m_jobTrash.clear(); // deleted here, not moved
    Ask("UID STORE " + JobUidSet(m_jobUids) + " +FLAGS.SILENT (\\Deleted)",
        &ImapSession::JobMarkedDeleted, Stage::Fetch);
}

void ImapSession::JobMarkedDeleted(const Response& response)
{
    if (response.status != Status::Ok) {
        FetchFailure(LineShown(response.line), Advice(response.code));
        return;
    }
    if (m_capabilities.contains("UIDPLUS")) {
        Ask("UID EXPUNGE " + JobUidSet(m_jobUids), &ImapSession::JobExpunged, Stage::Fetch);
        return;
    }
    // A plain EXPUNGE would remove every message of the folder marked \Deleted, also those
    // another mail program marked and may still mean to undelete. The messages stay marked;
    // the user's mail program removes them when it empties the folder's deleted mail.
    m_job->note =
        QStringLiteral("サーバーが UIDPLUS に対応していないため、削除の印を付けました。"
                       "メールソフトで削除済みのメールを消去すると、サーバーから消えます");
    LogLine(m_job->note);
    JobStored(response);
}

void ImapSession::JobExpunged(const Response& response)
{
    if (response.status == Status::Ok) {
        JobStored(response);
        return;
    }
    // The messages stay as they were: not deleted, and not marked for it either.
    m_jobRefusal = response;
    Ask("UID STORE " + JobUidSet(m_jobUids) + " -FLAGS.SILENT (\\Deleted)",
        &ImapSession::JobUnmarked, Stage::Fetch);
}

void ImapSession::JobUnmarked(const Response&)
{
    FetchFailure(LineShown(m_jobRefusal.line), Advice(m_jobRefusal.code));
}

void ImapSession::JobStored(const Response& response)
{
    if (response.status != Status::Ok) {
        FetchFailure(LineShown(response.line), Advice(response.code));
        return;
    }
    Log(EndedLine(LineShown(response.line)));
    for (const quint32 uid : std::as_const(m_jobUids))
        m_job->done << QByteArray::number(uid);
    if (m_job->kind == MailJob::Kind::Delete)
        LogLine((m_jobTrash.isEmpty() ? QStringLiteral("サーバーから削除しました: ")
                                      : QStringLiteral("ごみ箱に移しました: ")) +
                QString::number(m_job->done.size()) + QStringLiteral("通"));
    else
        LogLine(QStringLiteral("既読にしました: ") + QString::number(m_job->done.size()) +
                QStringLiteral("通"));
    EndConversation();
}
