#pragma once

#include "mail/MailRow.h"
#include "mail/MailState.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <utility>

namespace Pop3Listing {
class UniqueIdReader;
}

// What a mailbox takes from the messages remembered of it, made apart from any mailbox so that it
// can be made on another thread: the rows of this row builder by id, the source of each (while
// remembering), and the messages whose rows are built when the server lists them again.
struct RestoredMailbox
{
    QString key;
    QHash<QByteArray, MailRow> rows;
    QHash<QByteArray, QByteArray> sources;
    QHash<QByteArray, RememberedMessage> toBuild;
};

// What the passes of this run have listed for one account: the row built for each message, by
// the message's unique id, so that a pass fetches only the headers of messages it has not seen;
// and which rows are new, that is not listed by the previous pass.
//
// A server without unique ids, or one whose id listing does not hold together in a pass, has
// every header fetched in that pass; its rows are then told new by their texts: a row is new
// when the previous pass listed no row with the same size, sender, subject and date (two equal
// rows in this pass need two in the previous one). Without ids that is the best guess there is,
// and it keeps a notification from coming again for the same mail every few minutes.
class MailboxHeaders
{
public:
    // The unique ids of a UIDL listing of count messages (Pop3Listing::ParseUniqueIds): those
    // of the pass before, unread, when it is the listing that pass read; else what `reader`,
    // which has seen the listing arrive, makes of it.
    QByteArrayList UniqueIds(const QByteArray& listing, int count,
                             Pop3Listing::UniqueIdReader* reader = nullptr);
    // The listing of the pass before when its ids are known, for a reader to leave unread.
    QByteArray LastListing() const
    {
        Settle();
        return m_lastIds.isEmpty() ? QByteArray() : m_lastListing;
    }
    // Starts a pass. ids: the unique id of each message by number, or empty when there are none
    // to trust. Rows of messages that the server no longer lists are dropped.
    void BeginPass(const QByteArrayList& ids);
    // The row that an earlier pass built for message n, or nullptr when its header must be
    // fetched. Its server text is empty; the conversation sets it.
    const MailRow* Known(int n) const;
    // Whether every message of this pass has a row from an earlier one.
    bool AllKnown() const;
    // The rows the last pass listed, one for each message in order, when this pass lists the
    // same ids and none of them was new then: the pass lists them again as they are, without a
    // look at any of them. Null otherwise.
    const QList<MailRow>* UnchangedRows() const;
    // The pass has listed these rows, one for each of its messages in order: kept (shared with
    // whoever holds them) for a next pass that finds nothing changed.
    void KeepListedRows(const QList<MailRow>& rows);
    // The unique id of message n in this pass, empty when the server gives none.
    QByteArray IdOf(int n) const;
    // The header cache's key of the mailbox.
    const QString& Key() const { return m_key; }
    // Whether rows are kept for the passes to come: a check that makes one pass and ends (the
    // command line's) keeps none, and holds its rows only in its list.
    void SetKeepingRows(bool keeping) { m_keepingRows = keeping; }
    // A row that this pass lists for message n, fetched or Known(): sets its IsNew and keeps it
    // for the passes to come. reply: the TOP reply of a row fetched in this pass, whose source
    // is kept when the mailbox is remembered across runs.
    void Listed(int n, MailRow& row, QByteArrayView reply = {});
    // Ends the pass, whether it reached every message or not. Rows of messages that it did not
    // reach stay known while the server lists them.
    void EndPass();

    int RowCount() const
    {
        Settle();
        return int(m_byId.size());
    }
    // The ids of the messages whose rows are kept.
    QByteArrayList KnownIds() const
    {
        Settle();
        return m_byId.keys();
    }
    // The messages have left the server (or the list, once read): their rows are no longer
    // kept, nor remembered across runs.
    void Forget(const QByteArrayList& ids);

