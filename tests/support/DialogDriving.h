#pragma once

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <functional>
#include <optional>

// Drives the next modal dialog of type D from inside the event loop its exec() runs: once the
// dialog is shown and active, `drive` gets it. A dialog that drive leaves open is closed, and a
// dialog that never becomes active is closed after a few seconds, so no test can hang on one.
template <class D> class WhenModal
{
public:
    explicit WhenModal(std::function<void(D*)> drive) : m_drive(std::move(drive))
    {
        m_deadline.start();
        m_poll.setInterval(5);
        QObject::connect(&m_poll, &QTimer::timeout, [this] { Poll(); });
        m_poll.start();
    }
    bool Ran() const { return m_ran; }

private:
    void Poll()
    {
        QPointer<D> dialog = qobject_cast<D*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        if (!dialog->isActiveWindow() && !m_deadline.hasExpired(5000))
            return;
        m_poll.stop();
        if (dialog->isActiveWindow()) {
            m_ran = true;
            m_drive(dialog);
        }
        if (dialog && dialog->isVisible())
            dialog->done(QDialog::Rejected);
    }

    std::function<void(D*)> m_drive;
    QTimer m_poll;
    QElapsedTimer m_deadline;
    bool m_ran = false;
};

// Opens a dialog of the program's with its ShowEx and hands it to `drive` once it is up: ShowEx's
// result, or nothing when the dialog never came up.
template <class D>
std::optional<bool> ShowExDriven(D& dialog, std::function<void(D*)> drive, QWidget* owner = nullptr)
{
    WhenModal<D> driver(std::move(drive));
    const bool accepted = dialog.ShowEx(owner);
    if (!driver.Ran())
        return std::nullopt;
    return accepted;
}

// The close box: a close event that the window system sends to the window, which the widget
// sees as spontaneous.
inline void PressCloseBox(QWidget* dialog)
{
    QCloseEvent close;
    QCoreApplication::sendEvent(dialog->windowHandle(), &close);
}
