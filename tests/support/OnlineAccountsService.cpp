/*
 * Answers D-Bus calls for invented accounts, kept in a map from object path to Held. A call enters
 * at handleMessage, which finds the account by path and passes the message on by interface and
 * member; the reply that comes back is sent from there. Property maps are built afresh from Held
 * when asked for, so a changed account shows in the next answer, while the Send functions tell
 * clients that are already listening. Tokens are numbered by one counter shared between the
 * accounts. A hostile mode replaces the proper answer inside the function that builds it, except
 * Silent, which stops the call at the door.
 */
#include "support/OnlineAccountsService.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>

using InterfaceMap = QMap<QString, QVariantMap>;
// The alias InterfaceMap is what lets the type be named here: the comma in QMap<QString,
// QVariantMap> would split the macro's argument in two.
Q_DECLARE_METATYPE(InterfaceMap)

namespace {

const QString Service = QStringLiteral("org.gnome.OnlineAccounts");
const QString RootPath = QStringLiteral("/org/gnome/OnlineAccounts");
const QString AccountsPath = QStringLiteral("/org/gnome/OnlineAccounts/Accounts/");
const QString ObjectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString PropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString AccountInterface = QStringLiteral("org.gnome.OnlineAccounts.Account");
const QString MailInterface = QStringLiteral("org.gnome.OnlineAccounts.Mail");
const QString OAuth2Interface = QStringLiteral("org.gnome.OnlineAccounts.OAuth2Based");
const QString NotAuthorized = QStringLiteral("org.gnome.OnlineAccounts.Error.NotAuthorized");

// The service refreshes a token with less than this much life left.
constexpr qint64 FreshEnoughMs = 10 * 60 * 1000;

// Qt keeps connections by name and would hand back the existing one for a name in use. The counter
// gives each instance its own, starting with test-online-accounts-1.
QString NextName()
{
    static int count = 0;
    return QStringLiteral("test-online-accounts-%1").arg(++count);
}

// Gives 2 * 1024 * 1024 = 2097152 characters, one byte each on the bus for the ASCII letters used.
// The different letters show which field a text came from.
QString Huge(char fill) { return QString(2 * 1024 * 1024, QLatin1Char(fill)); }

} // namespace

// m_name is declared before m_bus, so it is already set when the connection is opened under it.
// Keep that order in the class.
OnlineAccountsService::OnlineAccountsService(const QString& busAddress)
    : m_name(NextName()), m_bus(QDBusConnection::connectToBus(busAddress, m_name))
{
    // Without this registration QtDBus cannot marshal the map of interfaces, which both
    // GetManagedObjects and InterfacesAdded carry.
    qDBusRegisterMetaType<InterfaceMap>();
    // The steps stop at the first failure and leave IsRegistered false. The object goes up before
    // the name is claimed, so a client that sees the name appear can call at once. SubPath brings
    // calls for the paths below RootPath to handleMessage too, so accounts need no registration of
    // their own.
    m_registered = m_bus.isConnected() &&
                   m_bus.registerVirtualObject(RootPath, this, QDBusConnection::SubPath) &&
                   m_bus.registerService(Service);
}

OnlineAccountsService::~OnlineAccountsService()
{
    m_bus.unregisterService(Service);
    m_bus.unregisterObject(RootPath, QDBusConnection::UnregisterTree);
    // m_bus still refers to the connection here, so it closes only when that member is destroyed
    // after this body.
    QDBusConnection::disconnectFromBus(m_name);
}

// Works on a copy of the account, whose empty names are filled from the address before anything is
// built from them.
QString OnlineAccountsService::Add(const Account& account)
{
    Held held;
    held.account = account;
    if (held.account.identity.isEmpty())
        held.account.identity = account.emailAddress;
    if (held.account.presentationIdentity.isEmpty())
        held.account.presentationIdentity = account.emailAddress;
    if (held.account.imapUserName.isEmpty())
        held.account.imapUserName = account.emailAddress;
    // The serial does not go down when an account is removed, so a path is not used a second time.
    // The first id ends in _1, the next in _2.
    ++m_serial;
    held.id = QStringLiteral("account_1700000000_%1").arg(m_serial);
    const QString path = AccountsPath + held.id;
    // Has to follow the id, which becomes part of the token. A new Held does not refuse
    // refreshing, so the account starts with a token.
    Refresh(held);
    // Stored before the signal goes out, so that a client answering the signal with a call finds
    // the account.
    m_accounts.insert(path, held);
    SendAdded(path, Interfaces(held));
    return path;
}

