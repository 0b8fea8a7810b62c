#include "mail/HeaderCache.h"

#include <QtTest>

namespace {

MailRow Row(const QString& subject)
{
    return MailRow{{},
                   QStringLiteral("100"),
                   QStringLiteral(" a@example.jp"),
                   subject,
                   QStringLiteral(" Sun, 20 Dec 2026 09:00:00 +0900")};
}

// One pass over the mailbox: the ids of its messages (empty: none to go by) and their subjects.
struct Pass
{
    QStringList ids;
    QStringList subjects;
};

QByteArrayList Ids(const QStringList& ids)
{
    QByteArrayList bytes;
    for (const QString& id : ids)
        bytes << id.toLatin1();
    return bytes;
}

} // namespace

Q_DECLARE_METATYPE(QList<Pass>)

// Which rows the cache knows and which are new, over passes with and without unique ids.
class tst_HeaderCache : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void newness_data();
    void newness();
    void accountsAreKeptApart();
    void sameListingGivesItsIds();
};

void tst_HeaderCache::newness_data()
{
    QTest::addColumn<QList<Pass>>("passes");
    // Per pass, per message: "k" known to the cache (no TOP), "f" fetched; "N" new, "-" not.
    QTest::addColumn<QStringList>("expected");
    const QStringList abc{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    const QStringList bcd{QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")};
    QTest::newRow("ids: first pass all new, second all known")
        << QList<Pass>{{abc, abc}, {abc, abc}}
        << QStringList{QStringLiteral("fN fN fN"), QStringLiteral("k- k- k-")};
    QTest::newRow("ids: one deleted, one added")
        << QList<Pass>{{abc, abc}, {bcd, bcd}, {abc, abc}}
        << QStringList{QStringLiteral("fN fN fN"), QStringLiteral("k- k- fN"),
                       QStringLiteral("fN k- k-")};
    QTest::newRow("no ids: told by their texts, equal rows counted")
        << QList<Pass>{{{}, {QStringLiteral("x"), QStringLiteral("x")}},
                       {{},
                        {QStringLiteral("x"), QStringLiteral("x"), QStringLiteral("x"),
                         QStringLiteral("y")}}}
        << QStringList{QStringLiteral("fN fN"), QStringLiteral("f- f- fN fN")};
    QTest::newRow("ids, then a pass without, then ids again")
        << QList<Pass>{{abc, abc}, {{}, bcd}, {bcd, bcd}}
        << QStringList{QStringLiteral("fN fN fN"), QStringLiteral("f- f- fN"),
                       QStringLiteral("k- k- f-")};
}

void tst_HeaderCache::newness()
{
    QFETCH(QList<Pass>, passes);
    QFETCH(QStringList, expected);
    MailboxHeaders headers;
    for (int p = 0; p < passes.size(); ++p) {
        const Pass& pass = passes[p];
        headers.BeginPass(Ids(pass.ids));
        QStringList seen;
        for (int n = 1; n <= pass.subjects.size(); ++n) {
            const MailRow* known = headers.Known(n);
            MailRow row = known ? *known : Row(pass.subjects[n - 1]);
            QCOMPARE(row.Subject, pass.subjects[n - 1]);
            headers.Listed(n, row);
            seen << QString(known ? u'k' : u'f') + (row.IsNew ? u'N' : u'-');
        }
        headers.EndPass();
        QCOMPARE(seen.join(u' '), expected[p]);
    }
}

void tst_HeaderCache::accountsAreKeptApart()
{
    HeaderCache cache;
    MailboxHeaders& alice =
        cache.For(QStringLiteral("pop.example.jp"), 110, QStringLiteral("alice"));
    alice.BeginPass({"a"});
    MailRow row = Row(QStringLiteral("x"));
    alice.Listed(1, row);
    alice.EndPass();
    MailboxHeaders& bob = cache.For(QStringLiteral("pop.example.jp"), 110, QStringLiteral("bob"));
    bob.BeginPass({"a"});
    QVERIFY(!bob.Known(1));
    QVERIFY(&cache.For(QStringLiteral("pop.example.jp"), 995, QStringLiteral("alice")) != &alice);
    QCOMPARE(cache.For(QStringLiteral("pop.example.jp"), 110, QStringLiteral("alice")).RowCount(),
             1);
}

void tst_HeaderCache::sameListingGivesItsIds()
{
    const QByteArray ab = "+OK\r\n1 a\r\n2 b\r\n.\r\n";
    MailboxHeaders headers;
    const auto pass = [&headers](const QByteArrayList& ids, int listed) {
        headers.BeginPass(ids);
        for (int n = 1; n <= listed; ++n) {
            MailRow row = Row(QString::number(n));
            headers.Listed(n, row);
        }
        headers.EndPass();
    };
    QCOMPARE(headers.UniqueIds(ab, 2), (QByteArrayList{"a", "b"}));
    pass({"a", "b"}, 2);
    // The listing again, as the server wrote it before: its ids, and every row known.
    const QByteArrayList again = headers.UniqueIds(ab, 2);
    QCOMPARE(again, (QByteArrayList{"a", "b"}));
    headers.BeginPass(again);
    QVERIFY(headers.AllKnown());
    headers.EndPass();
    // The same listing while STAT counts another number holds together no more than it did.
    QCOMPARE(headers.UniqueIds(ab, 3), QByteArrayList());
    QCOMPARE(headers.UniqueIds("+OK\r\n1 a\r\n2 c\r\n.\r\n", 2), (QByteArrayList{"a", "c"}));
    // A pass that left a message unlisted: the next listing is read again, line by line.
    pass({"a", "c"}, 1);
    QCOMPARE(headers.UniqueIds("+OK\r\n1 a\r\n2 c\r\n.\r\n", 2), (QByteArrayList{"a", "c"}));
}

QTEST_GUILESS_MAIN(tst_HeaderCache)
#include "tst_headercache.moc"
