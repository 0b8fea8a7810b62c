/*
 * Runs a private Dovecot for one test out of a temporary folder that holds the mail, the password
 * file, the generated configuration and the log. Setup calls made first fill the members and the
 * Maildirs. Start() then checks the installation with Prepare(), picks ports, writes the
 * configuration and waits for this server's own greeting, trying new ports when one was taken.
 * Mail is delivered, flagged and read back straight through the Maildir files, not through the
 * server. Failures mostly go through Fail() into m_error, and an error left there makes Start()
 * refuse to launch.
 */
#include "support/DovecotFixture.h"

#include "support/ChildProcess.h"
#include "support/Pop3Greeting.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr int StartTimeoutMs = 10000;
// Only a port clash uses up a further attempt; any other failure ends Start() at once.
constexpr int PortAttempts = 3;

QString TempBase()
{
    // Dovecot's sockets live under the folder and their paths must stay short; its
    // configuration values must not need quoting.
    const QString base = QDir::tempPath();
    // The fixture's folder name adds 22 characters, so a base of 40 gives a path of 62. That
    // leaves room for "/run/" and a socket's name within the 108 bytes Linux allows a Unix socket
    // path.
    if (base.size() > 40 || base.contains(QLatin1Char(' ')))
        return QStringLiteral("/tmp");
    return base;
}

bool IsRoot() { return geteuid() == 0; }

// Listening on port 0 makes the kernel choose a free port. The probe closes on return, so the port
// is merely likely to be free afterwards, and Start() has to cope with losing it. A result of 0
// means that no port could be had.
quint16 FreePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// The name becomes a field of the password file and a folder under home/, so ':', '/', spaces and
// line ends are not in the accepted set. Emptiness needs its own test because all_of is true for
// an empty range.
bool ValidUserName(const QByteArray& user)
{
    return !user.isEmpty() && std::all_of(user.cbegin(), user.cend(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '.' || ch == '_' || ch == '-' || ch == '@';
    });
}

} // namespace

DovecotFixture::DovecotFixture() : m_dir(TempBase() + QStringLiteral("/mirobu-dovecot-XXXXXX"))
{
    // The constructor cannot return a failure, so it leaves the error for Start() to find and
    // report.
    if (!m_dir.isValid()) {
        Fail(QStringLiteral("cannot create a temporary folder: ") + m_dir.errorString());
        return;
    }
    // Without root the mail belongs to whoever runs the test. These ids also go into the
    // configuration as the mail user and as the lowest ids Dovecot accepts.
    m_mailUid = getuid();
    m_mailGid = getgid();
    if (IsRoot()) {
        // Dovecot refuses mail access as root, and its unprivileged processes must be able to
        // enter the folder: mail belongs to the package's own "dovecot" user.
        if (const passwd* pw = getpwnam("dovecot")) {
            m_mailUid = pw->pw_uid;
            m_mailGid = pw->pw_gid;
        }
        // QTemporaryDir creates its folder for the owner alone; this widens it to 0755.
        QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                QFileDevice::ExeOther);
    }
    QDir(m_dir.path()).mkpath(QStringLiteral("state"));
    // With both channels merged, one readAll() collects standard error too, in the order it was
    // written.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // A test that crashes must not leave a server behind.
    DieWithParent(m_process);
}

// The server has to end before the members go, because destroying m_dir deletes the folder it
// works in.
DovecotFixture::~DovecotFixture() { Stop(); }