void OnlineAccountsService::Remove(const QString& path)
{
    const auto found = m_accounts.constFind(path);
    if (found == m_accounts.constEnd())
        return;
    // The names are read before the erase, which makes the iterator invalid. They cover what the
    // account offers at this moment; with mail disabled, the Mail interface was already reported
    // as removed and is left out.
    const QStringList interfaces = Interfaces(*found).keys();
    m_accounts.erase(found);
    SendRemoved(path, interfaces);
}

void OnlineAccountsService::SetMailDisabled(const QString& path, bool disabled)
{
    // The index operator would create an empty account for an unknown path, so the path must be
    // one that Add returned and that has not been removed. The other setters that take a path rely
    // on the same.
    Held& held = m_accounts[path];
    if (held.account.mailDisabled == disabled)
        return;
    held.account.mailDisabled = disabled;
    // The account object stays in the map either way; the signal names the Mail interface alone,
    // so clients keep the rest.
    if (disabled)
        SendRemoved(path, {MailInterface});
    else
        SendAdded(path, {{MailInterface, MailProperties(held)}});
}

// Signals even when the value stays the same, unlike SetMailDisabled.
void OnlineAccountsService::SetAttentionNeeded(const QString& path, bool needed)
{
    Held& held = m_accounts[path];
    held.account.attentionNeeded = needed;
    SendAttention(path, held);
}

// Only sets a flag: token and expiry stay, so GetAccessToken goes on giving the token out while
// its time lasts. EnsureCredentials is what notices the flag.
void OnlineAccountsService::RevokeToken(const QString& path) { m_accounts[path].revoked = true; }

// Takes effect at the next Refresh; the token already held stays as it is.
void OnlineAccountsService::RefuseRefresh(const QString& path, bool refuse)
{
    m_accounts[path].refuseRefresh = refuse;
}

void OnlineAccountsService::AgeToken(const QString& path, qint32 secondsLeft)
{
    // Widened to 64 bits before multiplying, as 32 bits would overflow from 2147484 seconds on.
    // With 300 seconds left the next GetAccessToken refreshes, with 900 it gives the same token; a
    // negative number puts the expiry in the past.
    m_accounts[path].expiresAtMs = QDateTime::currentMSecsSinceEpoch() + qint64(secondsLeft) * 1000;
}

QString OnlineAccountsService::CurrentToken(const QString& path) const
{
    // value() gives a default Held for an unknown path, so the result is then empty and the map is
    // left unchanged.
    return m_accounts.value(path).token;
}

// Looks ahead without using up a number: with m_issued at 2 the answer ends in -3. The counter is
// shared, so this holds only until some account gets a token, a newly added one included.
QString OnlineAccountsService::NextToken(const QString& path) const
{
    return Issued(m_accounts.value(path), m_issued + 1);
}

// Refresh and NextToken both build their text here, which keeps the forecast equal to the token
// issued later.
QString OnlineAccountsService::Issued(const Held& held, int serial) const
{
    return QStringLiteral("ya29.test-%1-%2").arg(held.id).arg(serial);
}

// When refused, it returns before touching anything: the old token, its expiry and the revoked
// flag stay, and no number is used up.
bool OnlineAccountsService::Refresh(Held& held)
{
    if (held.refuseRefresh)
        return false;
    ++m_issued;
    held.token = Issued(held, m_issued);
    // With 3600 the expiry is 3600000 ms from now. An m_expiresIn of 0 or less stores 0, meaning
    // unknown, and AccessToken then does not count the token as stale.
    held.expiresAtMs =
        m_expiresIn > 0 ? QDateTime::currentMSecsSinceEpoch() + qint64(m_expiresIn) * 1000 : 0;
    held.revoked = false;
    return true;
}

