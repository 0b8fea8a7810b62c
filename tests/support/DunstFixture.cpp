/*
 * Runs an X server and a dunst process as children and talks to dunst over a connection of its own
 * to the given bus. Start() brings up Xvfb first, because the display number it reports goes into
 * dunst's environment, then writes the configuration and polls the bus until dunst owns the
 * notification name. CloseAndList() drives dunst by its D-Bus interface and turns its history into
 * plain records, with each rendered message passed through MarkupText(). A step of Start() that
 * fails leaves its reason in m_error, and the destructor stops both children before it drops the
 * connection.
 */
#include "support/DunstFixture.h"

#include "support/ChildProcess.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

namespace {

constexpr int StartTimeoutMs = 10000;
const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString DunstInterface = QStringLiteral("org.dunstproject.cmd0");

// QtDBus keeps connections by name and hands out the existing one when a name is used again, so
// two fixtures must not share a name: the first gets dunst-fixture-1, the next dunst-fixture-2.
QString NextConnectionName()
{
    static int count = 0;
    return QStringLiteral("dunst-fixture-%1").arg(++count);
}

} // namespace

DunstFixture::DunstFixture(const QString& busAddress, const QString& markup)
    : m_address(busAddress), m_markup(markup),
      m_bus(QDBusConnection::connectToBus(busAddress, NextConnectionName()))
{
    DieWithParent(m_xvfb);
    DieWithParent(m_dunst);
}

DunstFixture::~DunstFixture()
{
    Stop();
    QDBusConnection::disconnectFromBus(m_bus.name());
}

bool DunstFixture::Fail(const QString& why)
{
    m_error = why;
    return false;
}

