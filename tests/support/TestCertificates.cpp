/*
 * Runs the openssl command in a temporary folder to build a CA, four server identities signed by
 * it and one that signs itself, and reads them back as Qt objects. Make drives the work: it writes
 * the CA's files, creates the CA, and only then calls Signed, which needs both. Run and Load are
 * the shared steps. Each leaves its reason in m_error, and the chained conditions stop at the
 * first failure, so a later step cannot overwrite it.
 */
#include "support/TestCertificates.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace {

// -nodes leaves the key unencrypted, so openssl asks for no passphrase. Load parses keys as
// QSsl::Ec, so a change of key type here needs one there too.
const QStringList EcKey = {
    QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
    QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
const QString ServerNames = QStringLiteral("IP:127.0.0.1,DNS:localhost");

} // namespace

TestCertificates::TestCertificates() = default;

QString TestCertificates::OpensslBinary()
{
    // Searches PATH and gives an empty string when nothing is found, which Make tests before its
    // first Run.
    return QStandardPaths::findExecutable(QStringLiteral("openssl"));
}

bool TestCertificates::Run(const QStringList& arguments)
{
    QProcess openssl;
    openssl.setWorkingDirectory(m_dir.path());
    // Puts openssl's error text into the stream that readAll returns for m_error.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(OpensslBinary(), arguments);
    // waitForFinished is also false when the program could not start, so this one test covers a
    // failed start, a run over 30 seconds, a crash and a non-zero exit code.
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0) {
        m_error =
            QStringLiteral("openssl %1 failed: %2")
                .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(openssl.readAll()));
        return false;
    }
    return true;
}

bool TestCertificates::Load(Identity& identity)
{
    QFile certificate(identity.certificateFile);
    QFile key(identity.keyFile);
    if (!certificate.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("cannot read ") + identity.certificateFile;
        return false;
    }
    // Unparsable data gives a null object rather than an error, hence the isNull checks below.
    identity.certificate = QSslCertificate(certificate.readAll(), QSsl::Pem);
    identity.key = QSslKey(key.readAll(), QSsl::Ec, QSsl::Pem);
    if (identity.certificate.isNull() || identity.key.isNull()) {
        m_error = QStringLiteral("Qt cannot read ") + identity.certificateFile;
        return false;
    }
    return true;
}

bool TestCertificates::Signed(Identity& identity, const QString& name, const QString& subject,
                              const QString& names, const QStringList& dates)
{
    // The name is the stem of all four files: "good" gives good.crt, good.key, good.csr and
    // good.ext. Two identities with one name would overwrite each other.
    identity.certificateFile = m_dir.filePath(name + QStringLiteral(".crt"));
    identity.keyFile = m_dir.filePath(name + QStringLiteral(".key"));
    const QString request = m_dir.filePath(name + QStringLiteral(".csr"));
    const QString extensions = m_dir.filePath(name + QStringLiteral(".ext"));
    QFile ext(extensions);
    if (!ext.open(QIODevice::WriteOnly)) {
        m_error = QStringLiteral("cannot write ") + extensions;
        return false;
    }
    // The section name must match the -extensions argument below. The host names come from this
    // file, since the request carries only a subject.
    ext.write("[server]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n"
              "subjectAltName = " +
              names.toLatin1() + "\n");
    ext.close();
    // The first run makes a new key and a request, the second has the CA sign that request. With
    // empty dates the config's default_days applies, so the certificate is valid for two days from
    // now.
    return Run(QStringList{QStringLiteral("req")}
               << EcKey
               << QStringList{QStringLiteral("-keyout"), identity.keyFile, QStringLiteral("-out"),
                              request, QStringLiteral("-subj"), subject}) &&
           Run(QStringList{QStringLiteral("ca"), QStringLiteral("-batch"),
                           QStringLiteral("-notext"), QStringLiteral("-config"),
                           m_dir.filePath(QStringLiteral("ca.cnf")), QStringLiteral("-in"), request,
                           QStringLiteral("-out"), identity.certificateFile,
                           QStringLiteral("-extfile"), extensions, QStringLiteral("-extensions"),
                           QStringLiteral("server")}
               << dates) &&
           Load(identity);
}

