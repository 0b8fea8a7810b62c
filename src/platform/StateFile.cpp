#include "platform/StateFile.h"

#include "platform/ProgramInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace StateFile {

namespace {

QByteArray Native(const QString& path) { return QFile::encodeName(path); }

} // namespace

QString DefaultPath()
{
    // Qt 6.4 has no standard location for state; the XDG base directory rule is short.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    const QString name = ProgramInfo::ProgramName();
    return base + u'/' + name + u'/' + name + QStringLiteral(".state");
}

ReadResult Read(const QString& path)
{
    ReadResult result;
    // O_NOFOLLOW: a link at the path is not ours to read, whatever it leads to.
    const int fd = ::open(Native(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            result.missing = true;
            return result;
        }
        result.problem =
            errno == ELOOP ? QStringLiteral("リンクです") : QStringLiteral("読めません");
        return result;
    }
    struct stat info
    {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        result.problem = QStringLiteral("ファイルではありません");
        return result;
    }
    if (info.st_uid != ::geteuid()) {
        ::close(fd);
        result.problem = QStringLiteral("ユーザーのファイルではありません");
        return result;
    }
    if (info.st_size > MaxSize) {
        ::close(fd);
        result.problem = QStringLiteral("大きすぎます");
        return result;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        result.problem = QStringLiteral("読めません");
        return result;
    }
    // Read no more than the limit even if the file grows meanwhile.
    result.bytes = file.read(MaxSize + 1);
    if (result.bytes.size() > MaxSize) {
        result.bytes.clear();
        result.problem = QStringLiteral("大きすぎます");
    }
    return result;
}

bool Write(const QString& path, const QByteArray& bytes, QString* error)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        if (error)
            *error = QStringLiteral("フォルダを作れません: ") + folder;
        return false;
    }
    ::chmod(Native(folder).constData(), 0700);
    // A link or a folder at the path is left alone rather than replaced.
    struct stat entry
    {};
    if (::lstat(Native(path).constData(), &entry) == 0 && !S_ISREG(entry.st_mode)) {
        if (error)
            *error = QStringLiteral("ファイルではありません: ") + path;
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

QString SetAside(const QString& path)
{
    struct stat entry
    {};
    if (::lstat(Native(path).constData(), &entry) != 0)
        return {};
    QString aside = path + QStringLiteral(".broken");
    for (int n = 2; ::lstat(Native(aside).constData(), &entry) == 0; ++n) {
        if (n > 100)
            return {}; // so many kept already: this one stays where it is
        aside = path + QStringLiteral(".broken-") + QString::number(n);
    }
    if (::rename(Native(path).constData(), Native(aside).constData()) != 0)
        return {};
    return aside;
}

} // namespace StateFile
