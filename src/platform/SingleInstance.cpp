#include "platform/SingleInstance.h"

#include <QDir>
#include <QStandardPaths>

QString SingleInstance::Folder()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return dir.isEmpty() ? QDir::tempPath() : dir;
}

SingleInstance::SingleInstance(const QString& name)
    : m_path(Folder() + u'/' + name + QStringLiteral(".lock"))
{}

bool SingleInstance::TryAcquire()
{
    m_lock = std::make_unique<QLockFile>(m_path);
    // A running instance's lock never grows stale with age; only a dead owner makes it stale.
    m_lock->setStaleLockTime(0);
    return m_lock->tryLock(0);
}
