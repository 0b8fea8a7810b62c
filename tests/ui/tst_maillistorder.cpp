#include "mail/MailRow.h"
#include "ui/MailListModel.h"
#include "ui/MailListOrder.h"

#include <QtTest>

// The list as shown: sorted by a column or in the servers' order, filtered by sender and
// subject, and which rows stay unseen from one pass to the next.
class tst_MailListOrder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sortsByColumn_data();
    void sortsByColumn();
    void newRowsTakeTheirPlace();
    void filterMatchesSenderAndSubject_data();
    void filterMatchesSenderAndSubject();
    void filterSurvivesANewPass();
    void unseenRowsStayUnseenInTheNextPass_data();
    void unseenRowsStayUnseenInTheNextPass();
    void anUnchangedPassLeavesTheViewAlone_data();
    void anUnchangedPassLeavesTheViewAlone();
    void aPassWithoutRowsEmptiesTheList();

private:
    static MailRow Row(const char* sender, const char* subject, const char* size, const char* date);
    // The list's rows by their subjects, as the view shows them.
    static QStringList Subjects(const MailListOrder& order);
};

MailRow tst_MailListOrder::Row(const char* sender, const char* subject, const char* size,
                               const char* date)
{
    MailRow row;
    row.Server = QStringLiteral("pop.example.jp");
    row.Sender = QString::fromUtf8(sender);
    row.Subject = QString::fromUtf8(subject);
    row.Size = QString::fromLatin1(size);
    row.Date = QString::fromLatin1(date);
    return row;
}

QStringList tst_MailListOrder::Subjects(const MailListOrder& order)
{
    QStringList subjects;
    for (int row = 0; row < order.rowCount(); ++row)
        subjects.append(order.index(row, 3).data().toString());
    return subjects;
}

void tst_MailListOrder::sortsByColumn_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("order");
    QTest::addColumn<QStringList>("expected");
    // In the servers' order: a, b, c, d. By the moment: d (00:30 UTC) is before c (01:00 UTC),
    // which is before a (02:00 UTC) though a's clock shows the earliest hour; b has no date and
    // counts as the earliest of all.
    QTest::newRow("date, newest first")
        << 4 << int(Qt::DescendingOrder) << QStringList{"a", "c", "d", "b"};
    QTest::newRow("date, oldest first")
        << 4 << int(Qt::AscendingOrder) << QStringList{"b", "d", "c", "a"};
    // 900 < 1200 < 10000 as numbers, though "10000" < "1200" < "900" as texts.
    QTest::newRow("size, largest first")
        << 1 << int(Qt::DescendingOrder) << QStringList{"c", "a", "d", "b"};
    QTest::newRow("size, smallest first")
        << 1 << int(Qt::AscendingOrder) << QStringList{"b", "d", "a", "c"};
    QTest::newRow("sender, case aside")
        << 2 << int(Qt::AscendingOrder) << QStringList{"b", "c", "d", "a"};
    QTest::newRow("servers' order")
        << -1 << int(Qt::AscendingOrder) << QStringList{"a", "b", "c", "d"};
}

void tst_MailListOrder::sortsByColumn()
{
    QFETCH(int, column);
    QFETCH(int, order);
    QFETCH(QStringList, expected);
    MailListModel rows;
    rows.Append(Row("zed", "a", "1200", "Mon, 21 Dec 2026 00:00:00 -0200"));
    rows.Append(Row("alice", "b", "", "sometime soon"));
    rows.Append(Row("Bob", "c", "10000", "Mon, 21 Dec 2026 10:00:00 +0900"));
    rows.Append(Row("carol", "d", "900", "21 Dec 2026 00:30 GMT"));
    rows.Publish();
    MailListOrder shown(&rows);

    shown.sort(column, Qt::SortOrder(order));
    QCOMPARE(Subjects(shown), expected);
    // Whatever the order was, column -1 gives the servers' order back.
    shown.sort(-1, Qt::AscendingOrder);
    QCOMPARE(Subjects(shown), (QStringList{"a", "b", "c", "d"}));
}

// Rows published while the list is sorted go to their place; a new pass keeps the order chosen.
void tst_MailListOrder::newRowsTakeTheirPlace()
{
    MailListModel rows;
    MailListOrder shown(&rows);
    shown.sort(1, Qt::DescendingOrder);
    rows.Append(Row("x", "small", "10", ""));
    rows.Append(Row("x", "large", "3000", ""));
    rows.Publish();
    QCOMPARE(Subjects(shown), (QStringList{"large", "small"}));
    rows.Append(Row("x", "middle", "200", ""));
    rows.Publish();
    QCOMPARE(Subjects(shown), (QStringList{"large", "middle", "small"}));

    rows.Clear();
    rows.Append(Row("x", "one", "1", ""));
    rows.Append(Row("x", "two", "2", ""));
    rows.Publish();
    QCOMPARE(Subjects(shown), (QStringList{"two", "one"}));
    QCOMPARE(shown.SourceRow(shown.index(0, 0)), 1);
}

