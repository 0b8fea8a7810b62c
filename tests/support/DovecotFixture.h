#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

// A private Dovecot POP3 server (and IMAP beside it, with EnableImap) for one test, on 127.0.0.1
// and a free port, with its whole configuration, state, log and mail in a temporary folder. The
// system's configuration and any running instance are never used. The server stops when the object
// goes.
//
//     DovecotFixture dovecot;
//     dovecot.AddUser("alice", "secret", messages);
//     QVERIFY2(dovecot.Start(), qPrintable(dovecot.Error()));
//     ... connect to 127.0.0.1, dovecot.Port() ...
class DovecotFixture
{
public:
    enum class Folder { New, Seen }; // Maildir new/, or cur/ flagged as seen

    DovecotFixture();
    ~DovecotFixture();
    DovecotFixture(const DovecotFixture&) = delete;
    DovecotFixture& operator=(const DovecotFixture&) = delete;

    // Users belong before Start(). The password may not contain ':' or a line end. It is stored
    // as these bytes, in the plain scheme, which compares them byte for byte with what the
    // client sends: a password set in code page 932 is given as its code page 932 bytes.
    void AddUser(const QByteArray& user, const QByteArray& password,
                 const QList<QByteArray>& messages = {});
    // Delivers one raw message (CR LF line ends) into the user's Maildir, in order after the
    // ones before it. Works while the server runs too: it sees the message at the next login.
    bool AddMessage(const QByteArray& user, const QByteArray& raw, Folder folder = Folder::New);

    // Before Start(): also listens with TLS from the first byte on TlsPort(), and offers STLS on
    // Port(), with this certificate and key (PEM files).
    void EnableTls(const QString& certificateFile, const QString& keyFile);
    // Before Start(): also speaks IMAP (Debian's dovecot-imapd) on ImapPort(), and with TLS from
    // the first byte on ImapsPort() once TLS is enabled; STARTTLS is offered on ImapPort().
    void EnableImap() { m_imap = true; }
    // Before Start(): the SASL mechanisms the server offers, as Dovecot's auth_mechanisms names
    // them ("plain login" unless set; APOP is "apop"). Its log then also tells the mechanism of
    // every authentication (auth_debug, which leaves passwords out).
    void SetMechanisms(const QByteArray& mechanisms)
    {
        m_mechanisms = mechanisms;
        m_authDebug = true;
    }
    // Before Start(): Dovecot's imap_capability; one that begins with "+" adds its words to what
    // the server offers before and after the login ("+LOGINDISABLED": LOGIN turned off even
    // inside TLS).
    void SetImapCapability(const QByteArray& capability) { m_imapCapability = capability; }
    // Before Start(): the mailboxes get a folder "Trash" with the \Trash special use (RFC 6154),
    // made when first opened, as mail servers set up for desktop clients do.
    void EnableTrash() { m_trash = true; }

    // Before Start(): also takes OAuth 2.0 bearer tokens (XOAUTH2 and OAUTHBEARER, when the
    // mechanisms name them) through its oauth2 passdb, which asks the authorization server at
    // this introspection endpoint (RFC 7662) about each; a token that is active there for the
    // user signs the user in.
    void EnableOAuth2(const QUrl& introspection) { m_introspection = introspection; }

    // Returns once the port accepts connections and has answered with "+OK"; false with
    // Error() set when that does not happen within a few seconds.
    bool Start();
    void Stop();
    bool IsRunning() const { return m_process.state() != QProcess::NotRunning; }

    quint16 Port() const { return m_port; }
    quint16 TlsPort() const { return m_tlsPort; }
    quint16 ImapPort() const { return m_imapPort; }
    quint16 ImapsPort() const { return m_imapsPort; }
    // The text of the greeting after "+OK ", unique to this server.
    QByteArray Greeting() const { return m_greeting; }
    QString Error() const { return m_error; }
    // What the server has logged so far.
    QString Log() const;
    // Every message of the user's Maildir as "name:flags", sorted: the flags as the file name
    // keeps them ("S" seen), empty for a message still in new/. Moving a message from new/ to
    // cur/ changes no flag.
    QStringList MaildirFlags(const QByteArray& user) const;
    // The raw messages of the user's Maildir, or of one of its folders ("Trash"), in the order
    // of their file names (that of delivery for mail delivered here).
    QList<QByteArray> MaildirMessages(const QByteArray& user, const QString& folder = {}) const;
    // Gives the user's nth message (from 1, in the order of delivery) the seen flag, as another
    // client reading it does.
    bool MarkSeen(const QByteArray& user, int n);
    // Numbers the user's mailbox anew, as a server whose folder was recreated or whose index was
    // lost does: the folder gets this UIDVALIDITY and the nth message (in the order of delivery)
    // the UID uids[n - 1]. Dovecot's index of the folder is removed, so that the next login
    // reads the numbers from its UID list; no client may have the folder open meanwhile.
    bool Renumber(const QByteArray& user, quint32 validity, const QList<quint32>& uids);

    static QString Binary();

private:
    bool Prepare();
    bool WriteConfig();
    bool WaitForGreeting();
    QString HomeOf(const QByteArray& user) const;
    void Fail(const QString& why);

    QTemporaryDir m_dir;
    QProcess m_process;
    QMap<QByteArray, QByteArray> m_users;
    quint16 m_port = 0;
    quint16 m_tlsPort = 0; // 0: no TLS
    bool m_imap = false;
    QByteArray m_mechanisms = "plain login";
    bool m_authDebug = false;
    QByteArray m_imapCapability;
    QUrl m_introspection;
    bool m_trash = false;
    quint16 m_imapPort = 0;
    quint16 m_imapsPort = 0;
    QMap<QByteArray, QStringList> m_names; // of each user's messages, in the order of delivery
    QString m_certificateFile;
    QString m_keyFile;
    QByteArray m_greeting;
    QByteArray m_output; // what the process wrote before its log file took over
    int m_delivered = 0;
    uint m_mailUid = 0;
    uint m_mailGid = 0;
    QString m_error;
};
