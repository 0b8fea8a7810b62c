#pragma once

#include <QIcon>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

class QCoreApplication;
class QMessageBox;

// The program's message and about boxes. Styles and results use the numbering of the Windows
// message box, which the callers speak.
//
// Tests answer the boxes without a person: in scripted mode nothing is shown, every box is
// recorded, and each one takes the next scripted answer (OK when none is left), so no test can
// hang on a modal box.
class MessageDialogs
{
public:
    // WarningOkCancel asks before something that cannot be undone: Cancel is its default.
    enum Style {
        Critical = 16,
        Warning = 48,
        WarningOkCancel = 49,
        Information = 64,
        InformationOkCancel = 65
    };
    enum Result { Ok = 1, Cancel = 2 };

    struct Shown
    {
        QPointer<QWidget> owner;
        QString text;
        int style = 0;
        QString title;
        bool about = false;
    };

    static MessageDialogs& Instance();

    int ShowMessage(QWidget* owner, const QString& text, int style, const QString& title);
    void ShowAbout(QWidget* owner, const QCoreApplication* application, const QIcon& icon);

    // The program is ending (the session ends, a signal or the command line asks it to quit):
    // the boxes open now close as their escape button closes them, and a box asked for from
    // now on answers at once the same way, so nothing holds the end up.
    void CloseAll();
    bool IsClosing() const { return m_closing; }

    void SetScripted(bool scripted);
    bool IsScripted() const { return m_scripted; }
    void QueueAnswer(int result) { m_answers.append(result); }
    const QList<Shown>& ShownBoxes() const { return m_shown; }
    QList<Shown> TakeShown();

private:
    MessageDialogs() = default;

    bool m_scripted = false;
    bool m_closing = false;
    QList<QPointer<QMessageBox>> m_open;
    QList<int> m_answers;
    QList<Shown> m_shown;
};