void tst_MailListOrder::unseenRowsStayUnseenInTheNextPass_data()
{
    // The first pass lists a, b, c, d, all new; the second lists these, none new but those
    // marked "+", with nobody having looked at the list unless shown.
    QTest::addColumn<QStringList>("second");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QStringList>("unseen");
    const QStringList all{"a", "b", "c", "d"};
    QTest::newRow("the same rows") << all << false << all;
    QTest::newRow("the first gone")
        << QStringList{"b", "c", "d"} << false << QStringList{"b", "c", "d"};
    QTest::newRow("one in the middle gone")
        << QStringList{"a", "c", "d"} << false << QStringList{"a", "c", "d"};
    QTest::newRow("new mail at the end")
        << QStringList{"a", "b", "c", "d", "e+"} << false << QStringList{"a", "b", "c", "d", "e+"};
    QTest::newRow("new mail first")
        << QStringList{"e+", "a", "b", "c", "d"} << false << QStringList{"e+", "a", "b", "c", "d"};
    QTest::newRow("one of them another message")
        << QStringList{"a", "x", "c", "d"} << false << QStringList{"a", "c", "d"};
    QTest::newRow("seen in between") << all << true << QStringList{};
    QTest::newRow("seen in between, new mail")
        << QStringList{"a", "e+", "b"} << true << QStringList{"e+"};
}

void tst_MailListOrder::unseenRowsStayUnseenInTheNextPass()
{
    QFETCH(QStringList, second);
    QFETCH(bool, shown);
    QFETCH(QStringList, unseen);
    // Each message's date puts it in the opposite of the servers' order.
    const auto row = [](const QString& name) {
        const QString subject = QString(name).remove(u'+');
        MailRow r = Row("x", qPrintable(subject), "1", "");
        r.Date = QStringLiteral("Mon, 21 Dec 2026 0%1:00:00 +0000")
                     .arg(9 - (subject[0].unicode() - 'a'));
        r.IsNew = name.endsWith(u'+');
        return r;
    };
    MailListModel rows;
    MailListOrder order(&rows);
    for (const char* name : {"a+", "b+", "c+", "d+"})
        rows.Append(row(QString::fromLatin1(name)));
    rows.EndPass();
    rows.Publish();
    if (shown) {
        rows.MarkShown();
        rows.EndShowing();
    }
    rows.BeginPass();
    for (const QString& name : second)
        rows.Append(row(name));
    rows.EndPass();
    rows.Publish();
    QStringList bold;
    for (int i = 0; i < rows.rowCount(); ++i)
        if (rows.data(rows.index(i, 3), MailListModel::UnseenRole).toBool())
            bold << rows.data(rows.index(i, 3), Qt::DisplayRole).toString() +
                        (rows.Row(i).IsNew ? QStringLiteral("+") : QString());
    QCOMPARE(bold, unseen);
    QCOMPARE(rows.UnseenCount(), unseen.size());
    // The dates of rows taken over from the pass before sort as those read afresh do.
    order.sort(4, Qt::AscendingOrder);
    QStringList byDate = Subjects(order);
    QStringList expected;
    for (const QString& name : second)
        expected.prepend(QString(name).remove(u'+'));
    std::sort(expected.begin(), expected.end(), std::greater<>());
    QCOMPARE(byDate, expected);
}

void tst_MailListOrder::anUnchangedPassLeavesTheViewAlone_data()
{
    QTest::addColumn<bool>("shown");
    QTest::newRow("not looked at: still unseen") << false;
    QTest::newRow("shown in between: seen") << true;
}

