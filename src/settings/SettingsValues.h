#pragma once

#include <QList>
#include <QString>

#include <array>

class SettingsFile;

// The stored settings as plain values, read and written without any window: the settings dialog
// loads its controls from them and saves its controls through them, and the command line reads
// them on its own. Values are kept as the store gives them; the dialog's controls narrow them.
struct SettingsValues
{
    static constexpr quint16 DefaultPort = 110;
    static constexpr qint16 Pop3 = 0;
    static constexpr qint16 Imap = 1;
    static inline const QString DefaultFolder = QStringLiteral("INBOX");
    // How an account signs in (Auth<i>).
    enum class SignIn : qint16 { Password = 0, OAuth = 1, OnlineAccounts = 2 };

    // How a user name and password go to the server: UTF-8, or code page 932 as earlier versions
    // sent them. The two differ only where the text is not all ASCII.
    enum class Charset : quint8 { Utf8, Cp932 };

    struct Account
    {
        QString Server;
        QString User;
        QString Password; // in the clear
        bool Checked = true;
        quint16 Port = DefaultPort;
        // Security<i>: 0 none, 1 SSL/TLS, 2 STARTTLS. A missing key is 0, so an account stored
        // before the setting existed keeps working as it did.
        qint16 Security = 0;
        // CertPin<i>: the pinned certificate's SHA-256 fingerprint, empty for none.
        QString CertPin;
        // LoginCharset<i>: the form the server last accepted a login with characters past ASCII
        // in, tried first at the next login. A missing key is UTF-8, so an account stored before
        // the setting existed tries UTF-8 first.
        Charset LoginCharset = Charset::Utf8;
        // Protocol<i>: 0 POP3, 1 IMAP. A missing or unknown value is POP3, as every account was
        // before IMAP came.
        qint16 Protocol = 0;
        // Folder<i>: the IMAP folder whose unseen mail is listed, as the user writes it.
        QString Folder = DefaultFolder;
        // Auth<i>: a password, OAuth 2.0, or the desktop's online accounts. A missing or unknown
        // value is a password, as every account signed in before.
        SignIn Auth = SignIn::Password;
        // OAuth 2.0 (Auth<i> 1): OAuthProvider<i> ("microsoft", "google" or "custom"),
        // OAuthClientId<i>, and for "custom" OAuthAuthorize<i>, OAuthToken<i>, OAuthScope<i>.
        // Stored as written; an empty client id means the build's default for the provider.
        QString OAuthProvider;
        QString OAuthClientId;
        QString OAuthAuthorize;
        QString OAuthToken;
        QString OAuthScope;
        // OpenCommand<i>: the mail program of this account, when it is not OpenCommand's.
        QString OpenCommand;
        // Where the store keeps the password: in the desktop keyring, or scrambled in the file.
        bool PasswordInKeyring = false;
        // Kept in the keyring and not read yet: Password stays empty until it is.
        bool PasswordUnread = false;

        // The host, with the port when it is not the usual one ("pop.example.jp:995"); a host
        // that holds colons (an IPv6 address) goes in brackets so the port stays apart from it.
        QString Address() const;
        // Whether `other` logs in to the same mailbox: the same host, port and user name.
        bool SameMailbox(const Account& other) const;
    };

    QList<Account> Accounts;
    // Minutes between checks; 0 checks only when asked. A new settings file starts at
    // DefaultInterval, so that a first account is checked without a visit to the slider.
    static constexpr qint32 DefaultInterval = 5;
    qint32 Interval = DefaultInterval;
    qint32 CheckPause = 0;
    std::array<qint32, 6> ItemVisible{0, 1, 1, 1, 1, 1}; // 1 to 5
    qint32 Action = 0; // only 0 and 1 name an option, and only they are written
    qint32 Beep = 0;
    qint32 DesktopNotify = 1; // files from before the option read as on
    // OpenCommand: how the mail program is started; empty for the desktop's mail client.
    QString OpenCommand;

    // The section of the settings file that holds these values: the settings dialog's.
    static QString Section();
};

// Every value from the store; a missing key reads as its default.
SettingsValues ReadSettingsValues(SettingsFile& store);

// Every value to the store in one batch. The keys of the accounts that the previous save stored
// go first, so a list that has shrunk leaves none of its former accounts behind.
void WriteSettingsValues(SettingsFile& store, const SettingsValues& values);

// The account's mailbox as user@host:port, as the keyring names its secrets.
QString MailboxKey(const SettingsValues::Account& account);
// The mailbox of account i as the store holds it now.
QString StoredMailbox(SettingsFile& store, int i);

// The port a stored number stands for: a missing or unusable one is the POP3 port.
quint16 ToPort(qint32 stored);

// The security mode a stored value stands for: a missing key is 0 (none), a value that names no
// mode is 1 (SSL/TLS).
qint16 ToSecurity(const QString& stored);

// The charset a stored LoginCharset<i> stands for: "cp932" is code page 932, anything else
// (a missing key included) UTF-8.
SettingsValues::Charset ToLoginCharset(const QString& stored);

// Stores account i's login charset: "cp932" for code page 932, and no key at all for UTF-8.
void WriteLoginCharset(SettingsFile& store, int i, SettingsValues::Charset charset);
// The protocol a stored value stands for: 1 is IMAP, anything else POP3.
qint16 ToProtocol(qint32 stored);

// The sign-in a stored Auth<i> stands for: 1 and 2 name theirs, anything else the password.
SettingsValues::SignIn ToSignIn(qint32 stored);

// A stored folder name: empty or blank is INBOX.
QString ToFolder(const QString& stored);

// A stored pin in the form it is written back: 64 upper-case hexadecimal digits.
QString ToCertPin(const QString& stored);
