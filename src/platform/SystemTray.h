#pragma once

#include <QIcon>
#include <QObject>
#include <QString>

class QSystemTrayIcon;

// The program's icon in the notification area. Where no system tray exists (no tray host on the
// desktop, or no display at all) it still keeps and reports its properties, so the program's tray
// logic runs the same everywhere.
class SystemTray : public QObject
{
    Q_OBJECT

public:
    // Mouse button codes of IconMouse.
    enum Button : qint16 { LeftButton = 1, RightButton = 2, MiddleButton = 4 };

    explicit SystemTray(QObject* parent = nullptr);
    ~SystemTray() override;

    QString ToolTipText() const { return m_toolTip; }
    void SetToolTipText(const QString& text);
    QIcon Icon() const { return m_icon; }
    void SetIcon(const QIcon& icon);
    QString Tag() const { return m_tag; }
    void SetTag(const QString& tag) { m_tag = tag; }

    // Puts the icon into the notification area, if there is one.
    void Show();
    void Hide();
    bool HasTray() const;
    bool IsShown() const { return m_visible; }

Q_SIGNALS:
    // The user activated the icon (a click with the primary button).
    void IconActivate();
    void IconMouse(qint16 button);

private:
    void EnsureIcon();

    QString m_toolTip;
    QIcon m_icon;
    QString m_tag;
    bool m_visible = false;
    QSystemTrayIcon* m_trayIcon = nullptr;
};
