/*
 * Asks the desktop's account service over D-Bus for its accounts, for access tokens and for a
 * check of credentials, and turns each reply into a plain struct. List, GetAccessToken and
 * EnsureCredentials each build a method call and hand it to Call, which gets the bus from
 * EnsureBus and passes on the reply, or an error message made locally when there is no bus. Their
 * handlers check the message type and the D-Bus signature before they read an argument. Find works
 * on a list already fetched and uses neither the bus nor any state.
 */
#include "platform/OnlineAccounts.h"

#include "platform/SessionBus.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QVariantMap>

namespace {

const QString Service = QStringLiteral("org.gnome.OnlineAccounts");
const QString RootPath = QStringLiteral("/org/gnome/OnlineAccounts");
const QString ObjectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString AccountInterface = QStringLiteral("org.gnome.OnlineAccounts.Account");
const QString MailInterface = QStringLiteral("org.gnome.OnlineAccounts.Mail");
const QString OAuth2Interface = QStringLiteral("org.gnome.OnlineAccounts.OAuth2Based");
const QString NotAuthorizedError = QStringLiteral("org.gnome.OnlineAccounts.Error.NotAuthorized");
// Qt keeps its connections by name, so a name of its own keeps this one apart from
// QDBusConnection::sessionBus().
const QString ConnectionName = QStringLiteral("mirobu-online-accounts");

// Interfaces of one object beyond these are not read: the service's objects have a handful.
constexpr int MaxInterfaces = 64;
// Objects read from one listing, accounts or not.
constexpr int MaxObjects = 4 * OnlineAccounts::MaxAccounts;

// Looks at single UTF-16 units, so a character outside the basic plane arrives as two surrogates
// and makes the whole text not plain, as do a tab or a line break. An empty text is plain.
bool IsPlain(const QString& text)
{
    for (const QChar c : text) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format ||
            category == QChar::Separator_Line || category == QChar::Separator_Paragraph ||
            category == QChar::Other_Surrogate || category == QChar::Other_NotAssigned)
            return false;
    }
    return true;
}

// A text property, or an empty one when it is missing, not a text, too long or not plain.
QString Text(const QVariantMap& properties, const QString& name)
{
    const QVariant value = properties.value(name);
    // The type is checked first because toString() would also turn a number or a flag into text.
    if (value.typeId() != QMetaType::QString)
        return {};
    const QString text = value.toString();
    if (text.size() > OnlineAccounts::MaxTextLength || !IsPlain(text))
        return {};
    return text;
}

// Only a real D-Bus boolean counts: a missing property, a number or the text "true" gives false,
// although toBool() alone would accept the last two.
bool Flag(const QVariantMap& properties, const QString& name)
{
    const QVariant value = properties.value(name);
    return value.typeId() == QMetaType::Bool && value.toBool();
}

// Checks length and characters only, so a dotted IPv4 address passes too. Letters beyond ASCII
// fail: an international name has to come in its xn-- form.
bool IsHostName(const QString& host)
{
    if (host.isEmpty() || host.size() > 253)
        return false;
    for (const QChar c : host) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                        (u >= '0' && u <= '9') || u == '.' || u == '-' || u == '_';
        if (!ok)
            return false;
    }
    return true;
}

// A check of the characters, not a parse: at least one colon, and from 2 ("::") to 45 characters,
// the length of the longest form with an IPv4 tail, which is why dots are allowed. An address with
// a zone ("%eth0") fails.
bool IsIpv6(const QString& host)
{
    if (host.size() < 2 || host.size() > 45 || !host.contains(QLatin1Char(':')))
        return false;
    for (const QChar c : host) {
        const char16_t u = c.unicode();
        const bool ok = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') ||
                        (u >= 'A' && u <= 'F') || u == ':' || u == '.';
        if (!ok)
            return false;
    }
    return true;
}

// A port after the host: a number, or the service names IMAP goes by in the services file.
quint16 PortOf(const QString& text)
{
    if (text == QLatin1String("imaps"))
        return 993;
    if (text == QLatin1String("imap") || text == QLatin1String("imap2"))
        return 143;
    bool number = false;
    const uint port = text.toUInt(&number);
    // 0 stands for "not a port", which SplitHost takes as a failure; an empty text ends there too.
    // The length limit bounds leading zeros: "00993" gives 993, "000993" gives 0.
    return number && port >= 1 && port <= 65535 && text.size() <= 5 ? quint16(port) : 0;
}

