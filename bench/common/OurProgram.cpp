#include "common/OurProgram.h"

#include "common/BenchEnvironment.h"
#include "mail/CheckCycle.h"
#include "platform/SettingsStore.h"
#include "settings/SettingsModel.h"
#include "settings/SettingsValues.h"
#include "settings/frmSetting.h"
#include "ui/frmMail.h"

#include <QEventLoop>
#include <QSettings>
#include <QTimer>

void OurProgram::WriteSettings(const QList<Login>& accounts, bool paused, int interval)
{
    // Nothing of an earlier program's settings may be left over: a benchmark's program reads
    // these values and defaults only.
    {
        QSettings old(SettingsStore().FilePath(), QSettings::IniFormat);
        old.clear();
        old.sync();
    }
    SettingsValues values;
    for (const Login& login : accounts) {
        SettingsValues::Account account;
        account.Server = login.account.host;
        account.User = login.account.user;
        account.Password = login.account.password;
        account.Port = login.port;
        account.Security = login.account.security;
        account.Protocol = login.account.protocol;
        values.Accounts << account;
    }
    values.Interval = interval;
    values.CheckPause = paused ? 1 : 0;
    SettingsStore store;
    store.SetSection(SettingsValues::Section());
    WriteSettingsValues(store, values);
    QSettings written(store.FilePath(), QSettings::IniFormat);
    written.beginGroup(SettingsValues::Section());
    if (written.status() != QSettings::NoError ||
        written.value(QStringLiteral("ServerCount")).toInt() != accounts.size())
        Fail(QStringLiteral("cannot write the settings to ") + store.FilePath());
}

OurProgram::OurProgram(const Account& account, quint16 port, Start start)
    : OurProgram(QList<Login>{{account, port}}, start)
{}

OurProgram::OurProgram(const QList<Login>& accounts, Start start)
{
    WriteSettings(accounts, start == Start::Paused, 60);
    m_settings = std::make_unique<SettingsModel>();
    m_dialog = std::make_unique<frmSetting>(*m_settings);
    m_window = std::make_unique<frmMail>(m_settings.get(), m_dialog.get());
    m_window->Form_Load();
    if (start == Start::Checking) {
        // The first pass runs on after the load returns: it is waited for here.
        QEventLoop loop;
        QObject::connect(&m_window->Cycle(), &CheckCycle::CheckEnded, &loop, &QEventLoop::quit);
        if (m_window->Cycle().Checking)
            loop.exec();
        ExpectRows(m_window->MailRowCount()); // the first pass must not have failed
    }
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
    // The pass is over when the cycle says so, whether the command returns at its end or at
    // once, with the accounts still being checked.
    bool ended = false;
    QEventLoop loop;
    const QMetaObject::Connection end =
        QObject::connect(&m_window->Cycle(), &CheckCycle::PassEnded, &loop, [&] {
            ended = true;
            loop.quit();
        });
    const double wall = WallSeconds();
    const double cpuStart = cpuNow();
    m_window->mnuM_Click(0); // Mail > Check now
    if (!ended) {
        constexpr int LimitMs = 10 * 60 * 1000; // far beyond any pass of a benchmark
        QTimer::singleShot(LimitMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const Sample s{WallSeconds() - wall, cpuNow() - cpuStart};
    QObject::disconnect(end);
    if (!ended)
        Fail(QStringLiteral("the pass did not end; its log:\n") + Log());
    return s;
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
