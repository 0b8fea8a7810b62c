#include "settings/SettingsValues.h"

#include "platform/ConnectionSecurity.h"
#include "platform/SettingsStore.h"
#include "settings/PasswordScrambler.h"

#include <algorithm>

namespace {

const QString ServerCountKey = QStringLiteral("ServerCount");
const QString IntervalKey = QStringLiteral("Interval");
const QString CheckPauseKey = QStringLiteral("CheckPause");
const QString ActionKey = QStringLiteral("Action");
const QString BeepKey = QStringLiteral("Beep");
const QString DesktopNotifyKey = QStringLiteral("DesktopNotify");
const QString InKeyring = QStringLiteral("keyring");

QString Numbered(const char* prefix, int i) { return QLatin1String(prefix) + QString::number(i); }

// A stored count is a 16-bit number; a hand-edited one may be anything.
qint16 ToCount(qint32 stored) { return qint16(std::clamp<qint32>(stored, 0, 32767)); }

} // namespace

QString SettingsValues::Section() { return QStringLiteral("frmSetting"); }

QString SettingsValues::Account::Address() const
{
    if (Port == DefaultPort)
        return Server;
    const QString host = Server.contains(u':') ? u'[' + Server + u']' : Server;
    return host + u':' + QString::number(Port);
}

quint16 ToPort(qint32 stored)
{
    return stored >= 1 && stored <= 65535 ? quint16(stored) : SettingsValues::DefaultPort;
}

qint16 ToSecurity(const QString& stored)
{
    if (stored.trimmed().isEmpty())
        return qint16(ConnectionSecurity::Mode::None);
    bool number = false;
    const int value = stored.trimmed().toInt(&number);
    // Anything but a known number (a hand-edited file) reads as SSL/TLS, never as plain text.
    return qint16(number ? ConnectionSecurity::FromStored(value)
                         : ConnectionSecurity::Mode::SslTls);
}

QString ToCertPin(const QString& stored)
{
    if (stored.trimmed().isEmpty())
        return {};
    // A pin that cannot be read is kept as it is: the socket then accepts no certificate at all,
    // rather than quietly trusting any that a CA vouches for.
    const std::optional<QByteArray> digest = ConnectionSecurity::ParsePin(stored);
    return digest ? ConnectionSecurity::PinText(*digest) : stored;
}

SettingsValues ReadSettingsValues(SettingsStore& store)
{
    SettingsValues values;
    values.Interval = store.GetValue(IntervalKey, qint32(0));
    const qint16 count = ToCount(store.GetValue(ServerCountKey, qint32(0)));
    values.Accounts.reserve(count);
    for (int i = 1; i <= count; ++i) {
        SettingsValues::Account account;
        account.Server = store.GetValue(Numbered("Server", i), QString());
        account.User = store.GetValue(Numbered("User", i), QString());
        // "PasswordIn"i says when the password lives in the keyring; the file then holds none.
        account.PasswordInKeyring =
            store.GetValue(Numbered("PasswordIn", i), QString()) == InKeyring;
        account.PasswordUnread = account.PasswordInKeyring;
        if (!account.PasswordInKeyring)
            account.Password = PasswordScrambler::UnscramblePassword(
                store.GetValue(Numbered("Password", i), QString()));
        account.Checked = store.GetValue(Numbered("CheckUser", i), true);
        account.Port =
            ToPort(store.GetValue(Numbered("Port", i), qint32(SettingsValues::DefaultPort)));
        account.Security = ToSecurity(store.GetValue(Numbered("Security", i), QString()));
        account.CertPin = ToCertPin(store.GetValue(Numbered("CertPin", i), QString()));
        values.Accounts.append(account);
    }
    values.CheckPause = store.GetValue(CheckPauseKey, qint32(0));
    for (int i = 1; i <= 5; ++i)
        values.ItemVisible[i] = store.GetValue(Numbered("ItemVisible", i), qint32(1));
    values.Action = store.GetValue(ActionKey, qint32(0));
    values.Beep = store.GetValue(BeepKey, qint32(0));
    values.DesktopNotify = store.GetValue(DesktopNotifyKey, qint32(1));
    return values;
}

void WriteSettingsValues(SettingsStore& store, const SettingsValues& values)
{
    const SettingsStore::Batch batch(store);
    const qint16 stored = ToCount(store.GetValue(ServerCountKey, qint32(0)));
    for (int i = 1; i <= stored; ++i) {
        store.DeleteValue(Numbered("Server", i));
        store.DeleteValue(Numbered("User", i));
        store.DeleteValue(Numbered("Password", i));
        store.DeleteValue(Numbered("PasswordIn", i));
        store.DeleteValue(Numbered("CheckUser", i));
        store.DeleteValue(Numbered("Port", i));
        store.DeleteValue(Numbered("Security", i));
        store.DeleteValue(Numbered("CertPin", i));
    }
    const qint16 count = ToCount(qint32(values.Accounts.size()));
    store.SetValue(ServerCountKey, qint32(count));
    for (int i = 1; i <= count; ++i) {
        const SettingsValues::Account& account = values.Accounts[i - 1];
        store.SetValue(Numbered("Server", i), account.Server);
        store.SetValue(Numbered("User", i), account.User);
        if (account.PasswordInKeyring)
            store.SetValue(Numbered("PasswordIn", i), InKeyring);
        else
            store.SetValue(Numbered("Password", i),
                           PasswordScrambler::ScramblePassword(account.Password));
        store.SetValue(Numbered("CheckUser", i), account.Checked);
        store.SetValue(Numbered("Port", i), qint32(account.Port));
        store.SetValue(Numbered("Security", i), qint32(account.Security));
        if (!account.CertPin.isEmpty())
            store.SetValue(Numbered("CertPin", i), account.CertPin);
    }
    store.SetValue(IntervalKey, values.Interval);
    store.SetValue(CheckPauseKey, values.CheckPause);
    for (int i = 1; i <= 5; ++i)
        store.SetValue(Numbered("ItemVisible", i), values.ItemVisible[i]);
    if (values.Action == 0 || values.Action == 1)
        store.SetValue(ActionKey, values.Action);
    store.SetValue(BeepKey, values.Beep);
    store.SetValue(DesktopNotifyKey, values.DesktopNotify);
}
