// A whole check pass over TLS against a private Dovecot, set against our own pass over plain
// text on the same mailbox and against the poplib script over TLS (POP3_SSL with a verifying
// context), in the same run. Each round runs the three passes, in an order that turns from round
// to round; the ratios are taken within each round, and the table gives their median and their
// spread over the rounds.
#include "common/BenchEnvironment.h"
#include "common/Measure.h"
#include "common/OurProgram.h"
#include "common/ReferenceClient.h"
#include "common/Table.h"
#include "platform/TextSocket.h"
#include "support/DovecotFixture.h"
#include "support/MessageFactory.h"
#include "support/TestCertificates.h"

#include <QApplication>
#include <QCommandLineParser>

#include <algorithm>

namespace {

struct Ratios
{
    double median = 0;
    double low = 0;
    double high = 0;
};

Ratios PerRound(const QList<Sample>& ours, const QList<Sample>& other, bool cpu)
{
    QList<double> ratios;
    for (qsizetype i = 0; i < ours.size(); ++i) {
        const double a = cpu ? ours[i].cpu : ours[i].wall;
        const double b = cpu ? other[i].cpu : other[i].wall;
        if (b > 0)
            ratios << a / b;
    }
    if (ratios.isEmpty())
        return {};
    const auto [low, high] = std::minmax_element(ratios.cbegin(), ratios.cend());
    return {Median(ratios), *low, *high};
}

QString Shown(const Ratios& r)
{
    return Table::Number(r.median, 2) + QStringLiteral(" (") + Table::Number(r.low, 2) +
           QStringLiteral("–") + Table::Number(r.high, 2) + QStringLiteral(")");
}

QString Micro(double seconds) { return Table::Number(seconds * 1e6, 1); }

} // namespace

int main(int argc, char* argv[])
{
    BenchEnvironment environment;
    QApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Whole check passes over TLS."));
    parser.addHelpOption();
    AddReferenceOptions(parser);
    parser.addOption({QStringLiteral("messages"), QStringLiteral("Messages in the mailbox."),
                      QStringLiteral("n")});
    parser.addOption(
        {QStringLiteral("rounds"), QStringLiteral("Timed rounds."), QStringLiteral("n")});
    parser.process(application);
    const int messages = IntOption(parser, QStringLiteral("messages"), 1000);
    const int rounds = IntOption(parser, QStringLiteral("rounds"), 9);
    const ReferenceClient reference(ReadReferenceOptions(parser));

    Table::Progress(QStringLiteral("tls: certificates and Dovecot with %1 messages").arg(messages));
    TestCertificates certificates;
    if (!certificates.Make())
        Fail(certificates.Error());
    // The program trusts the system's CAs; the benchmark's CA joins them through the socket's
    // seam, as in the tests.
    TextSocket::SetExtraCaCertificates({certificates.Ca()});
    const TestCertificates::Identity& server = certificates.Get(TestCertificates::Good);
    DovecotFixture dovecot;
    dovecot.EnableTls(server.certificateFile, server.keyFile);
    dovecot.AddUser("bench", "bench-pw", MessageFactory(2026).RawMessages(messages));
    if (!dovecot.Start())
        Fail(dovecot.Error());

    const Account plain{QStringLiteral("127.0.0.1"), QStringLiteral("bench"),
                        QStringLiteral("bench-pw")};
    Account tls = plain;
    tls.security = 1;
    tls.caFile = certificates.CaFile();

    // Every pass starts the program afresh: one that has listed the mail before takes the rows of
    // unchanged messages from its header cache and sends no TOP, which is not what is compared.
    const auto tlsPass = [&] {
        OurProgram oursTls(tls, dovecot.TlsPort());
        const Sample s = oursTls.Pass();
        oursTls.ExpectRows(messages);
        if (!oursTls.Log().contains(QStringLiteral("で暗号化して接続しました")))
            Fail(QStringLiteral("the TLS pass was not encrypted:\n") + oursTls.Log());
        return s;
    };
    const auto plainPass = [&] {
        OurProgram oursPlain(plain, dovecot.Port());
        const Sample s = oursPlain.Pass();
        oursPlain.ExpectRows(messages);
        return s;
    };
    const auto theirPass = [&] { return reference.Pass(tls, dovecot.TlsPort(), messages); };
    // The first logins let the server index the new mail; none of them is timed.
    tlsPass();
    plainPass();
    theirPass();
    Table::Progress(QStringLiteral("tls: %1 rounds").arg(rounds));
    const QList<QList<Sample>> runs = Rotate(rounds, {tlsPass, plainPass, theirPass});
    const Sample t = Median(runs[0]);
    const Sample p = Median(runs[1]);
    const Sample r = Median(runs[2]);
    const double n = messages;

    const QString item = QStringLiteral("6 TLS pass, Dovecot, N=%1").arg(messages);
    Table::Row(item, QStringLiteral("wall per message (µs), against poplib POP3_SSL"),
               Micro(t.wall / n), Micro(r.wall / n), Shown(PerRound(runs[0], runs[2], false)),
               QStringLiteral("ratio ≤ 1.0"));
    Table::Row(item, QStringLiteral("CPU per message (µs), against poplib POP3_SSL"),
               Micro(t.cpu / n), Micro(r.cpu / n), Shown(PerRound(runs[0], runs[2], true)));
    Table::Row(item, QStringLiteral("wall per message (µs), against our plain-text pass"),
               Micro(t.wall / n), Micro(p.wall / n), Shown(PerRound(runs[0], runs[1], false)),
               QStringLiteral("ratio ≤ 1.2"));
    Table::Row(item, QStringLiteral("CPU per message (µs), against our plain-text pass"),
               Micro(t.cpu / n), Micro(p.cpu / n), Shown(PerRound(runs[0], runs[1], true)));
    Table::Note(QStringLiteral("TLS pass: ratios are medians of %1 per-round ratios, the range "
                               "over the rounds in brackets; TLS 1.3 with the server's chosen "
                               "cipher, the certificate verified by both clients.")
                    .arg(rounds));
    return 0;
}
