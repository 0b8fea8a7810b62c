#include "mail/MailRow.h"

// Stub until the row builder lands.
const QString& MailRow::Text(int column) const
{
    switch (column) {
    case 0: return Server;
    case 1: return Size;
    case 2: return Sender;
    case 3: return Subject;
    default: return Date;
    }
}

MailRow BuildMailRow(const QString&, const QString& host) { return MailRow{host, {}, {}, {}, {}}; }