bool DunstFixture::Start()
{
    for (const char* tool : {"Xvfb", "dunst"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            return Fail(QStringLiteral("%1 is not installed; ./mirobu.sh test installs it")
                            .arg(QLatin1String(tool)));
    // The connection was attempted in the constructor, which cannot report a failure, so it shows
    // up here.
    if (!m_bus.isConnected())
        return Fail(QStringLiteral("cannot reach the test's bus"));

    // -displayfd picks a free display and writes its number.
    m_xvfb.setStandardErrorFile(m_dir.filePath(QStringLiteral("xvfb.log")));
    // Descriptor 1 is the child's standard output, which stays a pipe to this process; only
    // standard error goes to the log file.
    m_xvfb.start(QStringLiteral("Xvfb"),
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                  QStringLiteral("0"), QStringLiteral("800x600x24"), QStringLiteral("-nolisten"),
                  QStringLiteral("tcp")});
    const QDeadlineTimer deadline(StartTimeoutMs);
    // The wait also ends without data when Xvfb exits, so an early death is reported with its log
    // instead of using up the whole timeout.
    while (!m_xvfb.canReadLine()) {
        if (deadline.hasExpired() ||
            !m_xvfb.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
            QFile log(m_dir.filePath(QStringLiteral("xvfb.log")));
            log.open(QIODevice::ReadOnly);
            return Fail(QStringLiteral("Xvfb did not start: ") +
                        QString::fromLocal8Bit(log.readAll()));
        }
    }
    // A line of "5" and a line end becomes ":5".
    const QString display = QLatin1Char(':') + QString::fromLatin1(m_xvfb.readLine().trimmed());

    const QString config = m_dir.filePath(QStringLiteral("dunstrc"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return Fail(QStringLiteral("cannot write dunst's configuration"));
    // The history length also bounds how many notifications CloseAndList() can return.
    file.write(QStringLiteral("[global]\n"
                              "    markup = %1\n"
                              "    format = \"%b\"\n"
                              "    show_indicators = no\n"
                              "    history_length = 100\n")
                   .arg(m_markup)
                   .toUtf8());
    file.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A dunst built with Wayland support could otherwise show its windows on the desktop's
    // compositor instead of on Xvfb.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.path());
    m_dunst.setProcessEnvironment(env);
    // Merging sends standard error into the same log, which is what a failure below quotes.
    m_dunst.setProcessChannelMode(QProcess::MergedChannels);
    m_dunst.setStandardOutputFile(m_dir.filePath(QStringLiteral("dunst.log")));
    m_dunst.start(QStringLiteral("dunst"), {QStringLiteral("-config"), config});
    if (!m_dunst.waitForStarted(StartTimeoutMs))
        return Fail(QStringLiteral("dunst did not start: ") + m_dunst.errorString());
    const QDeadlineTimer named(StartTimeoutMs);
    // A started process has not necessarily taken its name yet, so the bus is asked until it has.
    // A dunst that exits ends the loop early.
    while (!m_bus.interface()->isServiceRegistered(Service)) {
        if (named.hasExpired() || m_dunst.state() == QProcess::NotRunning) {
            QFile log(m_dir.filePath(QStringLiteral("dunst.log")));
            log.open(QIODevice::ReadOnly);
            return Fail(QStringLiteral("dunst did not take the service's name: ") +
                        QString::fromLocal8Bit(log.readAll()));
        }
        // Waiting this way runs the event loop, which lets QProcess notice an exit and update the
        // state tested above.
        QTest::qWait(20);
    }
    return true;
}

void DunstFixture::Stop()
{
    // dunst is a client of the X server, so it goes first and does not lose its display while
    // running.
    StopChild(m_dunst);
    StopChild(m_xvfb);
}

QList<DunstFixture::Shown> DunstFixture::CloseAndList()
{
    // The history holds closed notifications only, so closing comes first. The call blocks until
    // dunst has replied, so the listing that follows sees the result.
    m_bus.call(QDBusMessage::createMethodCall(Service, Path, DunstInterface,
                                              QStringLiteral("NotificationCloseAll")));
    const QDBusMessage reply = m_bus.call(QDBusMessage::createMethodCall(
        Service, Path, DunstInterface, QStringLiteral("NotificationListHistory")));
    // An error reply gives an empty list too, which a caller cannot tell from an empty history.
    QList<Shown> shown;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return shown;
    // aa{sv}: one dictionary per notification.
    const QDBusArgument history = reply.arguments().constFirst().value<QDBusArgument>();
    history.beginArray();
    while (!history.atEnd()) {
        QVariantMap fields;
        history >> fields;
        // A key that dunst left out gives an invalid variant, and so an empty text.
        const auto text = [&fields](const char* name) {
            return fields.value(QLatin1String(name)).toString();
        };
        shown.append({fields.value(QStringLiteral("id")).toUInt(), text("summary"), text("body"),
                      MarkupText(text("message"))});
    }
    history.endArray();
    return shown;
}

// Tags are dropped before entities are read, so that an escaped tag survives as text: "<i>a
// &lt;b&gt;</i>" first becomes "a &lt;b&gt;" and then "a <b>".
QString DunstFixture::MarkupText(const QString& markup)
{
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    // The group leaves out "&" and ";", so "&#x41;" yields "#x41", whose digits read in base 16
    // give 65, the letter A.
    static const QRegularExpression entity(QStringLiteral("&(#x[0-9a-fA-F]+|#[0-9]+|[a-z]+);"));
    QString text = markup;
    text.remove(tag);
    QString out;
    qsizetype last = 0;
    // One pass over the text, copying what lies between the matches. Its output is not scanned
    // again, so "&amp;lt;" ends as "&lt;" and not as "<". An unknown name is copied as it stands.
    for (auto it = entity.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        out += QStringView(text).sliced(last, match.capturedStart() - last);
        const QString name = match.captured(1);
        if (name == QLatin1String("lt"))
            out += u'<';
        else if (name == QLatin1String("gt"))
            out += u'>';
        else if (name == QLatin1String("amp"))
            out += u'&';
        else if (name == QLatin1String("quot"))
            out += u'"';
        else if (name == QLatin1String("apos"))
            out += u'\'';
        else if (name.startsWith(QLatin1String("#x")))
            out += QChar(char16_t(name.mid(2).toUInt(nullptr, 16)));
        else if (name.startsWith(u'#'))
            out += QChar(char16_t(name.mid(1).toUInt()));
        else
            out += match.captured(0);
        last = match.capturedEnd();
    }
    out += QStringView(text).sliced(last);
    return out;
}
