/*
 * Runs a dbus-daemon on a configuration written into the object's temporary folder and opens
 * connections to it. The constructor goes in a fixed order: find the program, write the
 * configuration, start the process, read the address it prints. A check that fails stores a reason
 * and returns with the address still empty, which is how callers tell the outcome.
 */
#include "support/PrivateBus.h"

#include "support/ChildProcess.h"

#include <QFile>
#include <QStandardPaths>

PrivateBus::PrivateBus()
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty()) {
        m_error = QStringLiteral("dbus-daemon is not installed");
        return;
    }
    // The session bus's own configuration would let the bus start whatever notification service
    // the machine has installed; this one has no service folders.
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        m_error = QStringLiteral("cannot write the bus configuration");
        return;
    }
    // With unix:dir= the daemon picks the socket's name itself, so the address is known only from
    // what it prints.
    file.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                              "Configuration 1.0//EN\" "
                              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig>\n"
                              "  <type>session</type>\n"
                              "  <listen>unix:dir=%1</listen>\n"
                              "  <auth>EXTERNAL</auth>\n"
                              "  <policy context=\"default\">\n"
                              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                              "    <allow eavesdrop=\"true\"/>\n"
                              "    <allow own=\"*\"/>\n"
                              "  </policy>\n"
                              "</busconfig>\n")
                   .arg(m_dir.path())
                   .toUtf8());
    // Closing flushes the text to disk before the daemon reads it.
    file.close();

    DieWithParent(m_daemon);
    // --nofork keeps the daemon the very process m_daemon controls; descriptor 1 is the standard
    // output read below.
    m_daemon.start(daemon, {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                            QStringLiteral("--config-file=") + config});
    if (!m_daemon.waitForStarted(5000)) {
        m_error = QStringLiteral("dbus-daemon did not start: ") + m_daemon.errorString();
        return;
    }
    // Ends when a whole line is there, or when a wait brings no new data.
    while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(5000)) {
    }
    const QString address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    if (address.isEmpty()) {
        m_error = QStringLiteral("dbus-daemon printed no address: ") +
                  QString::fromLocal8Bit(m_daemon.readAllStandardError());
        StopChild(m_daemon);
        return;
    }
    m_address = address;
}

// The body runs before m_dir is destroyed and removes the folder.
PrivateBus::~PrivateBus() { StopChild(m_daemon); }

QDBusConnection PrivateBus::Connect(const QString& name) const
{
    return QDBusConnection::connectToBus(m_address, name);
}