QString DovecotFixture::Binary()
{
    // The sbin folders come first because an ordinary user's PATH often lacks them. The result is
    // empty when PATH has no dovecot either.
    const QString found = QStandardPaths::findExecutable(
        QStringLiteral("dovecot"),
        {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
    return found.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("dovecot")) : found;
}

// Must stay in step with the home= value of the static userdb in WriteConfig(), which builds the
// same path from %u; otherwise the server would look for the mail elsewhere.
QString DovecotFixture::HomeOf(const QByteArray& user) const
{
    return m_dir.filePath(QStringLiteral("home/") + QString::fromLatin1(user));
}

// Adding a user again replaces the password but keeps the Maildir and the messages delivered so
// far.
void DovecotFixture::AddUser(const QByteArray& user, const QByteArray& password,
                             const QList<QByteArray>& messages)
{
    // In the password file ':' separates the fields and a line end separates the users, so a
    // password with either would break its entry.
    if (!ValidUserName(user) || password.contains(':') || password.contains('\n') ||
        password.contains('\r')) {
        Fail(QStringLiteral("unusable user or password: ") + QString::fromLatin1(user));
        return;
    }
    m_users.insert(user, password);
    const QString maildir = HomeOf(user) + QStringLiteral("/Maildir");
    for (const char* sub : {"cur", "new", "tmp"})
        QDir().mkpath(maildir + QLatin1Char('/') + QLatin1String(sub));
    // Folders made by root would be closed to the mail user for writing, and Dovecot has to move
    // messages and create index files in them. Each level is handed over by itself, as chown does
    // not descend.
    if (IsRoot()) {
        for (const QString& path :
             {m_dir.filePath(QStringLiteral("home")), HomeOf(user), maildir,
              maildir + QStringLiteral("/cur"), maildir + QStringLiteral("/new"),
              maildir + QStringLiteral("/tmp")}) {
            if (chown(QFile::encodeName(path).constData(), m_mailUid, m_mailGid) != 0)
                Fail(QStringLiteral("cannot hand %1 to the mail user").arg(path));
        }
    }
    for (const QByteArray& raw : messages)
        AddMessage(user, raw);
}

// Writes the message into tmp/ and then renames it into place. As an example, the first message,
// 300 bytes long and sent from process 4242, gets the name
// "1700000001.M1P4242.mirobu,S=300,W=300".
bool DovecotFixture::AddMessage(const QByteArray& user, const QByteArray& raw, Folder folder)
{
    if (!m_users.contains(user)) {
        Fail(QStringLiteral("AddMessage for unknown user ") + QString::fromLatin1(user));
        return false;
    }
    // Maildir names start with the delivery time, by which Dovecot orders new mail; each
    // message gets a second of its own so the order is the order of delivery.
    ++m_delivered;
    // The sizes in the name, as Dovecot's own delivery writes them, spare the server reading
    // every file at every login to learn them: S= the size on disk, W= the size with CR LF line
    // ends, the same here.
    const QString name = QStringLiteral("%1.M%2P%3.mirobu,S=%4,W=%4")
                             .arg(1700000000 + m_delivered)
                             .arg(m_delivered)
                             .arg(QCoreApplication::applicationPid())
                             .arg(raw.size());
    const QString maildir = HomeOf(user) + QStringLiteral("/Maildir/");
    // The name is kept without the flags, which may change later; MarkSeen() and Renumber() rely
    // on this list to get from the nth delivery to its file.
    m_names[user].append(name);
    // In new/ a name carries no flags. A message in cur/ has them after ":2,", so one delivered as
    // seen ends in ":2,S".
    const QString temporary = maildir + QStringLiteral("tmp/") + name;
    const QString target = folder == Folder::New
                               ? maildir + QStringLiteral("new/") + name
                               : maildir + QStringLiteral("cur/") + name + QStringLiteral(":2,S");
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly) || file.write(raw) != raw.size()) {
        Fail(QStringLiteral("cannot write ") + temporary);
        return false;
    }
    // Closing flushes QFile's buffer, so the file is complete on disk before it gets its final
    // name.
    file.close();
    // The owner changes before the rename, so the message is already readable to the mail user
    // when the server first sees it.
    if (IsRoot() && chown(QFile::encodeName(temporary).constData(), m_mailUid, m_mailGid) != 0) {
        Fail(QStringLiteral("cannot hand %1 to the mail user").arg(temporary));
        return false;
    }
    // Delivered by rename, so the server never sees half a message.
    if (!QFile::rename(temporary, target)) {
        Fail(QStringLiteral("cannot move the message to ") + target);
        return false;
    }
    return true;
}

