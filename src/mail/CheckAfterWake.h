#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

class CheckCycle;
class SettingsAccess;

// Makes one check a few seconds after the machine wakes or the network returns. Requests that
// come close together (a wake-up is often followed by the network coming back) become one check,
// made after the last of them has settled. Nothing is checked while checking is paused; while a
// pass runs, or while held back, the check waits another delay.
class CheckAfterWake : public QObject
{
    Q_OBJECT

public:
    static constexpr int DefaultDelay = 5000; // ms

    CheckAfterWake(const CheckCycle* cycle, const SettingsAccess* settings,
                   std::function<void()> check, QObject* parent = nullptr);

    void Request();
    bool IsPending() const { return m_timer.isActive(); }

    // Seams: the delay, and a test of whether the check must wait (the settings dialog is open).
    void SetDelay(int ms) { m_timer.setInterval(ms); }
    void SetHoldBack(std::function<bool()> holdBack) { m_holdBack = std::move(holdBack); }

private:
    void Fire();

    const CheckCycle* m_cycle;
    const SettingsAccess* m_settings;
    std::function<void()> m_check;
    std::function<bool()> m_holdBack = [] { return false; };
    QTimer m_timer;
};