QVariantMap OnlineAccountsService::AccountProperties(const Held& held) const
{
    const Account& a = held.account;
    // Each value differs in type from its counterpart in the normal map. Some would still convert:
    // QVariant::toBool reads the text "false" as false, so only a check of the type itself tells
    // them apart.
    if (m_hostile == Hostile::WrongTypes)
        return {{QStringLiteral("Id"), 7},
                {QStringLiteral("Identity"), true},
                {QStringLiteral("PresentationIdentity"), QStringList{a.emailAddress}},
                {QStringLiteral("AttentionNeeded"), QStringLiteral("false")},
                {QStringLiteral("MailDisabled"), 0}};
    // Id and the two flags stay proper, so the account still looks usable and the client gets as
    // far as the long texts.
    if (m_hostile == Hostile::HugeStrings)
        return {{QStringLiteral("Id"), held.id},
                {QStringLiteral("ProviderName"), Huge('P')},
                {QStringLiteral("Identity"), Huge('i')},
                {QStringLiteral("PresentationIdentity"), Huge('p')},
                {QStringLiteral("AttentionNeeded"), false},
                {QStringLiteral("MailDisabled"), false}};
    return {{QStringLiteral("ProviderType"), a.providerType},
            {QStringLiteral("ProviderName"), a.providerName},
            {QStringLiteral("ProviderIcon"), QStringLiteral(". GThemedIcon goa-account")},
            {QStringLiteral("Id"), held.id},
            {QStringLiteral("IsTemporary"), false},
            {QStringLiteral("AttentionNeeded"), a.attentionNeeded},
            {QStringLiteral("Identity"), a.identity},
            {QStringLiteral("PresentationIdentity"), a.presentationIdentity},
            {QStringLiteral("MailDisabled"), a.mailDisabled},
            {QStringLiteral("CalendarDisabled"), false},
            {QStringLiteral("ContactsDisabled"), false},
            {QStringLiteral("ChatDisabled"), false},
            {QStringLiteral("DocumentsDisabled"), false},
            {QStringLiteral("PrintersDisabled"), false},
            {QStringLiteral("PhotosDisabled"), false},
            {QStringLiteral("FilesDisabled"), false},
            {QStringLiteral("TicketingDisabled"), false},
            {QStringLiteral("ReadLaterDisabled"), false}};
}

QVariantMap OnlineAccountsService::MailProperties(const Held& held) const
{
    const Account& a = held.account;
    // The host carries the right letters but travels as an array of bytes (ay) instead of a
    // string.
    if (m_hostile == Hostile::WrongTypes)
        return {{QStringLiteral("EmailAddress"), 42},
                {QStringLiteral("ImapSupported"), QStringLiteral("true")},
                {QStringLiteral("ImapHost"), QByteArray(a.imapHost.toUtf8())},
                {QStringLiteral("ImapUserName"), QStringList{a.imapUserName}},
                {QStringLiteral("ImapUseSsl"), 1}};
    if (m_hostile == Hostile::HugeStrings)
        return {{QStringLiteral("EmailAddress"), Huge('e')},
                {QStringLiteral("ImapSupported"), true},
                {QStringLiteral("ImapHost"), Huge('h')},
                {QStringLiteral("ImapUserName"), Huge('u')},
                {QStringLiteral("ImapUseSsl"), true}};
    // replace() changes the string it is called on, hence the copy. imap.gmail.com becomes
    // smtp.gmail.com; a host without "imap" in it is used unchanged.
    const QString smtpHost =
        QString(a.imapHost).replace(QStringLiteral("imap"), QStringLiteral("smtp"));
    return {{QStringLiteral("EmailAddress"), a.emailAddress},
            {QStringLiteral("Name"), QString()},
            {QStringLiteral("ImapSupported"), true},
            {QStringLiteral("ImapAcceptSslErrors"), false},
            {QStringLiteral("ImapHost"), a.imapHost},
            {QStringLiteral("ImapUseSsl"), a.imapUseSsl},
            {QStringLiteral("ImapUseTls"), a.imapUseTls},
            {QStringLiteral("ImapUserName"), a.imapUserName},
            {QStringLiteral("SmtpSupported"), true},
            {QStringLiteral("SmtpAcceptSslErrors"), false},
            {QStringLiteral("SmtpHost"), smtpHost},
            {QStringLiteral("SmtpUseAuth"), true},
            {QStringLiteral("SmtpAuthLogin"), false},
            {QStringLiteral("SmtpAuthPlain"), false},
            {QStringLiteral("SmtpAuthXoauth2"), true},
            {QStringLiteral("SmtpUseSsl"), false},
            {QStringLiteral("SmtpUseTls"), true},
            {QStringLiteral("SmtpUserName"), a.imapUserName}};
}

