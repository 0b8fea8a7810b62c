#pragma once

#include "common/Account.h"
#include "common/Measure.h"

#include <QList>
#include <QString>

#include <memory>

class frmMail;
class SettingsModel;
class frmSetting;

// The program as its user runs it: the settings dialog loads the accounts from the store, the
// main window loads (its tray refresh runs from then on), and a pass is the check-now command,
// a whole RunCheck that lists, decodes and shows every message, over until the cycle says the
// pass has ended.
class OurProgram
{
public:
    enum class Cpu { Process, ThisThread };

    // An account of the settings with the port it connects to, its own Port<n>.
    struct Login
    {
        Account account;
        quint16 port = 0;
    };

    enum class Start { Paused, Checking };

    // Paused, loading makes no pass of its own. Checking, loading makes the first pass at once,
    // and from then on the check timer counts minutes towards the next one (Interval 60).
    OurProgram(const Account& account, quint16 port, Start start = Start::Paused);
    // Accounts 1, 2, ... in the order given.
    explicit OurProgram(const QList<Login>& accounts, Start start = Start::Paused);
    ~OurProgram();

    // One whole pass. CPU time is that of the whole process, or of this thread alone when a
    // server runs on another thread of the process.
    Sample Pass(Cpu cpu = Cpu::Process);
    // Ends the benchmark unless the last pass listed this many rows without a failure.
    void ExpectRows(int rows) const;

    int Rows() const;
    QString Log() const;
    frmMail& Window() { return *m_window; }

    // Writes the settings that the program reads when it loads.
    static void WriteSettings(const QList<Login>& accounts, bool paused, int interval);

private:
    std::unique_ptr<SettingsModel> m_settings;
    std::unique_ptr<frmSetting> m_dialog;
    std::unique_ptr<frmMail> m_window;
};
