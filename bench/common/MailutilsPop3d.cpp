/*
 * Runs a private mailutils pop3d on loopback with one mail user, everything it reads lying in a
 * temporary folder. SetUser() writes the password file, the APOP database and the mailbox; Start()
 * then picks a port, writes the configuration, starts the process and waits for its greeting.
 * Errors are kept as text in m_error, and once one is set, Start() refuses to launch the server,
 * so a failed setup shows up there at the latest.
 */
#include "common/MailutilsPop3d.h"

#include "support/ChildProcess.h"
#include "support/Pop3Greeting.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <crypt.h>
#include <pwd.h>
#include <unistd.h>

namespace {

constexpr char Domain[] = "bench.test";
constexpr int StartTimeoutMs = 10000;

// Port 0 lets the system choose a free port. The probe stops listening when it goes out of scope,
// which leaves the port for pop3d to bind.
quint16 FreePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// A SHA-512 crypt(3) hash, the form the virtual domain's password file wants.
QByteArray HashPassword(const QByteArray& password)
{
    static const char alphabet[] =
        "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // "$6$" selects SHA-512 in crypt(3); 16 random characters from the 64 of the alphabet follow
    // as the salt.
    QByteArray salt = "$6$";
    for (int i = 0; i < 16; ++i)
        salt += alphabet[QRandomGenerator::global()->bounded(64)];
    crypt_data data{};
    const char* hash = crypt_r(password.constData(), salt.constData(), &data);
    // A failed crypt_r() gives null or a string that does not begin with '$'; both become an empty
    // result, which SetUser() reports. The hash is copied because it lies in the local data.
    return hash && hash[0] == '$' ? QByteArray(hash) : QByteArray();
}

// One message of an mbox file: the "From " separator, the message with LF line ends and its
// "From " lines quoted, and an empty line.
QByteArray MboxEntry(const QByteArray& raw)
{
    QByteArray text = raw;
    text.replace("\r\n", "\n");
    if (!text.endsWith('\n'))
        text += '\n';
    QByteArray out = "From bench@example.jp Fri Mar  1 09:00:00 2024\n";
    for (const QByteArray& line : text.split('\n')) {
        QByteArray unquoted = line;
        // Lines already quoted get one more '>', so that quoting can be undone: "From " becomes
        // ">From " and ">From " becomes ">>From ". Looking only for a bare "From " would leave the
        // two indistinguishable.
        while (unquoted.startsWith('>'))
            unquoted.remove(0, 1);
        if (unquoted.startsWith("From "))
            out += '>';
        out += line + '\n';
    }
    // split() leaves an empty last piece after the final LF: it became the blank separator.
    return out;
}

} // namespace

MailutilsPop3d::MailutilsPop3d() : m_dir(QStringLiteral("/tmp/mirobu-pop3d-XXXXXX"))
{
    // Without root the server keeps the caller's own ids, and the chown() calls in SetUser()
    // change nothing.
    m_uid = getuid();
    m_gid = getgid();
    if (geteuid() == 0) {
        // pop3d takes the user's uid once logged in; as root it runs the session as nobody.
        if (const passwd* pw = getpwnam("nobody")) {
            m_uid = pw->pw_uid;
            m_gid = pw->pw_gid;
        }
        // Opens the folder for reading and entering, as the session no longer runs as its owner
        // and must still reach the mailbox below it.
        QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                QFileDevice::ExeOther);
    }
    // With both channels merged, Fail() finds the server's error output in the same readAll().
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    DieWithParent(m_process);
}

MailutilsPop3d::~MailutilsPop3d() { Stop(); }

QString MailutilsPop3d::Binary()
{
    const QString path = QStringLiteral("/usr/sbin/pop3d");
    return QFileInfo(path).isExecutable() ? path : QString();
}

QString MailutilsPop3d::LoginName() const { return QString::fromLatin1(m_user + '@' + Domain); }

