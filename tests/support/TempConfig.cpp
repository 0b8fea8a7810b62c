/*
 * Creates config, state and runtime folders inside one temporary folder and points the XDG
 * variables at them. The old values are saved before the constructor body overwrites them, and the
 * destructor puts them back before m_dir is destroyed and removes its folder.
 */
#include "support/TempConfig.h"

#include <QDir>
#include <QFile>

TempConfig::TempConfig()
    : m_oldConfig(qgetenv("XDG_CONFIG_HOME")), m_oldRuntime(qgetenv("XDG_RUNTIME_DIR")),
      m_oldState(qgetenv("XDG_STATE_HOME"))
{
    QDir(m_dir.path()).mkpath(QStringLiteral("config"));
    QDir(m_dir.path()).mkpath(QStringLiteral("state"));
    QDir(m_dir.path()).mkpath(QStringLiteral("runtime"));
    // The XDG rules want a runtime folder that its owner alone can access, mode 0700.
    QFile::setPermissions(RuntimeDir(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(ConfigDir()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(RuntimeDir()));
    qputenv("XDG_STATE_HOME", QFile::encodeName(StateDir()));
}

TempConfig::~TempConfig()
{
    qputenv("XDG_CONFIG_HOME", m_oldConfig);
    qputenv("XDG_RUNTIME_DIR", m_oldRuntime);
    qputenv("XDG_STATE_HOME", m_oldState);
}

QString TempConfig::ConfigDir() const { return m_dir.path() + QStringLiteral("/config"); }
QString TempConfig::StateDir() const { return m_dir.path() + QStringLiteral("/state"); }
QString TempConfig::RuntimeDir() const { return m_dir.path() + QStringLiteral("/runtime"); }