// ImapHost: a host name or address, with an optional port after a colon ("[::1]:993" for an
// IPv6 address with a port). False when it is none of these.
bool SplitHost(const QString& text, bool useSsl, QString* host, quint16* port)
{
    const quint16 usual = useSsl ? 993 : 143;
    QString name = text;
    QString portText;
    bool hasPort = false;
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        // For "[::1]:993" the bracket closes at index 4, so the name is the 3 characters "::1",
        // the rest is ":993" and the port text "993".
        name = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                return false;
            hasPort = true;
            portText = rest.mid(1);
        }
        // Brackets are for IPv6 addresses only; a host name inside them is refused.
        if (!IsIpv6(name))
            return false;
    } else if (text.count(QLatin1Char(':')) == 1) {
        // An IPv6 address has at least two colons, so a single one must divide host and port:
        // "mail.example.org:imaps" gives that host and 993. Two or more colons without brackets
        // are read below as one address with the usual port.
        const qsizetype colon = text.indexOf(QLatin1Char(':'));
        name = text.left(colon);
        hasPort = true;
        portText = text.mid(colon + 1);
        if (!IsHostName(name))
            return false;
    } else if (!IsHostName(name) && !IsIpv6(name)) {
        return false;
    }
    *port = usual;
    // A port that is written but unusable fails the whole text instead of falling back to the
    // usual one. By then *port is already 0 and *host is untouched, so both outputs count only
    // when the result is true.
    if (hasPort) {
        *port = PortOf(portText);
        if (*port == 0)
            return false;
    }
    *host = name;
    return true;
}

// A property that is missing or refused leaves its field empty or false and does not drop the
// account. The object path comes from ReadObjects, not from here.
void ReadAccount(const QVariantMap& properties, OnlineAccounts::Account* account)
{
    account->id = Text(properties, QStringLiteral("Id"));
    account->providerName = Text(properties, QStringLiteral("ProviderName"));
    account->identity = Text(properties, QStringLiteral("Identity"));
    account->presentationIdentity = Text(properties, QStringLiteral("PresentationIdentity"));
    account->attentionNeeded = Flag(properties, QStringLiteral("AttentionNeeded"));
    account->mailDisabled = Flag(properties, QStringLiteral("MailDisabled"));
}

void ReadMail(const QVariantMap& properties, OnlineAccounts::Account* account)
{
    // The interface being there is enough, even if none of its properties can be used.
    account->hasMail = true;
    account->emailAddress = Text(properties, QStringLiteral("EmailAddress"));
    account->imapUserName = Text(properties, QStringLiteral("ImapUserName"));
    // Must be read before SplitHost runs below, as it picks the port for a host without one: 993
    // with SSL, 143 without.
    account->imapUseSsl = Flag(properties, QStringLiteral("ImapUseSsl"));
    account->imapUseTls = Flag(properties, QStringLiteral("ImapUseTls"));
    // Without a usable host the account offers no IMAP to this program.
    QString host;
    // Locals take the result because SplitHost may change the port and still fail; the account
    // then keeps its empty host and port 0. A missing or refused ImapHost arrives as an empty
    // text, which SplitHost turns down.
    quint16 port = 0;
    account->imapSupported =
        Flag(properties, QStringLiteral("ImapSupported")) &&
        SplitHost(Text(properties, QStringLiteral("ImapHost")), account->imapUseSsl, &host, &port);
    if (account->imapSupported) {
        account->imapHost = host;
        account->imapPort = port;
    }
}

// GetManagedObjects' answer, a{oa{sa{sv}}}: the account objects in it.
QList<OnlineAccounts::Account> ReadObjects(const QDBusArgument& objects)
{
    // QDBusArgument is a cursor that only moves forward: each begin needs its matching end, and
    // the values must be taken in the order they were sent.
    QList<OnlineAccounts::Account> accounts;
    int read = 0;
    objects.beginMap();
    // Stops at 4 * 256 = 1024 objects or 256 accounts, whichever comes first; what follows is left
    // out without an error.
    while (!objects.atEnd() && read < MaxObjects && accounts.size() < OnlineAccounts::MaxAccounts) {
        // Counted before it is known whether the object is an account, so other objects use up the
        // limit too.
        ++read;
        objects.beginMapEntry();
        QDBusObjectPath path;
        objects >> path;
        OnlineAccounts::Account account;
        account.objectPath = path.path();
        bool isAccount = false;
        int interfaces = 0;
        objects.beginMap();
        while (!objects.atEnd() && interfaces < MaxInterfaces) {
            ++interfaces;
            objects.beginMapEntry();
            QString name;
            QVariantMap properties;
            // Both values are read even for an interface nobody asks for, since reading is what
            // moves the cursor on.
            objects >> name >> properties;
            objects.endMapEntry();
            // The interfaces may come in any order: each branch fills fields that the others leave
            // alone.
            if (name == AccountInterface) {
                isAccount = true;
                ReadAccount(properties, &account);
            } else if (name == MailInterface) {
                ReadMail(properties, &account);
            } else if (name == OAuth2Interface) {
                account.oauth2 = true;
            }
        }
        objects.endMap();
        objects.endMapEntry();
        // Needs the Account interface and a path below the root. The added slash keeps out the
        // root itself and paths that merely begin with the same letters. Accounts without mail
        // stay in the list.
        if (isAccount && account.objectPath.startsWith(RootPath + QLatin1Char('/')))
            accounts.append(account);
    }
    objects.endMap();
    return accounts;
}