// Needs to run before Start(), which serves what is written here. The user name is stored first
// because LoginName() and WriteMailbox() build on it.
void MailutilsPop3d::SetUser(const QByteArray& user, const QByteArray& password,
                             const QList<QByteArray>& messages)
{
    m_user = user;
    const QByteArray hash = HashPassword(password);
    if (hash.isEmpty())
        return Fail(QStringLiteral("crypt(3) gave no SHA-512 hash"));
    const QString home = m_dir.filePath(QStringLiteral("home/") + QString::fromLatin1(user));
    QDir().mkpath(home);
    QDir().mkpath(m_dir.filePath(QStringLiteral("domains")));
    // The virtual domain's password file, in passwd(5) form; the maildrop is <home>/INBOX.
    const QByteArray entry = user + ':' + hash + ':' + QByteArray::number(m_uid) + ':' +
                             QByteArray::number(m_gid) + "::" + QFile::encodeName(home) +
                             ":/dev/null\n";
    QFile passwd(m_dir.filePath(QStringLiteral("domains/")) + QLatin1String(Domain));
    if (!passwd.open(QIODevice::WriteOnly) || passwd.write(entry) != entry.size())
        return Fail(QStringLiteral("cannot write the password file"));
    // Closes the file so that the entry is on disk before another program reads it.
    passwd.close();
    // pop3d's greeting offers APOP, and a client that never sends a password readable in the
    // clear while APOP is offered logs in with it: the secret goes in pop3d's APOP database.
    QProcess popauth;
    popauth.start(QStringLiteral("/usr/bin/popauth"),
                  {QStringLiteral("--add"), QStringLiteral("--user"), LoginName(),
                   QStringLiteral("--password"), QString::fromLatin1(password),
                   QStringLiteral("--file"), m_dir.filePath(QStringLiteral("apop"))});
    if (!popauth.waitForFinished(10000) || popauth.exitStatus() != QProcess::NormalExit ||
        popauth.exitCode() != 0)
        return Fail(QStringLiteral("popauth could not write the APOP database: ") +
                    QString::fromLocal8Bit(popauth.readAllStandardError()));
    // The mailbox has to exist before the loop below can change its owner.
    WriteMailbox(messages);
    // The session locks the mailbox with a lock file beside it, as the user.
    for (const QString& path : {home, home + QStringLiteral("/INBOX")})
        if (chown(QFile::encodeName(path).constData(), m_uid, m_gid) != 0)
            Fail(QStringLiteral("cannot hand %1 to the mail user").arg(path));
}

bool MailutilsPop3d::WriteMailbox(const QList<QByteArray>& messages)
{
    QFile mbox(m_dir.filePath(QStringLiteral("home/") + QString::fromLatin1(m_user) +
                              QStringLiteral("/INBOX")));
    // WriteOnly empties an existing file, so the messages replace the earlier ones and an empty
    // list leaves an empty mailbox.
    if (!mbox.open(QIODevice::WriteOnly)) {
        Fail(QStringLiteral("cannot write the mailbox"));
        return false;
    }
    for (const QByteArray& raw : messages)
        mbox.write(MboxEntry(raw));
    return true;
}

// Fills the folder and port into the template, so m_port must be set before the call. The server
// stays in the foreground, which keeps it the direct child that m_process watches and Stop() ends.
bool MailutilsPop3d::WriteConfig()
{
    const QByteArray dir = QFile::encodeName(m_dir.path());
    QByteArray conf = R"(# A private server for one benchmark; nothing here comes from /etc.
mode daemon;
foreground yes;
pidfile @DIR@/pop3d.pid;
logging {
  syslog no;
};
tcp-wrappers {
  enable no;
};
virtdomain {
  passwd-dir @DIR@/domains;
};
apop-database-file @DIR@/apop;
auth {
  authorization virtdomain;
  authentication generic;
};
server 127.0.0.1:@PORT@ {
};
)";
    conf.replace("@DIR@", dir).replace("@PORT@", QByteArray::number(m_port));
    QFile file(m_dir.filePath(QStringLiteral("pop3d.conf")));
    if (!file.open(QIODevice::WriteOnly) || file.write(conf) != conf.size()) {
        Fail(QStringLiteral("cannot write the configuration"));
        return false;
    }
    return true;
}

// Returns true at once when the server is already running. Otherwise each start takes a new port
// and rewrites the configuration, so a port read before a restart no longer holds.
bool MailutilsPop3d::Start()
{
    if (m_process.state() != QProcess::NotRunning)
        return true;
    if (!m_error.isEmpty())
        return false;
    if (Binary().isEmpty()) {
        Fail(QStringLiteral("/usr/sbin/pop3d is not installed (Debian package mailutils-pop3d)"));
        return false;
    }
    m_port = FreePort();
    if (m_port == 0 || !WriteConfig())
        return false;
    // --config-file reads that file alone, never the site-wide one.
    m_process.start(Binary(), {QStringLiteral("--config-file=") +
                               m_dir.filePath(QStringLiteral("pop3d.conf"))});
    // This shows only that the program was launched; the greeting is what proves that it listens
    // and answers.
    if (!m_process.waitForStarted(5000)) {
        Fail(QStringLiteral("cannot run pop3d: ") + m_process.errorString());
        return false;
    }
    return WaitForGreeting();
}

// Waits up to ten seconds for a line with "+OK"; the helper gives back an error text on failure
// and nothing on success.
bool MailutilsPop3d::WaitForGreeting()
{
    if (const auto error = WaitForPop3Greeting(m_process, m_port, "+OK", StartTimeoutMs)) {
        Fail(*error);
        return false;
    }
    return true;
}

void MailutilsPop3d::Stop() { StopChild(m_process); }

// Records the error and returns, so callers must leave by themselves. A later error replaces an
// earlier one, and readAll() uses up the output, so each message shows only what the server wrote
// since the last read.
void MailutilsPop3d::Fail(const QString& why)
{
    m_error = why;
    const QByteArray output = m_process.readAll();
    if (!output.isEmpty())
        m_error += QStringLiteral("\n--- pop3d's output ---\n") + QString::fromLocal8Bit(output);
}
