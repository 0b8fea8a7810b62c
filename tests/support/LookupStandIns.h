#pragma once

#include "mail/AccountLookup.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>
#include <QUrl>

// Where the account lookups go when a test wants them to find nothing and to leave loopback
// never: the autoconfiguration file at a closed port, no SRV record, every guess at a closed
// port.
inline AccountLookup::Seams LookupsThatFindNothing()
{
    QTcpServer listener;
    listener.listen(QHostAddress::LocalHost);
    const quint16 closed = listener.serverPort(); // free again once listener is gone
    struct NoRecords : SrvResolver
    {
        void Lookup(const QString&, QObject* context, Done done) override
        {
            QTimer::singleShot(0, context, [done] { done({}); });
        }
    };
    AccountLookup::Seams seams;
    seams.configUrls = [closed](const QString&) {
        return QList<QUrl>{QUrl(QStringLiteral("https://127.0.0.1:%1/x").arg(closed))};
    };
    seams.resolver = std::make_shared<NoRecords>();
    seams.guessTarget = [closed](const QString&, quint16) {
        return std::pair{QStringLiteral("127.0.0.1"), closed};
    };
    return seams;
}
