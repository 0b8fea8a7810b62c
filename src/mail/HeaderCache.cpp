#include "mail/HeaderCache.h"

#include "mail/Pop3Listing.h"

#include <QSet>

#include <charconv>

namespace {

// QString::number goes through the locale's number formatting; a size is plain digits.
QString SizeText(qint64 size)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, size).ptr;
    return QString::fromLatin1(digits, end - digits);
}

} // namespace

void MailboxHeaders::BeginPass(const QByteArrayList& ids)
{
    Settle();
    m_texts.clear();
    // The same ids as the pass before, in the same order: nothing has come or gone, and the ids
    // need no counting.
    const bool unchanged = !ids.isEmpty() && m_restored.isEmpty() && ids == m_lastIds;
    m_ids = ids;
    m_unchanged = unchanged && m_lastRows.size() == ids.size();
    if (!m_unchanged)
        m_lastRows.clear();
    if (unchanged)
        return;
    const QSet<QByteArray> listed(ids.cbegin(), ids.cend());
    // Rows told in an earlier run whose texts must be made anew are built when the server first
    // lists again, and only those it still holds; a pass without ids may compare them all by
    // their texts.
    BuildRestored(ids.isEmpty() ? nullptr : &listed);
    if (ids.isEmpty())
        return; // ids are for good, so those known stay known for a pass that has them again
    for (auto it = m_byId.begin(); it != m_byId.end();) {
        if (listed.contains(it.key())) {
            ++it;
            continue;
        }
        m_sources.remove(it.key());
        it = m_byId.erase(it);
        m_changed = true;
    }
}

QByteArrayList MailboxHeaders::UniqueIds(const QByteArray& listing, int count,
                                         Pop3Listing::UniqueIdReader* reader)
{
    Settle();
    // Kept as it came (some twenty bytes a message) and compared whole, which costs less than
    // reading its lines or any digest of it.
    m_listing = listing;
    if (!m_lastIds.isEmpty() && m_lastIds.size() == count && m_listing == m_lastListing)
        return m_lastIds;
    return reader ? reader->Finish(listing, count) : Pop3Listing::ParseUniqueIds(listing, count);
}

const QList<MailRow>* MailboxHeaders::UnchangedRows() const
{
    return m_unchanged ? &m_lastRows : nullptr;
}

void MailboxHeaders::KeepListedRows(const QList<MailRow>& rows)
{
    m_lastRows.clear();
    if (!m_keepingRows || !AllKnown() || rows.size() != m_ids.size())
        return;
    // Rows new in this pass are not new in the next.
    for (const MailRow& row : rows)
        if (row.IsNew)
            return;
    m_lastRows = rows;
}

bool MailboxHeaders::AllKnown() const
{
    // The rows kept are those of ids listed in this pass, each id once.
    return !m_ids.isEmpty() && m_byId.size() == m_ids.size();
}

const MailRow* MailboxHeaders::Known(int n) const
{
    if (n < 1 || n > m_ids.size())
        return nullptr;
    const auto it = m_byId.constFind(m_ids[n - 1]);
    return it == m_byId.cend() ? nullptr : &*it;
}

QByteArray MailboxHeaders::IdOf(int n) const
{
    return n >= 1 && n <= m_ids.size() ? m_ids[n - 1] : QByteArray();
}

void MailboxHeaders::Listed(int n, MailRow& row, QByteArrayView reply)
{
    if (n >= 1 && n <= m_ids.size()) {
        const QByteArray& id = m_ids[n - 1];
        const auto it = m_byId.find(id);
        if (it != m_byId.end()) {
            row.IsNew = false;
            return;
        }
        row.IsNew = m_previousHadIds || !ListedBefore(row);
        if (!m_keepingRows)
            return;
        MailRow kept = row;
        kept.Server.clear(); // the account's host is read again for every row
        m_byId.insert(id, kept);
        if (m_remembering && !reply.isEmpty())
            m_sources.insert(id, RowSource(reply));
        m_changed = true;
        return;
    }
    row.IsNew = !ListedBefore(row);
    ++m_texts[ContentKey(row)];
}

void MailboxHeaders::Forget(const QByteArrayList& ids)
{
    Settle();
    m_lastRows.clear();
    for (const QByteArray& id : ids) {
        const bool known = m_byId.remove(id) + m_sources.remove(id) + m_restored.remove(id) > 0;
        m_changed = m_changed || known;
    }
}

void MailboxHeaders::EndPass()
{
    m_previousHadIds = !m_ids.isEmpty();
    m_previousTexts = m_previousHadIds ? QHash<QString, int>() : std::move(m_texts);
    m_texts.clear();
    // Kept while every id has its row: the next pass that lists the same ids is known at once.
    m_lastIds = m_keepingRows && AllKnown() ? std::move(m_ids) : QByteArrayList();
    m_lastListing = m_lastIds.isEmpty() ? QByteArray() : std::move(m_listing);
    if (m_lastIds.isEmpty())
        m_lastRows.clear();
    m_unchanged = false;
    m_listing.clear();
    m_ids.clear();
}

void MailboxHeaders::SetRemembering(bool remembering)
{
    m_remembering = remembering;
    if (!remembering)
        m_sources.clear();
}

