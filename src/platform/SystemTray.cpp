#include "platform/SystemTray.h"

#include <QGuiApplication>
#include <QSystemTrayIcon>

SystemTray::SystemTray(QObject* parent) : QObject(parent) {}

SystemTray::~SystemTray() = default;

void SystemTray::SetToolTipText(const QString& text)
{
    // The tray refresh sets the same text twice a second; the tray host hears of changes only.
    if (text == m_toolTip)
        return;
    m_toolTip = text;
    if (m_trayIcon)
        m_trayIcon->setToolTip(text);
}

void SystemTray::SetIcon(const QIcon& icon)
{
    if (icon.cacheKey() == m_icon.cacheKey())
        return;
    m_icon = icon;
    if (m_trayIcon)
        m_trayIcon->setIcon(icon);
}

void SystemTray::Show()
{
    m_visible = true;
    EnsureIcon();
    if (m_trayIcon)
        m_trayIcon->show();
}

void SystemTray::Hide()
{
    m_visible = false;
    if (m_trayIcon)
        m_trayIcon->hide();
}

bool SystemTray::HasTray() const { return m_trayIcon && QSystemTrayIcon::isSystemTrayAvailable(); }

void SystemTray::EnsureIcon()
{
    // On a real display the icon is created even while no tray host runs: it docks when a tray
    // host appears later (a panel started after the program, or restarted).
    const QString platform = QGuiApplication::platformName();
    if (m_trayIcon || platform == QLatin1String("offscreen") ||
        platform == QLatin1String("minimal"))
        return;
    m_trayIcon = new QSystemTrayIcon(m_icon, this);
    m_trayIcon->setToolTip(m_toolTip);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                switch (reason) {
                case QSystemTrayIcon::Trigger: Q_EMIT IconActivate(); break;
                case QSystemTrayIcon::Context: Q_EMIT IconMouse(RightButton); break;
                case QSystemTrayIcon::MiddleClick: Q_EMIT IconMouse(MiddleButton); break;
                default: break;
                }
            });
}
