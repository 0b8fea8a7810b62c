#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QDBusMessage;

// The desktop's online accounts (GNOME Online Accounts, org.gnome.OnlineAccounts on the session
// bus): the accounts it holds and the access tokens it keeps for them. Every call returns at once
// and answers later, from the event loop, within its time limit; a bus or a service that is not
// there, or does not answer in time, is an answer too. What the service sends is checked before
// use: a reply of the wrong form counts as none, and texts that are too long or not plain are
// dropped.
class OnlineAccounts : public QObject
{
    Q_OBJECT

public:
    // One account object of the service, with what its Account, Mail and OAuth2Based interfaces
    // tell of it.
    struct Account
    {
        QString objectPath;
        QString id;
        QString providerName;         // for showing
        QString identity;             // the account at the provider
        QString presentationIdentity; // the same, for showing
        bool attentionNeeded = false; // the user must sign in again in the desktop's settings
        bool mailDisabled = false;
        bool oauth2 = false; // has OAuth2Based: gives access tokens
        bool hasMail = false;
        // From Mail, when hasMail.
        QString emailAddress;
        bool imapSupported = false; // and names a host this program can use
        QString imapHost;           // without the port
        quint16 imapPort = 0;
        QString imapUserName;
        bool imapUseSsl = false;
        bool imapUseTls = false;

        // Whether the account is the one of this address: its mail address, its IMAP user name
        // or its identity, compared without regard to case.
        bool HasAddress(const QString& address) const;
    };

    struct Listing
    {
        bool answered = false; // the service answered; false: no bus, no service, no answer
        QString error;         // why not, for the log
        QList<Account> accounts;
    };

    struct Token
    {
        QString token;              // empty on failure
        qint32 expiresIn = 0;       // seconds; 0 when the service does not know
        QString error;              // for the log; never holds a token
        bool notAuthorized = false; // the service must be signed in again
        bool gone = false;          // no such account (any more)
    };

    static constexpr int DefaultListTimeoutMs = 5000;
    // Getting a token may take the service a round trip to the provider.
    static constexpr int DefaultTokenTimeoutMs = 30000;
    static constexpr int MaxAccounts = 256;
    static constexpr int MaxTextLength = 1024;
    static constexpr int MaxTokenLength = 16384;

    // Reaches the user's session bus when first needed; without one, every call answers that
    // there is no service.
    explicit OnlineAccounts(QObject* parent = nullptr);
    // A seam for tests: the bus to use.
    explicit OnlineAccounts(const QDBusConnection& bus, QObject* parent = nullptr);

    void SetListTimeout(int ms) { m_listTimeoutMs = ms; }
    void SetTokenTimeout(int ms) { m_tokenTimeoutMs = ms; }

    // The service's accounts. done runs once, later, unless context has gone by then.
    void List(QObject* context, std::function<void(const Listing&)> done);
    // An access token of the account at objectPath (OAuth2Based.GetAccessToken).
    void GetAccessToken(const QString& objectPath, QObject* context,
                        std::function<void(const Token&)> done);
    // Asks the service to make sure the account's token still works and to get a new one if not
    // (Account.EnsureCredentials); the answer holds no token, only an error or the lifetime.
    void EnsureCredentials(const QString& objectPath, QObject* context,
                           std::function<void(const Token&)> done);

    // The mail account of the address among those listed, preferring one on the host given;
    // accounts without mail count only when nothing with mail matches.
    static std::optional<Account> Find(const QList<Account>& accounts, const QString& address,
                                       const QString& host = {});

private:
    bool EnsureBus();
    void Call(const QDBusMessage& call, int timeoutMs, QObject* context,
              std::function<void(const QDBusMessage&)> done);

    std::optional<QDBusConnection> m_bus;
    bool m_busLookedUp = false;
    int m_listTimeoutMs = DefaultListTimeoutMs;
    int m_tokenTimeoutMs = DefaultTokenTimeoutMs;
};