// The service's words on a failure, for the log: plain and short.
QString ErrorText(const QDBusMessage& reply)
{
    // Cut before the check, so a long message is shortened rather than lost; one that is not plain
    // is dropped whole.
    QString text = reply.errorMessage().left(200);
    if (!IsPlain(text))
        text.clear();
    const QString name = reply.errorName().left(100);
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return QStringLiteral("GNOME オンラインアカウントのサービスがありません");
    if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
        name == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
        return QStringLiteral("GNOME オンラインアカウントが応答しません");
    // Call's own message for a missing bus carries this name too, so its English text is not
    // shown.
    if (name == QLatin1String("org.freedesktop.DBus.Error.Disconnected"))
        return QStringLiteral("セッションバスがありません");
    // The general form is the error name, then ": " and the message if there is one. The name is
    // checked as well, because it also comes from the other side.
    return QStringLiteral("GNOME オンラインアカウントのエラー: ") +
           (IsPlain(name) ? name : QString()) +
           (text.isEmpty() ? QString() : QStringLiteral(": ") + text);
}

// A removed account takes its object off the bus, and a call to its path then fails with one of
// these names. An object that still exists but lacks the called interface can give them too.
bool IsGone(const QDBusMessage& reply)
{
    const QString name = reply.errorName();
    return name == QLatin1String("org.freedesktop.DBus.Error.UnknownObject") ||
           name == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface") ||
           name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod");
}

// A bearer token as RFC 6750 writes it: letters, digits and -._~+/ with = at the end. Anything
// else would not go into a command line unchanged.
bool IsToken(const QString& token)
{
    // An empty token is refused because in Token an empty one stands for failure.
    if (token.isEmpty() || token.size() > OnlineAccounts::MaxTokenLength)
        return false;
    for (const QChar c : token) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                        (u >= '0' && u <= '9') || u == '-' || u == '.' || u == '_' || u == '~' ||
                        u == '+' || u == '/' || u == '=';
        if (!ok)
            return false;
    }
    return true;
}

// Leaves the token empty and the lifetime 0. At most one of the two flags is set, since both
// depend on the one error name.
OnlineAccounts::Token Failure(const QDBusMessage& reply)
{
    OnlineAccounts::Token answer;
    answer.error = ErrorText(reply);
    answer.notAuthorized = reply.errorName() == NotAuthorizedError;
    answer.gone = IsGone(reply);
    return answer;
}

// Both flags stay false, so that a garbled reply is not taken for an account that is gone or must
// be signed in again. The error is a fixed sentence and quotes nothing from the reply.
OnlineAccounts::Token Malformed()
{
    OnlineAccounts::Token answer;
    answer.error = QStringLiteral("GNOME オンラインアカウントの応答が不正です");
    return answer;
}

} // namespace

