#include "platform/SingleInstance.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QSysInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString SystemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// This host's name as a part of a file name.
QString HostPart()
{
    QString host = QSysInfo::machineHostName();
    for (QChar& c : host)
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != u'-' && c != u'.')
            c = u'_';
    return host.isEmpty() ? QStringLiteral("localhost") : host;
}

bool IsPrivateFolder(const QString& path)
{
    struct stat info
    {};
    return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &info) == 0 &&
           S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

} // namespace

QString SingleInstance::Folder()
{
    const QString fromSession = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (IsPrivateFolder(fromSession))
        return fromSession;
    const QString uid = QString::number(::geteuid());
    const QString login = s_loginFolders + u'/' + uid;
    if (IsPrivateFolder(login))
        return login;
    const QString own = QDir::tempPath() + QStringLiteral("/mirobu-") + uid;
    // An existing folder of that name is used only if it passes the same test: in a shared
    // temporary folder anyone may have made it first.
    ::mkdir(QFile::encodeName(own).constData(), 0700);
    return IsPrivateFolder(own) ? own : QString();
}

SingleInstance::SingleInstance(const QString& name)
{
    const QString folder = Folder();
    if (!folder.isEmpty())
        m_path = folder + u'/' + name + QStringLiteral(".lock");
    const QString settings = SettingsFolder(name);
    if (!settings.isEmpty())
        m_settingsPath = settings + u'/' + name + u'-' + HostPart() + QStringLiteral(".lock");
}

SingleInstance::~SingleInstance()
{
    if (m_fd < 0)
        return;
    // Removed while still locked, so no other start can lock the file on its way out.
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
    if (m_settingsFd >= 0) {
        ::unlink(QFile::encodeName(m_settingsPath).constData());
        ::close(m_settingsFd);
    }
}

QString SingleInstance::SettingsFolder(const QString& name)
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (base.isEmpty())
        return {};
    const QString folder = base + u'/' + name;
    QDir().mkpath(folder); // the settings file goes there too
    // Followed if a link (a configuration folder kept elsewhere is common), but only the
    // user's own folder that nobody else may write to holds the lock.
    struct stat info
    {};
    if (::stat(QFile::encodeName(folder).constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || (info.st_mode & 022) != 0)
        return {};
    return folder;
}

SingleInstance::Result SingleInstance::Acquire()
{
    if (m_fd >= 0)
        return Result::Acquired;
    if (m_path.isEmpty()) {
        m_error = QStringLiteral("no private runtime folder (XDG_RUNTIME_DIR, /run/user or ") +
                  QDir::tempPath() + QStringLiteral(") can be used");
        return Result::Unavailable;
    }
    int fd = -1;
    const Result result = Lock(m_path, &fd);
    if (result != Result::Acquired)
        return result;
    // Two starts may see different runtime folders (one with XDG_RUNTIME_DIR, one without,
    // or each with its own), yet share the settings: the second lock, beside the settings file,
    // is the same for both. It is this host's, as the runtime folder is: a home shared over the
    // network lets each host run its own instance.
    if (!m_settingsPath.isEmpty()) {
        // Where that folder allows no lock (some network file systems), the runtime folder's
        // lock is all there is, as before.
        int settingsFd = -1;
        const QString error = m_error;
        const Result beside = Lock(m_settingsPath, &settingsFd);
        if (beside == Result::Running) {
            ::unlink(QFile::encodeName(m_path).constData());
            ::close(fd);
            return beside;
        }
        m_error = error;
        m_settingsFd = settingsFd;
    }
    m_fd = fd;
    return Result::Acquired;
}

int SingleInstance::TakeLock(int fd, const QString&)
{
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

SingleInstance::Result SingleInstance::Lock(const QString& lockPath, int* lockFd)
{
    const QByteArray path = QFile::encodeName(lockPath);
    // A few rounds: another start may remove or replace the file between our steps.
    for (int round = 0; round < 5; ++round) {
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int error = errno;
            // Nothing of ours lives in a directory or a link in the lock's place; an empty
            // directory goes, anything with contents stays and the lock cannot be had.
            if ((error == EISDIR || error == ELOOP) &&
                (::rmdir(path.constData()) == 0 || ::unlink(path.constData()) == 0))
                continue;
            m_error = lockPath + QStringLiteral(": ") + SystemError(error);
            return Result::Unavailable;
        }
        if (const int error = TakeLock(fd, lockPath); error != 0) {
            ::close(fd);
            if (error == EWOULDBLOCK)
                return Result::Running;
            m_error = lockPath + QStringLiteral(": ") + SystemError(error);
            return Result::Unavailable;
        }
        // The lock counts only if the file locked is still the one at the path.
        struct stat held
        {};
        struct stat named
        {};
        if (::fstat(fd, &held) != 0 || ::lstat(path.constData(), &named) != 0 ||
            held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
            ::close(fd);
            continue;
        }
        if (!S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) {
            ::close(fd);
            m_error = lockPath + QStringLiteral(": not a file of this user's");
            return Result::Unavailable;
        }
        ::fchmod(fd, 0600);
        // Who holds it, for a person looking: the process, the program and the host.
        const QByteArray owner = QByteArray::number(qint64(::getpid())) + '\n' +
                                 QCoreApplication::applicationName().toUtf8() + '\n' +
                                 QSysInfo::machineHostName().toUtf8() + '\n';
        const bool noted = ::ftruncate(fd, 0) == 0 &&
                           ::write(fd, owner.constData(), size_t(owner.size())) == owner.size();
        Q_UNUSED(noted); // the lock holds whatever the file says
        *lockFd = fd;
        return Result::Acquired;
    }
    m_error = lockPath + QStringLiteral(": replaced again and again while it was being locked");
    return Result::Unavailable;
}
