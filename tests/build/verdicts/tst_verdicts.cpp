#include <QtTest>

#include <cstdlib>

// Cases with known outcomes, run a few at a time as tests of their own: CTest's verdict on each
// set must be what the set deserves.
class tst_Verdicts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void passes() { QVERIFY(true); }
    void fails() { QVERIFY2(false, "a real failure"); }
    void skipsForAMissingTool() { QSKIP("frobnicate is not installed"); }
    // As a test run by a user other than root sees it.
    void skipsARootOnlyRow_data()
    {
        QTest::addColumn<bool>("needsRoot");
        QTest::newRow("any user") << false;
        QTest::newRow("another user's file") << true;
    }
    void skipsARootOnlyRow()
    {
        QFETCH(bool, needsRoot);
        if (needsRoot)
            QSKIP("only root can make a file that belongs to another user");
    }
    void crashes() { std::abort(); }
};

QTEST_GUILESS_MAIN(tst_Verdicts)
#include "tst_verdicts.moc"