QList<RememberedMessage> MailboxHeaders::Remembered() const
{
    Settle();
    QList<RememberedMessage> messages = m_restored.values();
    messages.reserve(messages.size() + m_sources.size());
    for (auto it = m_sources.cbegin(); it != m_sources.cend(); ++it) {
        const auto row = m_byId.constFind(it.key());
        if (row != m_byId.cend())
            messages.append({it.key(), row->Size.toLongLong(), it.value(),
                             RememberedTexts{row->Sender, row->Subject, row->Date}});
    }
    return messages;
}

RestoredMailbox MailboxHeaders::Prepare(const RememberedMailbox& mailbox, bool remembering)
{
    RestoredMailbox restored{mailbox.key, {}, {}, {}};
    restored.rows.reserve(mailbox.messages.size());
    if (remembering)
        restored.sources.reserve(mailbox.messages.size());
    for (const RememberedMessage& message : mailbox.messages) {
        if (!message.texts) {
            // Built by another version: decoded when the server lists the message again, and
            // mail gone meanwhile costs nothing.
            restored.toBuild.insert(message.id, message);
            continue;
        }
        MailRow row;
        row.Size = SizeText(message.size);
        row.Sender = message.texts->sender;
        row.Subject = message.texts->subject;
        row.Date = message.texts->date;
        CutLongValues(row); // what another file holds is not trusted to be short
        restored.rows.insert(message.id, std::move(row));
        if (remembering)
            restored.sources.insert(message.id, message.header);
    }
    return restored;
}

void MailboxHeaders::Restore(RestoredMailbox&& restored)
{
    m_lastRows.clear();
    // Nothing kept yet, as at the start: taken whole.
    if (m_byId.isEmpty())
        m_byId = std::move(restored.rows);
    else
        m_byId.insert(restored.rows);
    if (m_remembering) {
        if (m_sources.isEmpty())
            m_sources = std::move(restored.sources);
        else
            m_sources.insert(restored.sources);
    }
    m_restored.insert(restored.toBuild);
    // Told in an earlier run: a pass with ids finds them known.
    m_previousHadIds = true;
}

void MailboxHeaders::BuildRestored(const QSet<QByteArray>* listed)
{
    for (const RememberedMessage& message : std::as_const(m_restored)) {
        if (listed && !listed->contains(message.id)) {
            m_changed = true; // gone from the server: no longer remembered
            continue;
        }
        MailRow row = BuildMailRow(message.header, QString());
        row.Size = QString::number(message.size);
        CutLongValues(row);
        m_byId.insert(message.id, row);
        if (m_remembering)
            m_sources.insert(message.id, message.header);
        m_changed = true; // so that the file keeps the texts of this version
    }
    m_restored.clear();
}

bool MailboxHeaders::ListedBefore(const MailRow& row)
{
    if (m_previousHadIds) {
        // The previous pass went by ids: its rows are those kept. A pass without ids is rare, so
        // the texts of those rows are counted only when one comes.
        if (m_previousTexts.isEmpty())
            for (const MailRow& known : std::as_const(m_byId))
                ++m_previousTexts[ContentKey(known)];
    }
    const auto it = m_previousTexts.find(ContentKey(row));
    if (it == m_previousTexts.end() || *it == 0)
        return false;
    --*it;
    return true;
}

QString MailboxHeaders::ContentKey(const MailRow& row)
{
    const QChar separator(0x1F);
    return row.Size + separator + row.Sender + separator + row.Subject + separator + row.Date;
}

MailboxHeaders& HeaderCache::For(const QString& host, quint16 port, const QString& user)
{
    return For(Key(host, port, user));
}

MailboxHeaders& HeaderCache::For(const QString& key)
{
    std::shared_ptr<MailboxHeaders>& mailbox = m_mailboxes[key];
    if (!mailbox) {
        mailbox = std::make_shared<MailboxHeaders>();
        mailbox->m_owner = this;
        mailbox->m_key = key;
        mailbox->SetRemembering(m_remembering);
        mailbox->SetKeepingRows(m_keepingRows);
    }
    return *mailbox;
}

void HeaderCache::SetRemembering(bool remembering)
{
    m_remembering = remembering;
    for (const auto& mailbox : std::as_const(m_mailboxes))
        mailbox->SetRemembering(remembering);
}

QList<RememberedMailbox> HeaderCache::Remembered() const
{
    Settle();
    QList<RememberedMailbox> mailboxes;
    for (auto it = m_mailboxes.cbegin(); it != m_mailboxes.cend(); ++it)
        mailboxes.append({it.key(), it.value()->Remembered()});
    return mailboxes;
}

void HeaderCache::Restore(QList<RestoredMailbox>&& mailboxes)
{
    for (RestoredMailbox& mailbox : mailboxes)
        For(mailbox.key).Restore(std::move(mailbox));
}

void HeaderCache::SetKeepingRows(bool keeping)
{
    m_keepingRows = keeping;
    for (const auto& mailbox : std::as_const(m_mailboxes))
        mailbox->SetKeepingRows(keeping);
}

bool HeaderCache::TakeChanged()
{
    Settle();
    bool changed = false;
    for (const auto& mailbox : std::as_const(m_mailboxes))
        changed = mailbox->TakeChanged() || changed;
    return changed;
}

QString HeaderCache::Key(const QString& host, quint16 port, const QString& user)
{
    return host + u'\n' + QString::number(port) + u'\n' + user;
}
