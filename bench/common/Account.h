#pragma once

#include <QString>

// The one account of a benchmark, as both clients log in with it.
struct Account
{
    QString host = QStringLiteral("127.0.0.1");
    QString user;
    QString password;
};
