#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A private GNU Mailutils pop3d, the daemon of Debian's mailutils-pop3d package, on 127.0.0.1
// and a free port. Its configuration, password file and mailbox live in a temporary folder; the
// site-wide configuration and any system instance are never used. It stops when the object
// goes.
//
// The one user belongs to a virtual domain, so no system account is needed: the login name is
// the user name followed by "@bench.test".
class MailutilsPop3d
{
public:
    MailutilsPop3d();
    ~MailutilsPop3d();
    MailutilsPop3d(const MailutilsPop3d&) = delete;
    MailutilsPop3d& operator=(const MailutilsPop3d&) = delete;

    // /usr/sbin/pop3d when it is installed, else empty.
    static QString Binary();

    // Before Start(). Messages are raw with CR LF line ends; they go into one mbox file.
    void SetUser(const QByteArray& user, const QByteArray& password,
                 const QList<QByteArray>& messages);
    // Returns once the port has answered with "+OK"; false with Error() set otherwise.
    bool Start();
    void Stop();

    quint16 Port() const { return m_port; }
    QString LoginName() const;
    QString Error() const { return m_error; }

private:
    bool WriteMailbox(const QList<QByteArray>& messages);
    bool WriteConfig();
    bool WaitForGreeting();
    void Fail(const QString& why);

    QTemporaryDir m_dir;
    QProcess m_process;
    QByteArray m_user;
    quint16 m_port = 0;
    uint m_uid = 0;
    uint m_gid = 0;
    QString m_error;
};