QVariantMap OnlineAccountsService::OAuth2Properties() const
{
    return {{QStringLiteral("ClientId"), QStringLiteral("44438659992-test.apps.example")},
            {QStringLiteral("ClientSecret"), QStringLiteral("test-client-secret")}};
}

// The one place that decides which interfaces an account has. The listing, the property calls and
// the signals of Add and Remove draw on it, so a disabled Mail interface is absent from them
// alike.
QMap<QString, QVariantMap> OnlineAccountsService::Interfaces(const Held& held) const
{
    QMap<QString, QVariantMap> interfaces;
    interfaces.insert(AccountInterface, AccountProperties(held));
    if (!held.account.mailDisabled)
        interfaces.insert(MailInterface, MailProperties(held));
    if (held.account.oauth2)
        interfaces.insert(OAuth2Interface, OAuth2Properties());
    return interfaces;
}

QDBusMessage OnlineAccountsService::ManagedObjects(const QDBusMessage& call) const
{
    QDBusMessage reply = call.createReply();
    if (m_hostile == Hostile::WrongSignature) {
        // a{sv} where a{oa{sa{sv}}} belongs.
        QVariantMap flat;
        for (auto it = m_accounts.cbegin(); it != m_accounts.cend(); ++it)
            flat.insert(it.key(), it->account.emailAddress);
        reply << flat;
        return reply;
    }
    QDBusArgument objects;
    // Naming key and value types here fixes the signature a{oa{sa{sv}}} before any entry is
    // written. Each entry must then be opened, filled with key and value in that order, and
    // closed.
    objects.beginMap(QMetaType::fromType<QDBusObjectPath>(), QMetaType::fromType<InterfaceMap>());
    // The service's manager object is listed too, with an interface of its own.
    objects.beginMapEntry();
    objects << QDBusObjectPath(RootPath + QStringLiteral("/Manager"))
            << InterfaceMap{{QStringLiteral("org.gnome.OnlineAccounts.Manager"), {}}};
    objects.endMapEntry();
    for (auto it = m_accounts.cbegin(); it != m_accounts.cend(); ++it) {
        objects.beginMapEntry();
        objects << QDBusObjectPath(it.key()) << Interfaces(*it);
        objects.endMapEntry();
    }
    objects.endMap();
    reply << QVariant::fromValue(objects);
    return reply;
}

// Counts the request before looking at the mode, so hostile and refused answers are counted too.
// The proper reply has the signature si: the token, then its seconds left.
QDBusMessage OnlineAccountsService::AccessToken(const QDBusMessage& call, Held& held)
{
    ++m_tokenRequests;
    // Sends the lifetime as text, making the signature ss.
    if (m_hostile == Hostile::WrongSignature)
        return call.createReply(QVariantList{held.token, QString::number(m_expiresIn)});
    if (m_hostile == Hostile::HugeStrings)
        return call.createReply(QVariantList{Huge('t'), m_expiresIn});
    // The reply keeps its proper signature; only the content of the token is unusual.
    if (m_hostile == Hostile::BadToken)
        return call.createReply(
            QVariantList{held.token + QStringLiteral("\r\nA2 LOGOUT"), m_expiresIn});
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The order matters: Refresh runs only for a token with a known expiry that is near. Exactly
    // 600000 ms left still refreshes, 600001 does not. Tokens issued for ten minutes or less are
    // therefore renewed at every call.
    if (held.expiresAtMs != 0 && held.expiresAtMs - now <= FreshEnoughMs && !Refresh(held)) {
        held.account.attentionNeeded = true;
        // Goes out before the error, which handleMessage sends after this returns.
        SendAttention(call.path(), held);
        return call.createErrorReply(NotAuthorized,
                                     QStringLiteral("Failed to refresh access token (goa-error, "
                                                    "4): Authorization refused"));
    }
    // Whole seconds, rounded toward zero: 899999 ms give 899. An unknown expiry is reported as 0.
    const qint32 left = held.expiresAtMs == 0 ? 0 : qint32((held.expiresAtMs - now) / 1000);
    return call.createReply(QVariantList{held.token, left});
}