// A non-empty certificate path is the switch for TLS: Start() then picks TLS ports and
// WriteConfig() writes the ssl settings. Dovecot reads the files themselves when it starts.
void DovecotFixture::EnableTls(const QString& certificateFile, const QString& keyFile)
{
    m_certificateFile = certificateFile;
    m_keyFile = keyFile;
}

// Checks what must be installed and writes the password file. It runs on each Start() that has to
// launch the server, so users added while it was stopped are included.
bool DovecotFixture::Prepare()
{
    const QString binary = Binary();
    if (binary.isEmpty()) {
        Fail(QStringLiteral("dovecot is not installed (no /usr/sbin/dovecot). `./mirobu.sh test` "
                            "installs Debian's dovecot-pop3d."));
        return false;
    }
    QProcess version;
    version.start(binary, {QStringLiteral("--version")});
    // This is also false when the program could not be started at all.
    if (!version.waitForFinished(5000)) {
        Fail(QStringLiteral("%1 --version did not answer").arg(binary));
        return false;
    }
    const QByteArray text = version.readAllStandardOutput().trimmed();
    // For "2.3.19" the first two parts give major 2 and minor 3. Missing or unreadable parts count
    // as 0, so odd output is turned down by the version check.
    const QList<QByteArray> parts = text.split('.');
    const int major = parts.value(0).toInt();
    const int minor = parts.value(1).toInt();
    // 2.4 renamed and restructured most of the settings written below.
    if (major != 2 || minor < 2 || minor > 3) {
        Fail(QStringLiteral("Dovecot %1 found; this fixture configures Dovecot 2.2 or 2.3 (Debian "
                            "12 ships 2.3.19)")
                 .arg(QString::fromLatin1(text)));
        return false;
    }
    if (m_imap && !QFile::exists(QStringLiteral("/usr/lib/dovecot/imap"))) {
        Fail(QStringLiteral("Dovecot's IMAP server is not installed (no /usr/lib/dovecot/imap). "
                            "`./mirobu.sh test` installs Debian's dovecot-imapd."));
        return false;
    }
    // As root, WriteConfig() names these two as the internal and the login user, so both must
    // exist. Without root the current user takes both roles.
    if (IsRoot() && (!getpwnam("dovecot") || !getpwnam("dovenull"))) {
        Fail(QStringLiteral("running as root needs the users dovecot and dovenull, which "
                            "Debian's dovecot-core package creates"));
        return false;
    }
    // User alice with the password secret becomes "alice:{PLAIN}secret::::::". The six fields
    // after the password stay empty because the static userdb supplies the ids and the home
    // folder.
    QByteArray users;
    for (auto it = m_users.cbegin(); it != m_users.cend(); ++it)
        users += it.key() + ":{PLAIN}" + it.value() + "::::::\n";
    QFile file(m_dir.filePath(QStringLiteral("passwd")));
    if (!file.open(QIODevice::WriteOnly) || file.write(users) != users.size()) {
        Fail(QStringLiteral("cannot write the password file"));
        return false;
    }
    // Read by Dovecot's auth process, which runs as the dovecot user when we are root.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                        QFileDevice::ReadOther);
    return true;
}

