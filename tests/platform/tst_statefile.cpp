/*
 * Exercises StateFile on real paths in a temporary folder: where the file goes, how it is written,
 * when a read or write is refused, and how a broken file is moved away. init() runs before each
 * test and each data row and gives it a fresh folder, so at the start neither the file at Path()
 * nor its parent folder exists. Results are judged from the disk, through lstat() and QFileInfo,
 * as well as from what StateFile returns.
 */
#include "platform/ProgramInfo.h"
#include "platform/StateFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// The state file on disk: its place, its permissions, and what is never read or written.
class tst_StateFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void placeFollowsTheStateFolder();
    void writtenForItsOwnerAlone();
    void refusedWhenRead_data();
    void refusedWhenRead();
    void notWrittenThroughALinkOrOverAFolder();
    void setAsideKeepsEveryBrokenFile();

private:
    QString Path() const { return m_dir->path() + QStringLiteral("/mirobu/mirobu.state"); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

namespace {

// lstat() looks at the entry itself and not at what a link points to. The mask 07777 drops the
// file type and keeps the permission bits, so the result compares directly with 0600; -1, which no
// masked mode can equal, marks a failed call.
int Mode(const QString& path)
{
    struct stat info
    {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777)
                                                                    : -1;
}

} // namespace

void tst_StateFile::init() { m_dir = std::make_unique<QTemporaryDir>(); }

void tst_StateFile::placeFollowsTheStateFolder()
{
    // Named after the program, as its settings file is.
    const QString name = ProgramInfo::ProgramName();
    // For a program named "x" this is "/x/x.state".
    const QString file = u'/' + name + u'/' + name + QStringLiteral(".state");
    qputenv("XDG_STATE_HOME", m_dir->path().toUtf8());
    QCOMPARE(StateFile::DefaultPath(), m_dir->path() + file);
    // A relative value is to be ignored, as the base directory rule says.
    qputenv("XDG_STATE_HOME", "relative/state");
    QCOMPARE(StateFile::DefaultPath(), QDir::homePath() + QStringLiteral("/.local/state") + file);
    qunsetenv("XDG_STATE_HOME");
}

void tst_StateFile::writtenForItsOwnerAlone()
{
    // With a mask of 0 the system takes no permission bits away, so 0600 and 0700 below can only
    // come from StateFile. The mask belongs to the whole process and is put back before the first
    // check, because a failing QVERIFY leaves the function at once.
    const mode_t mask = ::umask(0);
    QString error;
    const bool written = StateFile::Write(Path(), "state", &error);
    ::umask(mask);
    QVERIFY2(written, qPrintable(error));
    QCOMPARE(Mode(Path()), 0600);
    QCOMPARE(Mode(QFileInfo(Path()).absolutePath()), 0700);
    const StateFile::ReadResult read = StateFile::Read(Path());
    QCOMPARE(read.bytes, QByteArray("state"));
    QVERIFY(read.problem.isEmpty());
    QVERIFY(!read.missing);

    // Replaced whole: no temporary file is left beside it.
    QVERIFY(StateFile::Write(Path(), "again"));
    QCOMPARE(QDir(QFileInfo(Path()).absolutePath()).entryList(QDir::Files),
             QStringList{"mirobu.state"});

    // A file that is not there sets missing and gives no problem text, unlike a file that is
    // refused.
    const StateFile::ReadResult none = StateFile::Read(m_dir->path() + QStringLiteral("/none"));
    QVERIFY(none.missing);
    QVERIFY(none.problem.isEmpty());
}

void tst_StateFile::refusedWhenRead_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("link") << "link";
    QTest::newRow("folder") << "folder";
    QTest::newRow("too large") << "large";
    QTest::newRow("another user's") << "foreign";
}

void tst_StateFile::refusedWhenRead()
{
    QFETCH(QString, kind);
    QDir().mkpath(QFileInfo(Path()).absolutePath());
    const QString target = m_dir->path() + QStringLiteral("/elsewhere");
    // The target is itself a good state file, so in the link row only the link can be the reason
    // for the refusal.
    QVERIFY(StateFile::Write(target, "someone's data"));
    if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(target, Path()));
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(Path()));
    } else if (kind == QLatin1String("large")) {
        QFile file(Path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(StateFile::MaxSize + 1));
    } else {
        if (::geteuid() != 0)
            QSKIP("changing a file's owner needs root");
        // Written by StateFile first, so that the content and mode are good and the owner is the
        // only thing that differs.
        QVERIFY(StateFile::Write(Path(), "state"));
        QCOMPARE(::chown(QFile::encodeName(Path()).constData(), 65534, 65534), 0);
    }
    const StateFile::ReadResult read = StateFile::Read(Path());
    QVERIFY(read.bytes.isEmpty());
    QVERIFY(!read.problem.isEmpty());
    QVERIFY(!read.missing);
}

void tst_StateFile::notWrittenThroughALinkOrOverAFolder()
{
    QDir().mkpath(QFileInfo(Path()).absolutePath());
    const QString target = m_dir->path() + QStringLiteral("/elsewhere");
    QVERIFY(StateFile::Write(target, "someone's data"));
    QVERIFY(QFile::link(target, Path()));
    QString error;
    QVERIFY(!StateFile::Write(Path(), "state", &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(StateFile::Read(target).bytes, QByteArray("someone's data"));
    QVERIFY(QFileInfo(Path()).isSymLink());

    // remove() deletes the link and not its target, which frees the name for a folder.
    QFile::remove(Path());
    QVERIFY(QDir().mkpath(Path()));
    QVERIFY(!StateFile::Write(Path(), "state"));
    QVERIFY(QFileInfo(Path()).isDir());
}

void tst_StateFile::setAsideKeepsEveryBrokenFile()
{
    QVERIFY(StateFile::SetAside(Path()).isEmpty()); // nothing there, nothing moved
    QVERIFY(StateFile::Write(Path(), "first"));
    QCOMPARE(StateFile::SetAside(Path()), Path() + QStringLiteral(".broken"));
    QVERIFY(StateFile::Write(Path(), "second"));
    // The name ".broken" is already taken by "first", so the second file gets a number and the
    // earlier copy keeps its content.
    QCOMPARE(StateFile::SetAside(Path()), Path() + QStringLiteral(".broken-2"));
    QVERIFY(!QFileInfo::exists(Path()));
    QCOMPARE(StateFile::Read(Path() + QStringLiteral(".broken")).bytes, QByteArray("first"));
    QCOMPARE(StateFile::Read(Path() + QStringLiteral(".broken-2")).bytes, QByteArray("second"));
}

QTEST_GUILESS_MAIN(tst_StateFile)
#include "tst_statefile.moc"
