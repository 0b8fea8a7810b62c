#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>

// Certificates for the TLS tests, made at test time with the openssl command-line tool in a
// temporary folder: a CA of the test's own and server certificates signed by it or by themselves.
//
//     TestCertificates certificates;
//     QVERIFY2(certificates.Make(), qPrintable(certificates.Error()));
//     TextSocket::SetExtraCaCertificates({certificates.Ca()});
class TestCertificates
{
public:
    struct Identity
    {
        QString certificateFile;
        QString keyFile;
        QSslCertificate certificate;
        QSslKey key;
    };
    enum Kind {
        Good,       // signed by the CA, for 127.0.0.1 and localhost, valid now
        OtherGood,  // the same, with a key of its own: a valid certificate that is not the pinned
                    // one
        WrongName,  // signed by the CA, for mail.example.invalid only
        Expired,    // signed by the CA, for 127.0.0.1 and localhost, valid in 2020 only
        SelfSigned, // for 127.0.0.1 and localhost, signed by itself
        KindCount
    };

    TestCertificates();
    // False with Error() set when openssl is missing or fails.
    bool Make();
    QString Error() const { return m_error; }

    QSslCertificate Ca() const { return m_ca.certificate; }
    QString CaFile() const { return m_ca.certificateFile; }
    const Identity& Get(Kind kind) const { return m_identities[kind]; }

    static QString OpensslBinary();

private:
    bool Run(const QStringList& arguments);
    bool Load(Identity& identity);
    bool Signed(Identity& identity, const QString& name, const QString& subject,
                const QString& names, const QStringList& dates);

    QTemporaryDir m_dir;
    Identity m_ca;
    Identity m_identities[KindCount];
    QString m_error;
};