// Fills a template whose @NAME@ markers stand for values or for whole optional blocks. Blocks that
// are switched off are replaced with nothing.
bool DovecotFixture::WriteConfig()
{
    const QByteArray dir = QFile::encodeName(m_dir.path());
    QByteArray internalUser = "dovecot";
    QByteArray internalGroup = "dovecot";
    QByteArray loginUser = "dovenull";
    QByteArray noChroot;
    if (!IsRoot()) {
        // Without root nothing can change user or chroot: every process runs as us.
        const passwd* pw = getpwuid(getuid());
        const group* gr = getgrgid(getgid());
        if (!pw || !gr) {
            Fail(QStringLiteral("the current uid or gid has no name, which Dovecot needs"));
            return false;
        }
        internalUser = loginUser = pw->pw_name;
        internalGroup = gr->gr_name;
        // An empty chroot setting overrides the default one of the service it is placed in. As
        // root the marker vanishes and the defaults hold.
        noChroot = "  chroot =\n";
    }
    // Drawn anew for each configuration, so that an answer on the port can be told from that of
    // some other server.
    m_greeting = "Dovecot ready " + QByteArray::number(QRandomGenerator::global()->generate(), 16);

    // Without the anvil-auth-penalty socket a failed login does not slow the next one down by
    // seconds; a pop3s port of 0 opens no second listener.
    QByteArray conf = R"(# A private server for one test; nothing here comes from /etc/dovecot.
protocols = pop3@IMAP@
listen = 127.0.0.1
@SSL@
base_dir = @DIR@/run
state_dir = @DIR@/state
log_path = @DIR@/dovecot.log
instance_name = mirobu-test
login_greeting = @GREETING@
default_internal_user = @INTERNAL_USER@
default_internal_group = @INTERNAL_GROUP@
default_login_user = @LOGIN_USER@
first_valid_uid = @UID@
first_valid_gid = @GID@
disable_plaintext_auth = no
auth_mechanisms = @MECHANISMS@
auth_failure_delay = 0
auth_verbose = yes
auth_debug = @AUTH_DEBUG@
mail_location = maildir:~/Maildir
@OAUTH2@passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u @DIR@/passwd
}
userdb {
  driver = static
  args = uid=@UID@ gid=@GID@ home=@DIR@/home/%u
}
service pop3-login {
@NO_CHROOT@  inet_listener pop3 {
    address = 127.0.0.1
    port = @PORT@
  }
  inet_listener pop3s {
    address = 127.0.0.1
    port = @TLS_PORT@
    ssl = yes
  }
}
@IMAP_SERVICE@service anvil {
@NO_CHROOT@  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
)";
    QByteArray ssl = "ssl = no";
    if (!m_certificateFile.isEmpty()) {
        // The '<' before a path makes Dovecot take the value from that file's contents.
        ssl = "ssl = yes\nssl_cert = <" + QFile::encodeName(m_certificateFile) + "\nssl_key = <" +
              QFile::encodeName(m_keyFile) + "\nssl_min_protocol = TLSv1.2";
    }
    QByteArray imapService;
    if (m_imap) {
        // IMAP beside POP3, on ports of its own; an imaps port of 0 opens no listener.
        // A change in the Maildir reaches a client that idles within a second, not 30.
        imapService = "mailbox_idle_check_interval = 1 secs\n"
                      "service imap-login {\n@NO_CHROOT@  inet_listener imap {\n"
                      "    address = 127.0.0.1\n    port = @IMAP_PORT@\n  }\n"
                      "  inet_listener imaps {\n    address = 127.0.0.1\n"
                      "    port = @IMAPS_PORT@\n    ssl = yes\n  }\n}\n";
        // Left out when unset, since an empty value would not mean the same as Dovecot's own
        // default.
        if (!m_imapCapability.isEmpty())
            imapService += "imap_capability = " + m_imapCapability + '\n';
    }
    QByteArray oauth2;
    // A default-made QUrl is not valid, so without EnableOAuth2() no such block is written.
    if (m_introspection.isValid()) {
        // The tokens go to the oauth2 passdb alone; passwords to the passwd-file one.
        oauth2 = "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n"
                 "  args = @DIR@/dovecot-oauth2.conf.ext\n}\n";
        // The user name is taken from the "username" field of the server's answer, and the token
        // counts only when "active" is true there.
        const QByteArray settings =
            "introspection_mode = post\nintrospection_url = " + m_introspection.toEncoded() +
            "\nusername_attribute = username\n"
            "active_attribute = active\nactive_value = true\n";
        QFile file(m_dir.filePath(QStringLiteral("dovecot-oauth2.conf.ext")));
        if (!file.open(QIODevice::WriteOnly) || file.write(settings) != settings.size()) {
            Fail(QStringLiteral("cannot write the oauth2 settings"));
            return false;
        }
    }
    // Blocks go in before the single values, because they contain markers such as @DIR@,
    // @IMAP_PORT@ and @NO_CHROOT@ that the long chain of replacements below has to find.
    conf.replace("@OAUTH2@", oauth2);
    if (m_trash)
        conf += "namespace inbox {\n  inbox = yes\n  separator = /\n"
                "  mailbox Trash {\n    special_use = \\Trash\n    auto = create\n  }\n}\n";
    conf.replace("@IMAP_SERVICE@", imapService).replace("@IMAP@", m_imap ? " imap" : "");
    // These two services are chrooted by default as well, so a run without root has to blank the
    // setting for them too.
    if (!noChroot.isEmpty())
        conf += "service ipc {\n@NO_CHROOT@}\nservice old-stats {\n@NO_CHROOT@}\n";
    conf.replace("@DIR@", dir)
        .replace("@GREETING@", m_greeting)
        .replace("@INTERNAL_USER@", internalUser)
        .replace("@INTERNAL_GROUP@", internalGroup)
        .replace("@LOGIN_USER@", loginUser)
        .replace("@UID@", QByteArray::number(m_mailUid))
        .replace("@GID@", QByteArray::number(m_mailGid))
        .replace("@SSL@", ssl)
        .replace("@MECHANISMS@", m_mechanisms)
        .replace("@AUTH_DEBUG@", m_authDebug ? "yes" : "no")
        .replace("@PORT@", QByteArray::number(m_port))
        .replace("@TLS_PORT@", QByteArray::number(m_tlsPort))
        .replace("@IMAP_PORT@", QByteArray::number(m_imapPort))
        .replace("@IMAPS_PORT@", QByteArray::number(m_imapsPort))
        .replace("@NO_CHROOT@", noChroot);
    QFile file(m_dir.filePath(QStringLiteral("dovecot.conf")));
    if (!file.open(QIODevice::WriteOnly) || file.write(conf) != conf.size()) {
        Fail(QStringLiteral("cannot write the configuration"));
        return false;
    }
    return true;
}

