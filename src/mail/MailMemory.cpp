#include "mail/MailMemory.h"

#include "mail/HeaderCache.h"
#include "mail/MailState.h"
#include "platform/StateFile.h"

#include <utility>

MailMemory::MailMemory(QString path, bool readOnly) : m_path(std::move(path)), m_readOnly(readOnly)
{}

QString MailMemory::Load(HeaderCache& cache)
{
    cache.SetRemembering(!m_readOnly);
    const StateFile::ReadResult file = StateFile::Read(m_path);
    if (file.missing)
        return {};
    QString why = file.problem;
    if (why.isEmpty()) {
        if (const auto mailboxes = MailState::Parse(file.bytes, &why)) {
            cache.Restore(*mailboxes);
            cache.TakeChanged();
            return {};
        }
    }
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
