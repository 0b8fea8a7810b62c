#include "mail/MailMemory.h"

#include "mail/HeaderCache.h"
#include "mail/MailState.h"
#include "platform/StateFile.h"

#include <future>
#include <memory>
#include <utility>

MailMemory::MailMemory(QString path, bool readOnly) : m_path(std::move(path)), m_readOnly(readOnly)
{}

struct MailMemory::Read
{
    StateFile::ReadResult file;
    std::optional<QList<RememberedMailbox>> mailboxes;
    // The mailboxes as the cache takes them, when they were made beside the read.
    std::optional<QList<RestoredMailbox>> prepared;
    QString why;
};

// Touches nothing but the file and what it returns, so that it may run on another thread.
MailMemory::Read MailMemory::ReadFile(const QString& path)
{
    Read read;
    read.file = StateFile::Read(path);
    read.why = read.file.problem;
    if (!read.file.missing && read.why.isEmpty())
        read.mailboxes = MailState::Parse(read.file.bytes, &read.why);
    read.file.bytes.clear();
    return read;
}

QString MailMemory::Load(HeaderCache& cache)
{
    cache.SetRemembering(!m_readOnly);
    return Apply(cache, ReadFile(m_path));
}

void MailMemory::LoadLater(HeaderCache& cache, std::function<void(const QString&)> noted)
{
    cache.SetRemembering(!m_readOnly);
    const bool remembering = !m_readOnly;
    auto read = std::make_shared<std::future<Read>>(
        std::async(std::launch::async, [path = m_path, remembering] {
            Read read = ReadFile(path);
            // The rows too are made here, and the cache only takes them.
            if (read.mailboxes) {
                read.prepared.emplace();
                for (const RememberedMailbox& mailbox : std::as_const(*read.mailboxes))
                    read.prepared->append(MailboxHeaders::Prepare(mailbox, remembering));
                read.mailboxes->clear();
            }
            return read;
        }));
    cache.RestoreLater([this, &cache, read, noted = std::move(noted)] {
        const QString note = Apply(cache, read->get());
        if (!note.isEmpty())
            noted(note);
    });
}

QString MailMemory::Apply(HeaderCache& cache, Read&& read)
{
    if (read.file.missing)
        return {};
    if (read.mailboxes) {
        if (read.prepared)
            cache.Restore(std::move(*read.prepared));
        else
            cache.Restore(*read.mailboxes);
        cache.TakeChanged();
        return {};
    }
    const QString& why = read.why;
    // What cannot be read is kept for whoever wants to look into it, and the program starts
    // afresh: the mail waiting now is told once more.
    if (m_readOnly)
        return QStringLiteral("メールの記録を読めません(%1): %2").arg(why, m_path);
    const QString aside = StateFile::SetAside(m_path);
    if (aside.isEmpty())
        return QStringLiteral("メールの記録を読めません(%1): %2").arg(why, m_path);
    return QStringLiteral("メールの記録を読めないため(%1)、%2 に移して新しく始めます")
        .arg(why, aside);
}

QString MailMemory::Save(HeaderCache& cache)
{
    if (m_readOnly)
        return {};
    const bool changed = cache.TakeChanged();
    if (!changed && !m_unsaved)
        return {};
    QString error;
    m_unsaved = !StateFile::Write(m_path, MailState::Serialize(cache.Remembered()), &error);
    if (!m_unsaved) {
        m_failureTold = false;
        return {};
    }
    if (std::exchange(m_failureTold, true))
        return {};
    return QStringLiteral("メールの記録を保存できません(%1)").arg(error);
}