// Calling it on a running server changes nothing and succeeds. After Stop() it launches again with
// the same mail and, if they are still free, the same ports.
bool DovecotFixture::Start()
{
    if (IsRunning())
        return true;
    if (!m_error.isEmpty() || !Prepare())
        return false;
    for (int attempt = 1; attempt <= PortAttempts; ++attempt) {
        // Drops the error of the attempt before, so that a later success leaves Error() empty.
        m_error.clear();
        // A server started again comes back on its ports, as a real one does, unless someone
        // has taken them meanwhile.
        if (attempt > 1 || m_port == 0) {
            m_port = FreePort();
            if (!m_certificateFile.isEmpty()) {
                // Each probe has closed by the time the next one opens, so the kernel may hand out
                // the same number twice; the loop draws until the ports differ.
                do
                    m_tlsPort = FreePort();
                while (m_tlsPort == m_port);
            }
            m_imapPort = m_imapsPort = 0;
            if (m_imap) {
                do
                    m_imapPort = FreePort();
                while (m_imapPort == m_port || m_imapPort == m_tlsPort);
                if (!m_certificateFile.isEmpty()) {
                    do
                        m_imapsPort = FreePort();
                    while (m_imapsPort == m_port || m_imapsPort == m_tlsPort ||
                           m_imapsPort == m_imapPort);
                }
            }
        }
        // A TLS port of 0 is normal without a certificate and a failure with one.
        if (m_port == 0 || (!m_certificateFile.isEmpty() && m_tlsPort == 0)) {
            Fail(QStringLiteral("no free port on 127.0.0.1"));
            return false;
        }
        if (!WriteConfig())
            return false;
        // A server that was killed leaves its pid file behind, and Dovecot refuses to start if
        // that number belongs to a live process. On a first start there is nothing to remove,
        // which does no harm.
        QFile::remove(m_dir.filePath(QStringLiteral("run/master.pid")));
        // With -F the master stays in the foreground as our direct child. Otherwise it would
        // detach, and m_process could neither watch nor stop it.
        m_process.start(Binary(), {QStringLiteral("-F"), QStringLiteral("-c"),
                                   m_dir.filePath(QStringLiteral("dovecot.conf"))});
        if (!m_process.waitForStarted(5000)) {
            Fail(QStringLiteral("cannot run dovecot: ") + m_process.errorString());
            return false;
        }
        if (WaitForGreeting())
            return true;
        // Besides ending the process, this moves its remaining output into m_output, where the
        // search for the bind error below can see it.
        Stop();
        // Someone else took the port between our probe and Dovecot's bind: try another one.
        if (!Log().contains(QStringLiteral("Address already in use")))
            break;
    }
    return false;
}

