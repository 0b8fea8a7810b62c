/*
 * Runs the program's modal boxes through one shared object. Closing is tested first and answers at
 * once, then scripted mode, which records the box, and only then does a real box run its own event
 * loop. While that loop runs the box is listed in m_open, where CloseAll can reach it from inside
 * the loop.
 */
#include "platform/MessageDialogs.h"

#include "platform/ProgramInfo.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

MessageDialogs& MessageDialogs::Instance()
{
    static MessageDialogs instance;
    return instance;
}

int MessageDialogs::ShowMessage(QWidget* owner, const QString& text, int style,
                                const QString& title)
{
    // Comes before the scripted test, so a box asked for while closing is neither recorded nor
    // uses up a queued answer.
    if (m_closing)
        return style == InformationOkCancel || style == WarningOkCancel ? Cancel : Ok;
    if (m_scripted) {
        m_shown.append({owner, text, style, title, false});
        return m_answers.isEmpty() ? Ok : m_answers.takeFirst();
    }
    QMessageBox box(owner);
    box.setWindowTitle(title);
    // The texts carry server replies, account names and file paths: never markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(QString(text).replace(QLatin1String("\r\n"), QLatin1String("\n")));
    switch (style) {
    case Critical: box.setIcon(QMessageBox::Critical); break;
    case Warning:
    case WarningOkCancel: box.setIcon(QMessageBox::Warning); break;
    default: box.setIcon(QMessageBox::Information); break;
    }
    QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    QPushButton* cancel = nullptr;
    if (style == InformationOkCancel || style == WarningOkCancel)
        cancel = box.addButton(QStringLiteral("キャンセル"), QMessageBox::RejectRole);
    box.setDefaultButton(style == WarningOkCancel ? cancel : ok);
    box.setEscapeButton(cancel ? cancel : ok);
    // The box lives on this stack frame, so its entry must go as soon as exec() returns.
    m_open.append(&box);
    box.exec();
    m_open.removeAll(&box);
    // CloseAll ends the box with done(), which clicks no button: without this test the line below
    // would answer Ok for a box that offers Cancel.
    if (m_closing)
        return cancel ? Cancel : Ok; // closed by the end, as by its escape button
    return cancel && box.clickedButton() == cancel ? Cancel : Ok;
}

void MessageDialogs::ShowAbout(QWidget* owner, const QCoreApplication* application,
                               const QIcon& icon)
{
    const QString name = application->applicationName();
    const QString text =
        QStringLiteral("%1 バージョン %2\n\n%3")
            .arg(name, application->applicationVersion(), ProgramInfo::Description());
    if (m_closing)
        return;
    // An about box takes no queued answer, so the queue lines up with ShowMessage calls alone.
    if (m_scripted) {
        m_shown.append({owner, text, 0, name, true});
        return;
    }
    QMessageBox box(owner);
    box.setWindowTitle(QStringLiteral("%1のバージョン情報").arg(name));
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    if (!icon.isNull())
        box.setIconPixmap(icon.pixmap(32, 32));
    else
        box.setIcon(QMessageBox::Information);
    box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    m_open.append(&box);
    box.exec();
    m_open.removeAll(&box);
}

void MessageDialogs::CloseAll()
{
    // Set before any box is ended, so that each ShowMessage sees it when its exec() returns.
    m_closing = true;
    // Newest first: each box's own loop returns once the boxes over it have gone.
    const QList<QPointer<QMessageBox>> open = m_open;
    for (auto it = open.crbegin(); it != open.crend(); ++it)
        if (QMessageBox* box = *it; box && box->isVisible())
            box->done(QMessageBox::Cancel);
}

void MessageDialogs::SetScripted(bool scripted)
{
    m_scripted = scripted;
    // Switching either way also ends the closing state and drops unused answers and records.
    m_closing = false;
    m_answers.clear();
    m_shown.clear();
}

QList<MessageDialogs::Shown> MessageDialogs::TakeShown()
{
    QList<Shown> shown;
    shown.swap(m_shown);
    return shown;
}
