#pragma once

#include <QDateTime>
#include <QString>
#include <QStringView>
#include <QTimeZone>

#include <optional>

// The Date header of a message, read as RFC 5322 reads it: the day of the week optional, a one- or
// two-digit day, the month's English abbreviation in any case, the seconds optional, comments and
// folding white space between any two parts, and the obsolete forms (two- and three-digit years,
// the zones "UT", "GMT", "EST" to "PDT" and "Z"). "JST" is taken as +0900, as mail from Japan
// often writes it. A zone whose meaning is not known (another name, a military letter) makes no
// date: RFC 5322 would read it as -0000, and a time converted from a guess would show the wrong
// hour, while the header as received lets the reader judge.
namespace MailDate {

// The moment the header names, with the sender's offset; nothing when the text is no date.
std::optional<QDateTime> Parse(QStringView text);

// The moment as the list shows it in the zone, "2026/12/20 (日) 15:04".
QString LocalText(const QDateTime& moment, const QTimeZone& zone);

// The header's date in the zone when it is one, else the header as received.
QString Shown(const QString& received, const QTimeZone& zone);

} // namespace MailDate
