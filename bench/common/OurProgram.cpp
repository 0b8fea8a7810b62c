#include "common/OurProgram.h"

#include "common/BenchEnvironment.h"
#include "platform/SettingsStore.h"
#include "settings/PasswordScrambler.h"
#include "settings/SettingsModel.h"
#include "settings/frmSetting.h"
#include "ui/frmMail.h"

#include <QSettings>

void OurProgram::WriteSettings(const Account& account, bool paused, int interval)
{
    QSettings store(SettingsStore().FilePath(), QSettings::IniFormat);
    store.clear();
    store.beginGroup(QStringLiteral("frmSetting"));
    store.setValue(QStringLiteral("ServerCount"), QStringLiteral("1"));
    store.setValue(QStringLiteral("Server1"), account.host);
    store.setValue(QStringLiteral("User1"), account.user);
    store.setValue(QStringLiteral("Password1"),
                   PasswordScrambler::ScramblePassword(account.password));
    store.setValue(QStringLiteral("CheckUser1"), QStringLiteral("-1"));
    if (account.security != 0)
        store.setValue(QStringLiteral("Security1"), QString::number(account.security));
    store.setValue(QStringLiteral("Interval"), QString::number(interval));
    store.setValue(QStringLiteral("CheckPause"),
                   paused ? QStringLiteral("1") : QStringLiteral("0"));
    store.endGroup();
    store.sync();
    if (store.status() != QSettings::NoError)
        Fail(QStringLiteral("cannot write the settings to ") + store.fileName());
}

OurProgram::OurProgram(const Account& account, quint16 port, Start start)
{
    WriteSettings(account, start == Start::Paused, 60);
    m_settings = std::make_unique<SettingsModel>();
    m_dialog = std::make_unique<frmSetting>(*m_settings);
    m_window = std::make_unique<frmMail>(m_settings.get(), m_dialog.get());
    m_window->SetPort(port);
    m_window->Form_Load();
    if (start == Start::Checking)
        ExpectRows(m_window->MailRowCount()); // the first pass must not have failed
}

OurProgram::~OurProgram()
{
    m_window.reset();
    m_dialog.reset();
    m_settings.reset();
}

Sample OurProgram::Pass(Cpu cpu)
{
    const auto cpuNow = cpu == Cpu::Process ? ProcessCpuSeconds : ThreadCpuSeconds;
    const double wall = WallSeconds();
    const double cpuStart = cpuNow();
    m_window->mnuM_Click(0); // Mail > Check now
    return {WallSeconds() - wall, cpuNow() - cpuStart};
}

void OurProgram::ExpectRows(int rows) const
{
    const QString log = Log();
    if (Rows() != rows || log.contains(QStringLiteral("失敗")) ||
        log.contains(QStringLiteral("タイムアウト")) || log.contains(QStringLiteral("エラー")))
        Fail(QStringLiteral("the pass listed %1 rows instead of %2; its log:\n%3")
                 .arg(Rows())
                 .arg(rows)
                 .arg(log));
}

int OurProgram::Rows() const { return m_window->MailRowCount(); }

QString OurProgram::Log() const { return m_window->LogText(); }
