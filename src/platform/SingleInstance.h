#pragma once

#include <QLockFile>
#include <QString>

#include <memory>

// Tells whether another instance of the program runs for this user. The lock lives in the user's
// runtime folder; a lock left behind by a run that crashed is stale (its process is gone) and is
// taken over.
class SingleInstance
{
public:
    explicit SingleInstance(const QString& name);
    // The user's runtime folder, which holds the lock and the running instance's command
    // channel, so that both are found in the same place.
    static QString Folder();
    // True when this is the only instance; it holds the lock until it is destroyed.
    bool TryAcquire();
    QString LockPath() const { return m_path; }

private:
    QString m_path;
    std::unique_ptr<QLockFile> m_lock;
};
