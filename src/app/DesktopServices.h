#pragma once

#include "platform/DesktopNotifier.h"
#include "platform/WakeSignals.h"

class frmMail;

// The program's ties to the desktop session for the length of a run: the notification service,
// the signals of waking and of the network returning, and a look for the tray soon after start.
class DesktopServices
{
public:
    // How long a tray host may take to appear before the list window is shown instead.
    static constexpr int TrayGrace = 5000; // ms

    // trayGrace: a seam for tests.
    explicit DesktopServices(frmMail& mail, int trayGrace = TrayGrace);
    ~DesktopServices();

private:
    frmMail& m_mail;
    DesktopNotifier m_notifier;
    WakeSignals m_wake;
};
