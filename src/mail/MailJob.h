#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

// What the user asked to do with listed messages of one account, and what came of it. A
// conversation that carries a job logs in as a pass does and then does the job instead of the
// listing (Pop3SessionJob.cpp, ImapSessionJob.cpp).
struct MailJob
{
    enum class Kind {
        Preview,  // the header and the first part of the body of one message
        Delete,   // the messages leave the server
        MarkRead, // IMAP: the messages get \Seen
    };

    // The most body a preview asks for: 40 lines of POP3, 8 KiB of IMAP.
    static constexpr int PreviewLines = 40;
    static constexpr int PreviewBytes = 8192;

    Kind kind = Kind::Preview;
    // The messages, by the ids the listing gave them: POP3 UIDL ids, IMAP UIDs.
    QByteArrayList ids;
    // IMAP: the folder's UIDVALIDITY when the messages were listed; a folder that has another
    // one now is not the folder whose UIDs were listed, and nothing is done in it (nor without
    // one: a UID alone names no message for good).
    quint32 uidValidity = 0;

    // What came of it.
    QByteArrayList done; // the messages the job was done to
    QByteArrayList gone; // no longer on the server: nothing was done to them
    QByteArray message;  // the preview: the header, a blank line and the first part of the body
    bool cut = false;    // the preview holds only the first part of the body
    // A line for the user beside a success: what was done differs from what was asked.
    QString note;
};

// The headline of a job's failure, as the log and the box tell it.
QString JobFailedText(MailJob::Kind kind);