    // Across runs: while remembering, the source of each row fetched is kept, so that the rows
    // can be written to the state file with their texts and taken again at the next start (or
    // built again from the source when another row builder wrote them). Restored rows are known
    // as those of a previous pass with ids: they are neither fetched nor told again.
    void SetRemembering(bool remembering);
    QList<RememberedMessage> Remembered() const;
    static RestoredMailbox Prepare(const RememberedMailbox& mailbox, bool remembering);
    void Restore(RestoredMailbox&& restored);
    // Whether the rows kept changed since the last call.
    bool TakeChanged()
    {
        Settle();
        return std::exchange(m_changed, false);
    }
    // The least number of seconds between logins that the server's CAPA gave, -1 when none.
    int loginDelay = -1;

private:
    static QString ContentKey(const MailRow& row);
    // Builds the rows of the restored messages, of those listed only when listed is given.
    void BuildRestored(const QSet<QByteArray>* listed);
    bool ListedBefore(const MailRow& row);

    // Lets the cache take what it restores later before this mailbox is looked at.
    void Settle() const;

    friend class HeaderCache;
    class HeaderCache* m_owner = nullptr;
    QString m_key;
    bool m_keepingRows = true;
    QHash<QByteArray, MailRow> m_byId;
    QHash<QByteArray, QByteArray> m_sources; // by id, while remembering
    // Told in an earlier run, not yet listed again in this one and without texts of this row
    // builder, by id.
    QHash<QByteArray, RememberedMessage> m_restored;
    bool m_remembering = false;
    bool m_changed = false;
    QByteArrayList m_ids;      // of the pass under way
    QByteArrayList m_lastIds;  // of the pass before, when it knew a row for each
    QByteArray m_listing;      // this pass's UIDL listing
    QByteArray m_lastListing;  // and the one of m_lastIds
    QList<MailRow> m_lastRows; // of m_lastIds, as that pass listed them
    bool m_unchanged = false;  // this pass lists m_lastIds
    // Rows counted by their texts: those of the previous pass when it had no ids to go by, and
    // those of the pass under way when it has none.
    QHash<QString, int> m_previousTexts;
    QHash<QString, int> m_texts;
    bool m_previousHadIds = true; // the first pass finds nothing either way
};

// One MailboxHeaders for every account of this run, by server, port and user name, so that
// reordering the accounts keeps what each of them has listed. The program in the notification
// area remembers them across runs in its state file (MailMemory).
//
// Each account's headers stay where they are while others are added, so the conversations of a
// pass, which run side by side, each hold their own.
class HeaderCache
{
public:
    HeaderCache() = default;
    // Its mailboxes know it.
    HeaderCache(const HeaderCache&) = delete;
    HeaderCache& operator=(const HeaderCache&) = delete;

    MailboxHeaders& For(const QString& host, quint16 port, const QString& user);
    MailboxHeaders& For(const QString& key);
    // The same mailbox has the same key: two accounts with one key are never checked at once.
    static QString Key(const QString& host, quint16 port, const QString& user);
    void Clear()
    {
        Settle();
        m_mailboxes.clear();
    }

    // Every mailbox, from now on and those made later.
    void SetRemembering(bool remembering);
    void SetKeepingRows(bool keeping);
    QList<RememberedMailbox> Remembered() const;
    void Restore(QList<RestoredMailbox>&& mailboxes);
    // Whether any mailbox changed since the last call.
    bool TakeChanged();
    // What `restore` puts into the cache (the state file, read meanwhile) is taken at the first
    // look at a mailbox or at what is remembered, whichever comes first.
    void RestoreLater(std::function<void()> restore) { m_pendingRestore = std::move(restore); }
    void Settle() const
    {
        if (m_pendingRestore)
            std::exchange(m_pendingRestore, {})();
    }

private:
    QHash<QString, std::shared_ptr<MailboxHeaders>> m_mailboxes;
    mutable std::function<void()> m_pendingRestore;
    bool m_remembering = false;
    bool m_keepingRows = true;
};

inline void MailboxHeaders::Settle() const
{
    if (m_owner)
        m_owner->Settle();
}