bool OnlineAccounts::Account::HasAddress(const QString& address) const
{
    const QString wanted = address.trimmed();
    // Fields that were missing or refused are empty, so without this a blank address would match
    // almost any account.
    if (wanted.isEmpty())
        return false;
    for (const QString* own : {&emailAddress, &imapUserName, &presentationIdentity, &identity})
        if (own->compare(wanted, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

OnlineAccounts::OnlineAccounts(QObject* parent) : QObject(parent) {}

// Marks the bus as already looked up, so EnsureBus uses the given connection and never searches
// for another.
OnlineAccounts::OnlineAccounts(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), m_bus(bus), m_busLookedUp(true)
{}

bool OnlineAccounts::EnsureBus()
{
    if (!m_busLookedUp) {
        // Looked up again at each call until found: a session may get its bus after the program.
        m_bus = SessionBus::Connect(ConnectionName);
        if (!m_bus)
            return false;
        m_busLookedUp = true;
    }
    // Asked at each call, because a connection found earlier may have closed since. It is not
    // looked up again then, and calls are answered as disconnected.
    return m_bus->isConnected();
}

void OnlineAccounts::Call(const QDBusMessage& call, int timeoutMs, QObject* context,
                          std::function<void(const QDBusMessage&)> done)
{
    if (!EnsureBus()) {
        // Queued, so that done does not run before Call has returned, just as with a real reply.
        // With context as the receiver, Qt drops the queued call if context is destroyed first.
        QMetaObject::invokeMethod(
            context,
            [done] {
                done(QDBusMessage::createError(QDBusError::Disconnected,
                                               QStringLiteral("no session bus")));
            },
            Qt::QueuedConnection);
        return;
    }
    // The watcher belongs to the context: when the context goes, so does the answer.
    auto* watcher = new QDBusPendingCallWatcher(m_bus->asyncCall(call, timeoutMs), context);
    connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, done] {
        // Deleted later because the watcher is still emitting its signal here. A time limit that
        // runs out also ends up here, as an error reply, so done needs no separate path for it.
        watcher->deleteLater();
        done(watcher->reply());
    });
}

void OnlineAccounts::List(QObject* context, std::function<void(const Listing&)> done)
{
    const QDBusMessage call = QDBusMessage::createMethodCall(Service, RootPath, ObjectManager,
                                                             QStringLiteral("GetManagedObjects"));
    Call(call, m_listTimeoutMs, context, [done](const QDBusMessage& reply) {
        Listing listing;
        if (reply.type() != QDBusMessage::ReplyMessage) {
            listing.error = ErrorText(reply);
            done(listing);
            return;
        }
        const QList<QVariant> arguments = reply.arguments();
        // The signature describes the whole nested map, so ReadObjects can read without checking
        // types as it goes. Such a container arrives undecoded, as a QDBusArgument inside the
        // variant.
        if (reply.signature() != QLatin1String("a{oa{sa{sv}}}") || arguments.size() != 1 ||
            arguments.first().userType() != qMetaTypeId<QDBusArgument>()) {
            listing.error = QStringLiteral("GNOME オンラインアカウントの応答が不正です");
            done(listing);
            return;
        }
        // Set even if the list turns out empty: a service without accounts is not the same as no
        // service.
        listing.answered = true;
        listing.accounts = ReadObjects(arguments.first().value<QDBusArgument>());
        done(listing);
    });
}

void OnlineAccounts::GetAccessToken(const QString& objectPath, QObject* context,
                                    std::function<void(const Token&)> done)
{
    const QDBusMessage call = QDBusMessage::createMethodCall(Service, objectPath, OAuth2Interface,
                                                             QStringLiteral("GetAccessToken"));
    Call(call, m_tokenTimeoutMs, context, [done](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage) {
            done(Failure(reply));
            return;
        }
        const QList<QVariant> arguments = reply.arguments();
        // A string and a 32-bit integer: the token and its lifetime in seconds.
        if (reply.signature() != QLatin1String("si") || arguments.size() != 2) {
            done(Malformed());
            return;
        }
        Token answer;
        const QString token = arguments.at(0).toString();
        if (!IsToken(token)) {
            done(Malformed());
            return;
        }
        answer.token = token;
        // A negative lifetime becomes 0, which in Token means unknown; 3600 stays 3600.
        answer.expiresIn = qMax(0, arguments.at(1).toInt());
        done(answer);
    });
}

void OnlineAccounts::EnsureCredentials(const QString& objectPath, QObject* context,
                                       std::function<void(const Token&)> done)
{
    // Called on the Account interface, so this does not depend on the account having OAuth2Based.
    const QDBusMessage call = QDBusMessage::createMethodCall(Service, objectPath, AccountInterface,
                                                             QStringLiteral("EnsureCredentials"));
    Call(call, m_tokenTimeoutMs, context, [done](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage) {
            done(Failure(reply));
            return;
        }
        // This signature means exactly one argument, so at(0) below exists.
        if (reply.signature() != QLatin1String("i")) {
            done(Malformed());
            return;
        }
        // The token is empty on success as well, so the caller has to tell success by the empty
        // error.
        Token answer;
        answer.expiresIn = qMax(0, reply.arguments().at(0).toInt());
        done(answer);
    });
}

std::optional<OnlineAccounts::Account>
OnlineAccounts::Find(const QList<Account>& accounts, const QString& address, const QString& host)
{
    std::optional<Account> found;
    // Below the lowest rank, so that an account of rank 0, without usable mail and on another
    // host, is still found when nothing better matches.
    int best = -1;
    for (const Account& account : accounts) {
        if (!account.HasAddress(address))
            continue;
        // Mail first, then the host asked for.
        const int rank =
            (account.hasMail && !account.mailDisabled ? 2 : 0) +
            (!host.isEmpty() && account.imapHost.compare(host, Qt::CaseInsensitive) == 0 ? 1 : 0);
        // Usable mail gives 2 and the host 1, so an account with mail on another host (2) beats
        // one with mail disabled on the right host (1), and both together make 3. Strictly
        // greater, so the first of equals stays.
        if (rank > best) {
            best = rank;
            found = account;
        }
    }
    return found;
}
