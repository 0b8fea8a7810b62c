// Many accounts: a whole pass over 8 accounts, each behind a delay relay of its own, against a
// pass over 1 of them behind the same relay, every mailbox of the same size on one private
// Dovecot. A check that takes the accounts one after another costs the sum of their round trips,
// about 8 times the lone account; one that checks them side by side costs little more than the
// slowest of them. Both a first pass of a fresh program (every header fetched) and a later pass,
// whose id cache knows every message.
#include "common/BenchEnvironment.h"
#include "common/DelayRelay.h"
#include "common/Measure.h"
#include "common/OurProgram.h"
#include "common/Table.h"
#include "support/DovecotFixture.h"
#include "support/MessageFactory.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QRegularExpression>
#include <QThread>

#include <memory>
#include <vector>

namespace {

struct Setup
{
    int accounts = 0;
    int messages = 0; // per account
    int roundTripMs = 0;
    int firstRounds = 0;
    int laterRounds = 0;
};

QByteArray UserName(int i) { return "bench" + QByteArray::number(i); }

QByteArray Password(int i) { return "bench-pw" + QByteArray::number(i); }

// Sessions that Dovecot logged as over without a single TOP, of any user.
int SessionsWithoutTop(const DovecotFixture& dovecot)
{
    static const QRegularExpression logout(QStringLiteral(R"(pop3\(bench\d+\)\S*: .*top=0/0,)"));
    return int(dovecot.Log().count(logout));
}

QString Millis(double seconds) { return Table::Number(seconds * 1e3, 0); }

void WallRow(const QString& item, const Comparison& runs)
{
    const QList<double> many = Walls(runs.ours);
    const QList<double> one = Walls(runs.reference);
    Table::Row(item, QStringLiteral("wall per pass (ms), ref. 1 account"), Millis(Median(many)),
               Millis(Median(one)), Table::RoundRatio(many, one), QStringLiteral("ratio ≤ 2"));
}

void Run(const Setup& setup)
{
    Table::Progress(QStringLiteral("accounts: Dovecot with %1 users of %2 messages")
                        .arg(setup.accounts)
                        .arg(setup.messages));
    // Every mailbox holds the same messages, so that each account of the many costs what the lone
    // one does.
    const QList<QByteArray> mail = MessageFactory(2026).RawMessages(setup.messages);
    DovecotFixture dovecot;
    for (int i = 1; i <= setup.accounts; ++i)
        dovecot.AddUser(UserName(i), Password(i), mail);
    if (!dovecot.Start())
        Fail(dovecot.Error());

    // A relay per account, as accounts on different servers each have a link of their own; the
    // lone account goes through the first.
    std::vector<std::unique_ptr<DelayRelay>> relays;
    QList<OurProgram::Login> many;
    for (int i = 1; i <= setup.accounts; ++i) {
        relays.push_back(std::make_unique<DelayRelay>(dovecot.Port(), setup.roundTripMs));
        if (relays.back()->Port() == 0)
            Fail(QStringLiteral("the delay relay does not listen"));
        many.append({{QStringLiteral("127.0.0.1"), QString::fromLatin1(UserName(i)),
                      QString::fromLatin1(Password(i))},
                     relays.back()->Port()});
    }
    const QList<OurProgram::Login> one{many.first()};
    const int manyRows = setup.accounts * setup.messages;

    // Each round starts the program afresh, so that its cache is empty and every header is
    // fetched.
    const auto firstPass = [](const QList<OurProgram::Login>& accounts, int rows) {
        OurProgram ours(accounts);
        const Sample s = ours.Pass();
        ours.ExpectRows(rows);
        return s;
    };
    const auto manyFirst = [&] { return firstPass(many, manyRows); };
    const auto oneFirst = [&] { return firstPass(one, setup.messages); };
    manyFirst(); // the first logins let Dovecot index every mailbox; neither side is timed on them
    oneFirst();
    const QString where = QStringLiteral("Dovecot, %1 × %2 messages against 1 × %2, RTT %3 ms")
                              .arg(setup.accounts)
                              .arg(setup.messages)
                              .arg(setup.roundTripMs);
    Table::Progress(QStringLiteral("accounts: first pass, %1 rounds").arg(setup.firstRounds));
    WallRow(QStringLiteral("9 many accounts, first pass, ") + where,
            Alternate(setup.firstRounds, manyFirst, oneFirst));

    // Both programs stay loaded: after their first pass every later one asks for the ids only.
    OurProgram manyProgram(many);
    OurProgram oneProgram(one);
    manyProgram.Pass();
    manyProgram.ExpectRows(manyRows);
    oneProgram.Pass();
    oneProgram.ExpectRows(setup.messages);
    const int before = SessionsWithoutTop(dovecot);
    const auto laterPass = [](OurProgram& ours, int rows) {
        const Sample s = ours.Pass();
        ours.ExpectRows(rows);
        return s;
    };
    Table::Progress(QStringLiteral("accounts: later pass, %1 rounds").arg(setup.laterRounds));
    const Comparison later = Alternate(
        setup.laterRounds, [&] { return laterPass(manyProgram, manyRows); },
        [&] { return laterPass(oneProgram, setup.messages); });
    // Dovecot logs the TOP commands of every session: none of the later passes' may have had one.
    const int expected = before + (setup.accounts + 1) * setup.laterRounds;
    for (int wait = 0; wait < 50 && SessionsWithoutTop(dovecot) < expected; ++wait)
        QThread::msleep(100);
    if (SessionsWithoutTop(dovecot) != expected)
        Fail(QStringLiteral("a later pass sent TOP commands"));
    WallRow(QStringLiteral("9 many accounts, later pass (ids cached), ") + where, later);
    Table::Note(QStringLiteral("Many accounts: each account has a delay relay of its own, the lone "
                               "account goes through the first of them; ratios are medians of "
                               "%1 (first pass) and %2 (later pass) per-round ratios, the range "
                               "over the rounds in brackets.")
                    .arg(setup.firstRounds)
                    .arg(setup.laterRounds));
}

} // namespace

int main(int argc, char* argv[])
{
    BenchEnvironment environment;
    QApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("A pass over many accounts against one over a single account."));
    parser.addHelpOption();
    const auto option = [&](const char* name, const char* what) {
        parser.addOption(
            {QString::fromLatin1(name), QString::fromLatin1(what), QStringLiteral("n")});
    };
    option("accounts", "Accounts of the many side.");
    option("messages", "Messages of every account.");
    option("rtt", "Round-trip time of every relay, in ms.");
    option("rounds", "Timed rounds of the first pass.");
    option("later-rounds", "Timed rounds of the later pass.");
    parser.process(application);
    Run({IntOption(parser, QStringLiteral("accounts"), 8),
         IntOption(parser, QStringLiteral("messages"), 50),
         IntOption(parser, QStringLiteral("rtt"), 40),
         IntOption(parser, QStringLiteral("rounds"), 9),
         IntOption(parser, QStringLiteral("later-rounds"), 9)});
    return 0;
}
