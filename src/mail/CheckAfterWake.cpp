/*
 * Request arms one single-shot timer, whose timeout runs the check callback, waits another delay
 * or drops the request.
 */
#include "mail/CheckAfterWake.h"

#include "mail/CheckCycle.h"
#include "settings/SettingsAccess.h"

CheckAfterWake::CheckAfterWake(const CheckCycle* cycle, const SettingsAccess* settings,
                               std::function<void()> check, QObject* parent)
    : QObject(parent), m_cycle(cycle), m_settings(settings), m_check(std::move(check))
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(DefaultDelay);
    connect(&m_timer, &QTimer::timeout, this, &CheckAfterWake::Fire);
}

void CheckAfterWake::Request()
{
    if (m_settings->CheckPause())
        return;
    m_timer.start(); // a request while one waits starts the delay again
}

void CheckAfterWake::Fire()
{
    // A pause set during the delay drops the request; resuming does not bring it back.
    if (m_settings->CheckPause())
        return;
    if (m_cycle->Checking || m_holdBack()) {
        // The single-shot timer has run out: without this restart the request would be lost.
        m_timer.start();
        return;
    }
    m_check();
}
