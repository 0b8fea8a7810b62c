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

// Sender and subject values as the row builder handed them to the decoder before it unfolded
// headers (the first line after the colon; kept so that the figures compare with earlier runs),
// sorted into kinds: plain ASCII, one encoded word, several encoded words, and long
// values (several hundred characters, ASCII or full of words).
QList<Kind> HeaderValues(int messages);

// The same messages' senders and subjects as mailers send them today: each value with Japanese
// text in encoded words, half of them in UTF-8 (B), the rest in ISO-2022-JP (B), Shift_JIS (Q)
// and EUC-JP (B), in words of a few characters separated by spaces; the ASCII around the
// Japanese stays as it is.
Kind MixedCharsets(int messages);

// Complete TOP n 1 replies as the conversation hands them to the row builder: status line,
// header, empty line, first body line and terminator.
QList<QByteArray> TopReplies(int messages);

} // namespace HeaderCorpus