void tst_MailListOrder::anUnchangedPassLeavesTheViewAlone()
{
    QFETCH(bool, shown);
    // The first pass lists new mail; the second the same, none new, as a list of its own; the
    // third that same list again, as the header cache hands it over when nothing changed.
    QList<MailRow> first{Row("x", "a", "1", ""), Row("x", "b", "2", ""), Row("x", "c", "3", "")};
    QList<MailRow> second = first;
    for (MailRow& row : second)
        row.IsNew = false;
    MailListModel rows;
    MailListOrder order(&rows);
    QItemSelectionModel selection(&order);
    for (const QList<MailRow>* pass : {&first, &second}) {
        rows.BeginPass();
        rows.Append(*pass);
        rows.EndPass();
        rows.Publish();
    }
    if (shown) {
        rows.MarkShown();
        rows.EndShowing();
    }
    selection.select(order.index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);

    QSignalSpy reset(&rows, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&rows, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&rows, &QAbstractItemModel::rowsRemoved);
    rows.BeginPass();
    // Until the pass lists a row, the view shows the last one's; the pass has none yet.
    QCOMPARE(rows.rowCount(), 3);
    QCOMPARE(rows.Count(), 0);
    QCOMPARE(rows.UnseenCount(), 0);
    rows.Append(second);
    rows.EndPass();
    rows.Publish();
    QCOMPARE(reset.count() + inserted.count() + removed.count(), 0);
    QCOMPARE(Subjects(order), (QStringList{"a", "b", "c"}));
    QCOMPARE(rows.Count(), 3);
    QCOMPARE(rows.UnseenCount(), shown ? 0 : 3);
    QCOMPARE(rows.data(rows.index(0, 3), MailListModel::UnseenRole).toBool(), !shown);
    QCOMPARE(selection.selectedRows(), (QModelIndexList{order.index(1, 0)}));

    // A row that differs ends the sharing: the list is listed afresh, the marks as before.
    QList<MailRow> third = second;
    third[1].Subject = QStringLiteral("b2");
    third[1].IsNew = true;
    rows.BeginPass();
    rows.Append(third);
    rows.EndPass();
    rows.Publish();
    QCOMPARE(reset.count(), 1);
    QCOMPARE(Subjects(order), (QStringList{"a", "b2", "c"}));
    QCOMPARE(rows.UnseenCount(), shown ? 1 : 3);
}

void tst_MailListOrder::aPassWithoutRowsEmptiesTheList()
{
    MailListModel rows;
    rows.Append(Row("x", "a", "1", ""));
    rows.EndPass();
    rows.Publish();
    rows.BeginPass();
    QCOMPARE(rows.rowCount(), 1);
    rows.EndPass();
    rows.Publish();
    QCOMPARE(rows.rowCount(), 0);
    QCOMPARE(rows.Count(), 0);

    // The user's clearing takes the rows away at once.
    rows.Append(Row("x", "b", "1", ""));
    rows.Publish();
    rows.Clear();
    QCOMPARE(rows.rowCount(), 0);
}

void tst_MailListOrder::filterMatchesSenderAndSubject_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("nothing typed") << QString() << QStringList{"a", "b", "c", "d"};
    QTest::newRow("sender, other case") << "ALICE" << QStringList{"a"};
    QTest::newRow("subject, Japanese") << "請求書" << QStringList{"b", "d"};
    QTest::newRow("half-width kana finds full-width") << "ﾃｽﾄ" << QStringList{"c"};
    QTest::newRow("full-width Latin finds ASCII") << "ＢＯＢ" << QStringList{"b"};
    QTest::newRow("spaces around are not looked for") << "  鈴木 " << QStringList{"d"};
    QTest::newRow("date is not searched") << "2026" << QStringList{};
    QTest::newRow("no row holds it") << "zzz" << QStringList{};
}

void tst_MailListOrder::filterMatchesSenderAndSubject()
{
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    MailListModel rows;
    rows.Append(Row("Alice <alice@example.jp>", "a", "1", "21 Dec 2026 00:30 GMT"));
    rows.Append(Row("bob@example.jp", "b 請求書のお知らせ", "1", ""));
    rows.Append(Row("テスト送信者", "c", "1", ""));
    rows.Append(Row("鈴木一郎", "d 請求書", "1", ""));
    rows.Publish();
    MailListOrder shown(&rows);
    shown.SetFilterText(text);
    QStringList subjects;
    for (const QString& subject : Subjects(shown))
        subjects.append(subject.left(1));
    QCOMPARE(subjects, expected);
    shown.SetFilterText(QString());
    QCOMPARE(shown.rowCount(), 4);
}

void tst_MailListOrder::filterSurvivesANewPass()
{
    MailListModel rows;
    MailListOrder shown(&rows);
    shown.SetFilterText(QStringLiteral("spam"));
    rows.Append(Row("x", "spam 1", "1", ""));
    rows.Append(Row("x", "ham", "1", ""));
    rows.Publish();
    QCOMPARE(Subjects(shown), QStringList{"spam 1"});
    rows.Clear();
    rows.Append(Row("x", "ham", "1", ""));
    rows.Append(Row("x", "more spam", "1", ""));
    rows.Publish();
    QCOMPARE(Subjects(shown), QStringList{"more spam"});
    QCOMPARE(rows.Count(), 2); // what the tray counts is every row
}

QTEST_MAIN(tst_MailListOrder)
#include "tst_maillistorder.moc"
