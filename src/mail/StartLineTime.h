#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

// The date and time of the start line of a check pass: the locale's short date, a space and its
// long time (without the time zone, which the long format of some locales appends); at exactly
// midnight the date alone.
QString StartLineTime(const QDateTime& when, const QLocale& locale = QLocale::system());
