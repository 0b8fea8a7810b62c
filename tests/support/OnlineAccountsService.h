#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

// The desktop's online accounts service as the tests need it, on a connection of its own to a
// test bus: it owns org.gnome.OnlineAccounts and serves, under /org/gnome/OnlineAccounts, the
// object manager and account objects with the Account, Mail and OAuth2Based interfaces, under
// their real names, signatures and property types, with the properties interface and the
// signals for added and removed interfaces.
//
// Tokens behave as the real service's do: GetAccessToken gives the stored token while it has
// more than ten minutes to live and refreshes it otherwise; EnsureCredentials asks the provider
// whether the token still works and refreshes it when it does not. A provider that refuses to
// refresh makes both fail with NotAuthorized and sets AttentionNeeded.
class OnlineAccountsService : public QDBusVirtualObject
{
    Q_OBJECT

public:
    struct Account
    {
        QString providerType = QStringLiteral("google");
        QString providerName = QStringLiteral("Google");
        QString identity;             // the address, when empty
        QString presentationIdentity; // the address, when empty
        QString emailAddress;
        QString imapHost = QStringLiteral("imap.gmail.com");
        QString imapUserName; // the address, when empty
        bool imapUseSsl = true;
        bool imapUseTls = false;
        bool mailDisabled = false;
        bool attentionNeeded = false;
        bool oauth2 = true; // false: a password account (no OAuth2Based)
    };
    // A Google account of the address, as the service sets one up.
    static Account Google(const QString& address)
    {
        Account account;
        account.emailAddress = address;
        return account;
    }

    // What the service sends instead of proper answers.
    enum class Hostile {
        None,
        WrongSignature, // every answer in a form of another signature
        WrongTypes,     // the properties with values of the wrong type
        HugeStrings,    // texts and tokens of megabytes
        BadToken,       // a token with a line break and a command after it
        Silent,         // no answer at all
    };

    explicit OnlineAccountsService(const QString& busAddress);
    ~OnlineAccountsService() override;

    bool IsRegistered() const { return m_registered; }

    // Adds an account and returns its object path.
    QString Add(const Account& account);
    void Remove(const QString& path);
    // As the real service does, turning mail off removes the Mail interface.
    void SetMailDisabled(const QString& path, bool disabled);
    void SetAttentionNeeded(const QString& path, bool needed);
    // The provider no longer accepts the current token, though the service still holds it.
    void RevokeToken(const QString& path);
    // The provider refuses to refresh the account's token (the grant was withdrawn).
    void RefuseRefresh(const QString& path, bool refuse = true);
    // How long newly issued tokens live, in seconds (0: the service does not know).
    void SetExpiresIn(qint32 seconds) { m_expiresIn = seconds; }
    // Makes the current token of the account live only this long from now.
    void AgeToken(const QString& path, qint32 secondsLeft);
    void SetHostile(Hostile hostile) { m_hostile = hostile; }

    QString CurrentToken(const QString& path) const;
    // The token the next renewal of the account will issue.
    QString NextToken(const QString& path) const;
    int TokenRequests() const { return m_tokenRequests; }
    int EnsureRequests() const { return m_ensureRequests; }

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    struct Held
    {
        Account account;
        QString id;
        QString token;
        qint64 expiresAtMs = 0; // 0: unknown
        bool revoked = false;
        bool refuseRefresh = false;
    };

    QVariantMap AccountProperties(const Held& held) const;
    QVariantMap MailProperties(const Held& held) const;
    QVariantMap OAuth2Properties() const;
    QMap<QString, QVariantMap> Interfaces(const Held& held) const;
    QDBusMessage ManagedObjects(const QDBusMessage& call) const;
    QDBusMessage AccessToken(const QDBusMessage& call, Held& held);
    QDBusMessage Ensure(const QDBusMessage& call, Held& held);
    QDBusMessage Properties(const QDBusMessage& call, const Held& held) const;
    bool Refresh(Held& held);
    QString Issued(const Held& held, int serial) const;
    void SendAttention(const QString& path, const Held& held);
    void SendAdded(const QString& path, const QMap<QString, QVariantMap>& interfaces);
    void SendRemoved(const QString& path, const QStringList& interfaces);

    QString m_name;
    QDBusConnection m_bus;
    bool m_registered = false;
    QMap<QString, Held> m_accounts; // by object path
    int m_serial = 0;
    int m_issued = 0;
    qint32 m_expiresIn = 3600;
    Hostile m_hostile = Hostile::None;
    int m_tokenRequests = 0;
    int m_ensureRequests = 0;
    QList<QDBusMessage> m_unanswered;
};
