// A server that answers every reply in two writes with Nagle's algorithm on, so that the second
// write waits for the client's acknowledgement of the first: Debian's GNU Mailutils pop3d, and
// the fixture server told to do the same. Ours against the poplib script, and against poplib
// with TCP_QUICKACK after every read, which shows what that alone changes.
#include "common/BenchEnvironment.h"
#include "common/MailutilsPop3d.h"
#include "common/Measure.h"
#include "common/OurProgram.h"
#include "common/ReferenceClient.h"
#include "common/Table.h"
#include "support/MailboxServer.h"
#include "support/MessageFactory.h"

#include <QApplication>
#include <QCommandLineParser>

namespace {

struct Server
{
    QString name;
    Account account;
    quint16 port = 0;
    OurProgram::Cpu cpu = OurProgram::Cpu::Process;
};

void Measure(const Server& server, int messages, int rounds, const ReferenceClient& reference)
{
    OurProgram ours(server.account, server.port);
    Table::Progress(
        QStringLiteral("slow server: %1 rounds against %2").arg(rounds).arg(server.name));
    const auto ourPass = [&] {
        const Sample s = ours.Pass(server.cpu);
        ours.ExpectRows(messages);
        return s;
    };
    const QList<QList<Sample>> runs = Rotate(
        rounds, {ourPass, [&] { return reference.Pass(server.account, server.port, messages); },
                 [&] { return reference.Pass(server.account, server.port, messages, true); }});
    const double o = Median(runs[0]).wall / messages;
    const double r = Median(runs[1]).wall / messages;
    const double q = Median(runs[2]).wall / messages;
    const QString item = QStringLiteral("2 slow server, %1, N=%2").arg(server.name).arg(messages);
    Table::Row(item, QStringLiteral("wall per message (ms)"), Table::Number(o * 1e3, 2),
               Table::Number(r * 1e3, 2), Table::RoundRatio(Walls(runs[0]), Walls(runs[1])),
               QStringLiteral("no stall"));
    Table::Row(item, QStringLiteral("… poplib with TCP_QUICKACK (ms)"), {},
               Table::Number(q * 1e3, 2), Table::RoundRatio(Walls(runs[0]), Walls(runs[2])));
    Table::Row(item, QStringLiteral("CPU per message (µs)"),
               Table::Number(Median(runs[0]).cpu / messages * 1e6, 1),
               Table::Number(Median(runs[1]).cpu / messages * 1e6, 1),
               Table::RoundRatio(Cpus(runs[0]), Cpus(runs[1])));
}

} // namespace

int main(int argc, char* argv[])
{
    BenchEnvironment environment;
    QApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Passes against servers that stall."));
    parser.addHelpOption();
    AddReferenceOptions(parser);
    parser.addOption({QStringLiteral("messages"), QStringLiteral("Messages in the mailbox."),
                      QStringLiteral("n")});
    parser.addOption(
        {QStringLiteral("rounds"), QStringLiteral("Timed rounds per side."), QStringLiteral("n")});
    parser.process(application);
    const int messages = IntOption(parser, QStringLiteral("messages"), 200);
    const int rounds = IntOption(parser, QStringLiteral("rounds"), 3);
    const ReferenceClient reference(ReadReferenceOptions(parser));
    const QList<QByteArray> mail = MessageFactory(2027).RawMessages(messages);

    if (MailutilsPop3d::Binary().isEmpty()) {
        Table::Note(QStringLiteral("GNU Mailutils pop3d is not installed (Debian package "
                                   "mailutils-pop3d): its rows are missing."));
    } else {
        MailutilsPop3d pop3d;
        pop3d.SetUser("bench", "bench-pw", mail);
        if (!pop3d.Start())
            Fail(pop3d.Error());
        const Account account{QStringLiteral("127.0.0.1"), pop3d.LoginName(),
                              QStringLiteral("bench-pw")};
        Measure({QStringLiteral("Mailutils pop3d"), account, pop3d.Port()}, messages, rounds,
                reference);
    }

    // On a thread of its own, so that only the client's thread is timed for CPU.
    MailboxServer split(MailboxServer::Threading::OwnThread);
    split.SetUser("bench", "bench-pw", mail);
    split.SetSplitReplies(true);
    if (split.Port() == 0)
        Fail(QStringLiteral("the fixture server does not listen"));
    const Account account{QStringLiteral("127.0.0.1"), QStringLiteral("bench"),
                          QStringLiteral("bench-pw")};
    Measure(
        {QStringLiteral("split-reply server"), account, split.Port(), OurProgram::Cpu::ThisThread},
        messages, rounds, reference);
    return 0;
}
