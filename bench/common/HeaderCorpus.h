#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Header values and TOP replies as they come from typical mail, for the decoder and the row
// builder. Built from generated messages, so the same origin gives the same corpus.
namespace HeaderCorpus {

struct Kind
{
    QString name;
    QList<QString> values;
};

// Sender and subject values as the row builder hands them to the decoder (the first line after
// the colon), sorted into kinds: plain ASCII, one encoded word, several encoded words, and long
// values (several hundred characters, ASCII or full of words).
QList<Kind> HeaderValues(int messages);

// Complete TOP n 1 replies as the conversation hands them to the row builder: status line,
// header, empty line, first body line and terminator.
QList<QByteArray> TopReplies(int messages);

} // namespace HeaderCorpus
