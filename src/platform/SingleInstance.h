#pragma once

#include <QString>

// Tells whether another instance of the program runs for this user. The lock is a file in the
// user's private runtime folder, and a second one beside the settings file, for starts that see
// different runtime folders; each is held with a kernel lock for as long as the instance lives: the
// kernel lets go of it when the process ends however it ends, so whatever a file holds that no
// live instance has locked (left by a crash, empty, garbage, written on another host, or a
// directory in its place) is taken over.
class SingleInstance
{
public:
    enum class Result {
        Acquired,    // this is the only instance; the lock is held until destruction
        Running,     // another instance holds the lock
        Unavailable, // no lock can be had here at all (see ErrorString)
    };

    explicit SingleInstance(const QString& name);
    virtual ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // The user's private runtime folder, which holds the lock and the running instance's command
    // channel, so that both are found in the same place: XDG_RUNTIME_DIR when it is set and
    // private; else the folder a login session gives this user (/run/user/<uid>), so that a
    // start without the variable meets the instance started with it; else a folder of the
    // program's own in the temporary folder, created for the user alone. A folder counts as
    // private when it is a real directory of the user's that nobody else may enter. Empty when
    // no private folder can be had.
    static QString Folder();
    // Where a login session makes each user's runtime folder (/run/user); tests point it at a
    // folder of their own.
    static void SetLoginFolders(const QString& base) { s_loginFolders = base; }

    Result Acquire();
    // True when this is the only instance.
    bool TryAcquire() { return Acquire() == Result::Acquired; }
    QString LockPath() const { return m_path; }
    // Why the lock could not be had, after Unavailable.
    QString ErrorString() const { return m_error; }

    // The second lock, in the folder of the settings file; empty when that folder is not the
    // user's own.
    QString SettingsLockPath() const { return m_settingsPath; }
    // The folder of the program's settings file when it is the user's own and nobody else may
    // write to it (created if missing); empty otherwise.
    static QString SettingsFolder(const QString& name);

protected:
    // Takes the kernel's lock on the open lock file at the path without waiting: 0, or the
    // error. Between the file's opening and its lock another start may replace or remove it.
    virtual int TakeLock(int fd, const QString& path);

private:
    Result Lock(const QString& path, int* fd);

    static inline QString s_loginFolders = QStringLiteral("/run/user");

    QString m_path;
    QString m_settingsPath;
    QString m_error;
    int m_fd = -1;
    int m_settingsFd = -1;
};
