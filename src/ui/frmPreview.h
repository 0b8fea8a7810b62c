#pragma once

#include "mail/MailRow.h"
#include "mail/MessagePreview.h"

#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QPushButton;

// The preview of one listed message, in a window of its own: its sender, subject and date as the
// list shows them, and the first part of its text as plain text. Nothing of the message is ever
// rendered as markup or loaded: HTML comes as the text a reader sees.
class frmPreview : public QWidget
{
    Q_OBJECT

public:
    // cut: the server gave only the first part of the message; cutAt says how much, for the note.
    frmPreview(const MailRow& row, const MessagePreview& preview, bool cut, const QString& cutAt,
               QWidget* parent = nullptr);

    const MailRow& Row() const { return m_row; }

    QLabel* lblFrom;
    QLabel* lblSubject;
    QLabel* lblDate;
    QLabel* lblNote; // hidden when there is nothing to say about the text
    QPlainTextEdit* txtBody;
    QPushButton* cmdClose;

private:
    MailRow m_row;
};