bool DovecotFixture::WaitForGreeting()
{
    if (const auto error =
            WaitForPop3Greeting(m_process, m_port, "+OK " + m_greeting, StartTimeoutMs)) {
        Fail(*error);
        return false;
    }
    return true;
}

void DovecotFixture::Stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // SIGTERM lets the master take its login and mail processes down with it.
    StopChild(m_process);
    // Kept here so that Log() can still show it after the process has ended.
    m_output += m_process.readAll();
}

// Puts the collected process output before the log file. A missing log file is no error, as the
// server may have failed before it opened one.
QString DovecotFixture::Log() const
{
    QFile file(m_dir.filePath(QStringLiteral("dovecot.log")));
    QByteArray log = m_output;
    if (file.open(QIODevice::ReadOnly))
        log += file.readAll();
    return QString::fromUtf8(log);
}

QList<QByteArray> DovecotFixture::MaildirMessages(const QByteArray& user,
                                                  const QString& folder) const
{
    // Dovecot keeps a subfolder beside cur/ and new/ with a leading dot, so "Trash" is read from
    // Maildir/.Trash/.
    const QString maildir = HomeOf(user) + QStringLiteral("/Maildir/") +
                            (folder.isEmpty() ? QString() : u'.' + folder + u'/');
    QStringList files;
    for (const char* sub : {"new", "cur"})
        for (const QString& file : QDir(maildir + QLatin1String(sub)).entryList(QDir::Files))
            files << QLatin1String(sub) + u'/' + file;
    // Both "new/" and "cur/" are four characters long, so mid(4) leaves the bare name.
    // "cur/1700000001..." thus comes before "new/1700000002...", although the files were listed
    // new/ first.
    std::sort(files.begin(), files.end(), [](const QString& a, const QString& b) {
        return a.mid(4) < b.mid(4); // by name, wherever it is
    });
    QList<QByteArray> messages;
    for (const QString& file : std::as_const(files)) {
        QFile message(maildir + file);
        if (message.open(QIODevice::ReadOnly))
            messages << message.readAll();
    }
    return messages;
}

QStringList DovecotFixture::MaildirFlags(const QByteArray& user) const
{
    QStringList messages;
    const QString maildir = HomeOf(user) + QStringLiteral("/Maildir/");
    for (const char* sub : {"new", "cur"}) {
        const QDir dir(maildir + QLatin1String(sub));
        for (const QString& file : dir.entryList(QDir::Files)) {
            // A file "NAME:2,FS" is reported as "NAME:FS", and one without the ":2," part as
            // "NAME:".
            const qsizetype info = file.indexOf(QStringLiteral(":2,"));
            messages << (info < 0 ? file + u':' : file.left(info) + u':' + file.mid(info + 3));
        }
    }
    messages.sort();
    return messages;
}

