#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class PrivateBus;

// A private session bus for the whole test process, and on it a real GNOME Keyring unlocked by a
// test password, with its home, data and runtime folders in a temporary folder. The user's own bus
// and keyring are never touched: the bus has no service files, so nothing on it is started on
// demand, and there is no prompter, so an unlock prompt fails at once as a dismissed one would.
//
// StartBus() belongs in initTestCase, before anything in the process speaks D-Bus: the process's
// connections are made once, to the address it sets.
//
//     KeyringFixture keyring;
//     QVERIFY2(keyring.StartBus() && keyring.StartKeyring(), qPrintable(keyring.Error()));
class KeyringFixture
{
public:
    static constexpr const char* Password = "pass";

    KeyringFixture();
    ~KeyringFixture();
    KeyringFixture(const KeyringFixture&) = delete;
    KeyringFixture& operator=(const KeyringFixture&) = delete;

    bool StartBus();
    bool StartKeyring();
    void StopKeyring();
    // Returns once nothing holds the keyring's name on the bus and this process's keyring client
    // has heard so: after the keyring stopped, or a stand-in of a test's left the bus.
    void AwaitNoKeyring();
    // Locks the keyring's default collection, as the desktop does after a while or at suspend.
    bool Lock();
    // Stops the keyring's process, which then answers nothing until it is resumed: a request
    // made meanwhile is held where it is.
    bool Pause();
    void Resume();

    // What the keyring holds for the service and key, read with the desktop's own tool; a null
    // text when it holds nothing.
    QString Lookup(const QString& service, const QString& key) const;
    // How many unlock prompts the keyring has been asked to show so far.
    int PromptCount();

    QString Error() const { return m_error; }

private:
    bool WaitForKeyringOnBus(bool wanted);
    bool Fail(const QString& why);
    QProcessEnvironment Environment() const;

    QTemporaryDir m_dir;
    std::unique_ptr<PrivateBus> m_bus;
    QProcess m_keyring;
    QProcess m_monitor;
    QByteArray m_monitored;
    int m_sentinels = 0;
    QString m_address;
    QString m_error;
};
