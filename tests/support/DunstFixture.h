#pragma once

#include <QDBusConnection>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// The real notification server dunst on a test's bus, with a private X server of its own to show
// its notifications on. Its configuration is the test's: the markup setting given (dunst
// advertises "body-markup" unless it is "no") and a format of the body alone, so that what it
// renders is the body as read under that setting.
//
//     DunstFixture dunst(bus.Address(), QStringLiteral("full"));
//     QVERIFY2(dunst.Start(), qPrintable(dunst.Error()));
class DunstFixture
{
public:
    struct Shown
    {
        uint id = 0;
        QString summary; // as sent
        QString body;    // as sent
        QString text;    // what dunst renders, as plain text
    };

    DunstFixture(const QString& busAddress, const QString& markup);
    ~DunstFixture();
    DunstFixture(const DunstFixture&) = delete;
    DunstFixture& operator=(const DunstFixture&) = delete;

    // Starts the X server and dunst, and waits until dunst holds the notification service's name.
    bool Start();
    void Stop();
    QString Error() const { return m_error; }

    // Closes what is on screen and reads dunst's history of closed notifications, newest first.
    QList<Shown> CloseAndList();

    // The text Pango shows for simple markup: the tags dropped and the entities read.
    static QString MarkupText(const QString& markup);

private:
    bool Fail(const QString& why);

    QString m_address;
    QString m_markup;
    QTemporaryDir m_dir;
    QProcess m_xvfb;
    QProcess m_dunst;
    QDBusConnection m_bus;
    QString m_error;
};
