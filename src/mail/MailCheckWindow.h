#pragma once

#include "mail/MailRow.h"

#include <QString>

class QWidget;

// What the mail check needs of the window that shows it: the mail list, the log pane and the
// caption. The log's text is kept exactly as written, CR LF included.
class MailCheckWindow
{
public:
    virtual ~MailCheckWindow() = default;

    virtual void ClearMailRows() = 0;
    virtual void AppendMailRow(const MailRow& row) = 0;
    virtual int MailRowCount() const = 0;

    virtual QString LogText() const = 0;
    virtual void SetLogText(const QString& text) = 0;
    virtual void AppendLog(const QString& text) = 0;

    virtual void SetCaption(const QString& caption) = 0;

    // The owner of the message boxes of the start-up check.
    virtual QWidget* MessageOwner() = 0;
};
