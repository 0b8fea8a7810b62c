#pragma once

#include <QString>
#include <QTemporaryDir>

// Points the program's configuration, state and runtime folders at a temporary folder for the life of
// the object, so a test never reads or writes the user's real settings. Create it before the
// first settings store is opened (initTestCase), since the settings layer caches its paths.
class TempConfig
{
public:
    TempConfig();
    ~TempConfig();
    QString ConfigDir() const;  // XDG_CONFIG_HOME
    QString StateDir() const;   // XDG_STATE_HOME
    QString RuntimeDir() const; // XDG_RUNTIME_DIR
    QString Path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldConfig;
    QByteArray m_oldRuntime;
    QByteArray m_oldState;
};