// Goes by the revoked flag and not by the clock, so a token that is merely old is left alone and
// its remaining time reported.
QDBusMessage OnlineAccountsService::Ensure(const QDBusMessage& call, Held& held)
{
    ++m_ensureRequests;
    // Text where the signature i is expected.
    if (m_hostile == Hostile::WrongSignature)
        return call.createReply(QVariantList{QStringLiteral("ok")});
    // The provider is asked whether the token works; one it no longer accepts is refreshed.
    if (held.revoked && !Refresh(held)) {
        held.account.attentionNeeded = true;
        SendAttention(call.path(), held);
        return call.createErrorReply(NotAuthorized,
                                     QStringLiteral("Failed to refresh access token"));
    }
    // Reached only with a working token, so an earlier call for attention is over. The signal is
    // sent only if the flag was up.
    if (held.account.attentionNeeded) {
        held.account.attentionNeeded = false;
        SendAttention(call.path(), held);
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint32 left = held.expiresAtMs == 0 ? 0 : qint32((held.expiresAtMs - now) / 1000);
    return call.createReply(QVariantList{left});
}

// Serves Get and GetAll from the same maps as the listing, so hostile property values turn up here
// too.
QDBusMessage OnlineAccountsService::Properties(const QDBusMessage& call, const Held& held) const
{
    const QList<QVariant> arguments = call.arguments();
    const QMap<QString, QVariantMap> interfaces = Interfaces(held);
    const QString interface = arguments.value(0).toString();
    // Also catches a call without arguments, whose interface name comes out empty, and Mail while
    // it is disabled.
    if (!interfaces.contains(interface))
        return call.createErrorReply(QDBusError::UnknownInterface, interface);
    const QVariantMap properties = interfaces.value(interface);
    if (call.member() == QLatin1String("GetAll") && call.signature() == QLatin1String("s"))
        return call.createReply(QVariantList{properties});
    if (call.member() == QLatin1String("Get") && call.signature() == QLatin1String("ss")) {
        const QString name = arguments.value(1).toString();
        if (!properties.contains(name))
            return call.createErrorReply(QDBusError::UnknownProperty, name);
        // Get is defined to return a variant (v). Without the QDBusVariant wrapper the bare type
        // of the value would be sent.
        return call.createReply(
            QVariantList{QVariant::fromValue(QDBusVariant(properties.value(name)))});
    }
    // Set ends here, since the properties change only through the test's own calls.
    return call.createErrorReply(QDBusError::PropertyReadOnly, call.member());
}

// Returning true tells Qt that the message has been dealt with; false leaves it to Qt.
bool OnlineAccountsService::handleMessage(const QDBusMessage& message,
                                          const QDBusConnection& connection)
{
    if (message.type() != QDBusMessage::MethodCallMessage)
        return false;
    // Checked before any dispatch, so silent calls do not raise the request counters. The caller
    // waits until its own time-out.
    if (m_hostile == Hostile::Silent) {
        m_unanswered.append(message); // held, so that no error goes back either
        return true;
    }
    QDBusMessage reply;
    const QString path = message.path();
    const QString interface = message.interface();
    const QString member = message.member();
    if (path == RootPath && interface == ObjectManager &&
        member == QLatin1String("GetManagedObjects")) {
        reply = ManagedObjects(message);
    } else if (m_accounts.contains(path)) {
        Held& held = m_accounts[path];
        // A password account fails the last condition and falls through to UnknownMethod, as if
        // the method did not exist.
        if (interface == OAuth2Interface && member == QLatin1String("GetAccessToken") &&
            held.account.oauth2)
            reply = AccessToken(message, held);
        else if (interface == AccountInterface && member == QLatin1String("EnsureCredentials"))
            reply = Ensure(message, held);
        else if (interface == PropertiesInterface)
            reply = Properties(message, held);
        else
            reply = message.createErrorReply(QDBusError::UnknownMethod, member);
    } else {
        reply = message.createErrorReply(QDBusError::UnknownObject, path);
    }
    connection.send(reply);
    return true;
}

QString OnlineAccountsService::introspect(const QString& path) const
{
    if (path == RootPath)
        return QStringLiteral(
            "<interface name=\"org.freedesktop.DBus.ObjectManager\">"
            "<method name=\"GetManagedObjects\"><arg type=\"a{oa{sa{sv}}}\" "
            "name=\"object_paths_interfaces_and_properties\" "
            "direction=\"out\"/></method>"
            "<signal name=\"InterfacesAdded\"><arg type=\"o\" name=\"object_path\"/>"
            "<arg type=\"a{sa{sv}}\" name=\"interfaces_and_properties\"/></signal>"
            "<signal name=\"InterfacesRemoved\"><arg type=\"o\" name=\"object_path\"/>"
            "<arg type=\"as\" name=\"interfaces\"/></signal></interface>");
    // An unknown path gets an empty description, where handleMessage answers with UnknownObject.
    if (!m_accounts.contains(path))
        return {};
    return QStringLiteral("<interface name=\"org.gnome.OnlineAccounts.Account\">"
                          "<method name=\"EnsureCredentials\"><arg name=\"expires_in\" type=\"i\" "
                          "direction=\"out\"/></method></interface>"
                          "<interface name=\"org.gnome.OnlineAccounts.OAuth2Based\">"
                          "<method name=\"GetAccessToken\"><arg name=\"access_token\" type=\"s\" "
                          "direction=\"out\"/><arg name=\"expires_in\" type=\"i\" "
                          "direction=\"out\"/></method></interface>"
                          "<interface name=\"org.gnome.OnlineAccounts.Mail\"/>");
}

// Sent from the account's own path, unlike the two signals below, which come from the object
// manager at RootPath. The arguments are the interface, the changed values and the names of values
// to fetch again; that list is empty because the new value is sent along.
void OnlineAccountsService::SendAttention(const QString& path, const Held& held)
{
    QDBusMessage signal =
        QDBusMessage::createSignal(path, PropertiesInterface, QStringLiteral("PropertiesChanged"));
    signal << AccountInterface
           << QVariantMap{{QStringLiteral("AttentionNeeded"), held.account.attentionNeeded}}
           << QStringList();
    m_bus.send(signal);
}

void OnlineAccountsService::SendAdded(const QString& path,
                                      const QMap<QString, QVariantMap>& interfaces)
{
    QDBusMessage signal =
        QDBusMessage::createSignal(RootPath, ObjectManager, QStringLiteral("InterfacesAdded"));
    // The map goes out as a{sa{sv}}, the type registered in the constructor. It may hold a whole
    // new account or one interface joining an account the client already knows.
    signal << QVariant::fromValue(QDBusObjectPath(path)) << QVariant::fromValue(interfaces);
    m_bus.send(signal);
}

// Remove passes the account's whole set of interfaces, SetMailDisabled only Mail; from the list a
// client can tell a vanished object from a reduced one.
void OnlineAccountsService::SendRemoved(const QString& path, const QStringList& interfaces)
{
    QDBusMessage signal =
        QDBusMessage::createSignal(RootPath, ObjectManager, QStringLiteral("InterfacesRemoved"));
    signal << QVariant::fromValue(QDBusObjectPath(path)) << interfaces;
    m_bus.send(signal);
}
