/*
 * Builds the start line's time text from the locale's formats, dropping the time when hour, minute
 * and second are all zero.
 */
#include "mail/StartLineTime.h"

namespace {

// The locale's long time format with its time-zone fields taken out.
QString LongTimeFormat(const QLocale& locale)
{
    const QString format = locale.timeFormat(QLocale::LongFormat);
    QString out;
    bool quoted = false;
    for (QChar c : format) {
        if (c == u'\'')
            quoted = !quoted;
        // Only an unquoted t is a zone field; quoted text keeps its letters. "H:mm:ss t" becomes
        // "H:mm:ss" after trimming.
        if (!quoted && c == u't')
            continue;
        out.append(c);
    }
    return out.trimmed();
}

} // namespace

QString StartLineTime(const QDateTime& when, const QLocale& locale)
{
    const QString date = locale.toString(when.date(), QLocale::ShortFormat);
    const QTime time = when.time();
    if (time.hour() == 0 && time.minute() == 0 && time.second() == 0)
        return date;
    return date + u' ' + locale.toString(when.time(), LongTimeFormat(locale));
}
