#pragma once

#include "mail/AccountLookup.h"
#include "support/RefusingPort.h"

#include <QTimer>
#include <QUrl>

#include <memory>

// Where the account lookups go when a test wants them to find nothing and to leave loopback
// never: the autoconfiguration file at a port that refuses, no SRV record, every guess at that
// port. The port stays the test's own for as long as a copy of the seams lives.
inline AccountLookup::Seams LookupsThatFindNothing()
{
    auto refusing = std::make_shared<RefusingPort>();
    struct NoRecords : SrvResolver
    {
        void Lookup(const QString&, QObject* context, Done done) override
        {
            QTimer::singleShot(0, context, [done] { done({}); });
        }
    };
    AccountLookup::Seams seams;
    seams.configUrls = [refusing](const QString&) {
        return QList<QUrl>{QUrl(QStringLiteral("https://127.0.0.1:%1/x").arg(refusing->Port()))};
    };
    seams.resolver = std::make_shared<NoRecords>();
    seams.guessTarget = [refusing](const QString&, quint16) {
        return std::pair{QStringLiteral("127.0.0.1"), refusing->Port()};
    };
    return seams;
}
