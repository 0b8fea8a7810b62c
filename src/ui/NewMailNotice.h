#pragma once

#include "mail/MailRow.h"

#include <QList>
#include <QString>
#include <QStringList>

// What the desktop notification says about the new mail of a pass: a summary with the count and
// one "sender — subject" line for each of the newest few messages, newest first, plain text.
struct NewMailNotice
{
    static constexpr int ListedMessages = 5;

    QString Summary;
    QStringList Lines;
};

// The notice for the rows that are new; empty when none is.
NewMailNotice BuildNewMailNotice(const QList<MailRow>& rows);
