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
    // The mailboxes as the cache takes them, their rows made beside the read.
    std::optional<QList<RestoredMailbox>> mailboxes;
    QString why;
};

// Touches nothing but the file and what it returns, so that it may run on another thread.
MailMemory::Read MailMemory::ReadFile(const QString& path, bool remembering)
{
    Read read;
    read.file = StateFile::Read(path);
    read.why = read.file.problem;
    if (!read.file.missing && read.why.isEmpty())
        if (const auto parsed = MailState::Parse(read.file.bytes, &read.why)) {
            read.mailboxes.emplace();
            for (const RememberedMailbox& mailbox : *parsed)
                read.mailboxes->append(MailboxHeaders::Prepare(mailbox, remembering));
        }
    read.file.bytes.clear();
    return read;
}

QString MailMemory::Load(HeaderCache& cache)
{
    cache.SetRemembering(!m_readOnly);
    return Apply(cache, ReadFile(m_path, !m_readOnly));
}

void MailMemory::LoadLater(HeaderCache& cache, std::function<void(const QString&)> noted)
{
    cache.SetRemembering(!m_readOnly);
    auto read = std::make_shared<std::future<Read>>(
        std::async(std::launch::async, &MailMemory::ReadFile, m_path, !m_readOnly));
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
        cache.Restore(std::move(*read.mailboxes));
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