bool DovecotFixture::MarkSeen(const QByteArray& user, int n)
{
    // value() gives an empty string for an unknown user and for an n outside the list, 0 included,
    // so both end in false below.
    const QString name = m_names.value(user).value(n - 1);
    const QString maildir = HomeOf(user) + QStringLiteral("/Maildir/");
    if (name.isEmpty())
        return false;
    // Wherever the server has put it by now, new/ or cur/ with flags of its own.
    for (const char* sub : {"new", "cur"}) {
        const QDir dir(maildir + QLatin1String(sub));
        // The server only appends flags to the name, so the delivered name as a prefix still finds
        // the file. The delivery number in it keeps it from matching another message.
        for (const QString& file : dir.entryList({name + u'*'}, QDir::Files)) {
            const qsizetype info = file.indexOf(QStringLiteral(":2,"));
            // Flags already there are kept: "NAME:2,F" becomes "NAME:2,FS". The result goes to
            // cur/ because new/ holds no flagged messages.
            QString flags = info < 0 ? QString() : file.mid(info + 3);
            if (!flags.contains(u'S'))
                flags += u'S';
            std::sort(flags.begin(), flags.end()); // Maildir keeps them in ASCII order
            return QFile::rename(dir.filePath(file), maildir + QStringLiteral("cur/") + name +
                                                         QStringLiteral(":2,") + flags);
        }
    }
    return false;
}

// Replaces Dovecot's record of the numbers and leaves the message files alone. It needs one UID
// for each message delivered, and at least one, since the highest is used for the header.
bool DovecotFixture::Renumber(const QByteArray& user, quint32 validity, const QList<quint32>& uids)
{
    const QStringList names = m_names.value(user);
    if (uids.size() != names.size() || uids.isEmpty())
        return false;
    const QDir maildir(HomeOf(user) + QStringLiteral("/Maildir"));
    // Dovecot's index files (dovecot.index, .log, .cache, the list index) would keep the old
    // numbers; its UID list, in the format Dovecot writes (version 3), has the new ones.
    for (const QString& file : maildir.entryList(
             {QStringLiteral("dovecot.*"), QStringLiteral("dovecot-uidlist*")}, QDir::Files))
        if (!QFile::remove(maildir.filePath(file)))
            return false;
    // The header holds the validity and the next free UID. For validity 7 and the UIDs 5 and 9 it
    // reads "3 V7 N10", followed by a line "5 :NAME" and a line "9 :NAME".
    QByteArray list = "3 V" + QByteArray::number(validity) + " N" +
                      QByteArray::number(*std::max_element(uids.cbegin(), uids.cend()) + 1) + "\n";
    QList<std::pair<quint32, QString>> lines;
    for (qsizetype i = 0; i < names.size(); ++i)
        lines.append({uids[i], names[i]});
    std::sort(lines.begin(), lines.end()); // the list is in UID order
    for (const auto& [uid, name] : lines)
        list += QByteArray::number(uid) + " :" + QFile::encodeName(name) + '\n';
    const QString path = maildir.filePath(QStringLiteral("dovecot-uidlist"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(list) != list.size())
        return false;
    file.close();
    // As root the new list would belong to root, while the server updates it as the mail user.
    return !IsRoot() || chown(QFile::encodeName(path).constData(), m_mailUid, m_mailGid) == 0;
}

// Replaces any earlier error, so Error() tells the latest failure together with the server's
// output so far.
void DovecotFixture::Fail(const QString& why)
{
    // Output still waiting in the process is taken first, because Log() reads only m_output and
    // the log file. The second condition covers a server that has already ended.
    if (m_process.state() != QProcess::NotRunning || m_process.bytesAvailable() > 0)
        m_output += m_process.readAll();
    m_error = why;
    const QString log = Log();
    if (!log.isEmpty())
        m_error += QStringLiteral("\n--- Dovecot's output and log ---\n") + log;
}
