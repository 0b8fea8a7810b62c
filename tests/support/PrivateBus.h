#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A message bus of the test's own: a dbus-daemon with the session bus's rules, listening in a
// temporary folder, that activates no services, so nothing installed on the machine answers on
// it. Started by the constructor; IsRunning() says whether that worked (no dbus-daemon: skip).
class PrivateBus
{
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool IsRunning() const { return !m_address.isEmpty(); }
    QString Address() const { return m_address; }
    QString Error() const { return m_error; }
    // A new connection of this process to the bus, under the name given.
    QDBusConnection Connect(const QString& name) const;

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    QString m_error;
};