bool TestCertificates::Make()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("cannot create a temporary folder");
        return false;
    }
    if (OpensslBinary().isEmpty()) {
        m_error = QStringLiteral("the openssl command is not installed (Debian's openssl package; "
                                 "`./mirobu.sh test` installs it)");
        return false;
    }
    const QByteArray dir = QFile::encodeName(m_dir.path());
    QFile config(m_dir.filePath(QStringLiteral("ca.cnf")));
    QFile index(m_dir.filePath(QStringLiteral("index.txt")));
    QFile serial(m_dir.filePath(QStringLiteral("serial")));
    if (!config.open(QIODevice::WriteOnly) || !index.open(QIODevice::WriteOnly) ||
        !serial.open(QIODevice::WriteOnly)) {
        m_error = QStringLiteral("cannot write the CA's files");
        return false;
    }
    // unique_subject = no lets good, other and expired share one subject. The policy lists only
    // commonName, and openssl leaves unlisted fields out of the certificate, so O=Mirobu Test does
    // not reach the signed ones.
    config.write("[ca]\ndefault_ca = test\n[test]\ndatabase = " + dir +
                 "/index.txt\nnew_certs_dir = " + dir + "\nserial = " + dir +
                 "/serial\ncertificate = " + dir + "/ca.crt\nprivate_key = " + dir +
                 "/ca.key\npolicy = any\ndefault_md = sha256\ndefault_days = 2\n"
                 "unique_subject = no\n[any]\ncommonName = supplied\n");
    // Read as hexadecimal and raised by openssl after each signing: good gets 1000, other 1001.
    serial.write("1000\n");
    // Closing flushes the buffered text, which openssl reads from another process. The index stays
    // empty but has to exist.
    config.close();
    index.close();
    serial.close();

    m_ca.certificateFile = m_dir.filePath(QStringLiteral("ca.crt"));
    m_ca.keyFile = m_dir.filePath(QStringLiteral("ca.key"));
    if (!Run(QStringList{QStringLiteral("req"), QStringLiteral("-x509")}
             << EcKey
             << QStringList{QStringLiteral("-keyout"), m_ca.keyFile, QStringLiteral("-out"),
                            m_ca.certificateFile, QStringLiteral("-days"), QStringLiteral("2"),
                            QStringLiteral("-subj"), QStringLiteral("/CN=Mirobu Test CA"),
                            QStringLiteral("-addext"),
                            QStringLiteral("basicConstraints=critical,CA:TRUE"),
                            QStringLiteral("-addext"),
                            QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")}) ||
        !Load(m_ca))
        return false;

    const QString serverSubject = QStringLiteral("/O=Mirobu Test/CN=127.0.0.1");
    if (!Signed(m_identities[Good], QStringLiteral("good"), serverSubject, ServerNames, {}) ||
        !Signed(m_identities[OtherGood], QStringLiteral("other"), serverSubject, ServerNames, {}) ||
        !Signed(m_identities[WrongName], QStringLiteral("wrongname"),
                QStringLiteral("/CN=mail.example.invalid"),
                QStringLiteral("DNS:mail.example.invalid"), {}) ||
        !Signed(m_identities[Expired], QStringLiteral("expired"), serverSubject, ServerNames,
                {QStringLiteral("-startdate"), QStringLiteral("20200101000000Z"),
                 QStringLiteral("-enddate"), QStringLiteral("20210101000000Z")}))
        return false;

    // Made in one step with -x509, without the CA's files. No extension file is involved, so the
    // host names go in through -addext.
    Identity& self = m_identities[SelfSigned];
    self.certificateFile = m_dir.filePath(QStringLiteral("self.crt"));
    self.keyFile = m_dir.filePath(QStringLiteral("self.key"));
    return Run(QStringList{QStringLiteral("req"), QStringLiteral("-x509")}
               << EcKey
               << QStringList{QStringLiteral("-keyout"), self.keyFile, QStringLiteral("-out"),
                              self.certificateFile, QStringLiteral("-days"), QStringLiteral("2"),
                              QStringLiteral("-subj"), QStringLiteral("/O=Own server/CN=127.0.0.1"),
                              QStringLiteral("-addext"),
                              QStringLiteral("subjectAltName=") + ServerNames}) &&
           Load(self);
}
