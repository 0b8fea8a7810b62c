// Whole check passes over TLS against a private Dovecot, set against our own passes over plain
// text on the same mailbox and against the poplib script over TLS (POP3_SSL with a verifying
// context), in the same run. Each round runs every pass once, in an order that turns from round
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

    // A first pass of a program fetches every header with TOP, as the script does; a later pass
    // of the same program takes the rows it listed before from its id cache. Each first pass is a
    // fresh program, whose loading is not timed.
    const auto firstPass = [&](const Account& account, quint16 port) {
        OurProgram ours(account, port);
        const Sample s = ours.Pass();
        ours.ExpectRows(messages);
        if (account.security != 0 &&
            !ours.Log().contains(QStringLiteral("で暗号化して接続しました")))
            Fail(QStringLiteral("the TLS pass was not encrypted:\n") + ours.Log());
        return s;
    };
    OurProgram cachedPlain(plain, dovecot.Port());
    OurProgram cachedTls(tls, dovecot.TlsPort());
    const auto laterPass = [&](OurProgram& ours) {
        const Sample s = ours.Pass();
        ours.ExpectRows(messages);
        return s;
    };
    const auto theirPass = [&] { return reference.Pass(tls, dovecot.TlsPort(), messages); };
    // The first logins let the server index the new mail, and fill the two id caches; none of
    // them is timed.
    laterPass(cachedTls);
    laterPass(cachedPlain);
    theirPass();
    Table::Progress(QStringLiteral("tls: %1 rounds").arg(rounds));
    const QList<QList<Sample>> runs = Rotate(
        rounds, {[&] { return firstPass(tls, dovecot.TlsPort()); },
                 [&] { return firstPass(plain, dovecot.Port()); }, theirPass,
                 [&] { return laterPass(cachedTls); }, [&] { return laterPass(cachedPlain); },
                 [&] { return reference.Pass(plain, dovecot.Port(), messages); }});
    // Sides: 0 our first pass over TLS, 1 over plain text, 2 poplib over TLS, 3 our later pass
    // over TLS, 4 over plain text, 5 poplib over plain text.
    const double n = messages;
    const auto perMessage = [n](const QList<Sample>& samples, bool cpu) {
        const Sample m = Median(samples);
        return Micro((cpu ? m.cpu : m.wall) / n);
    };
    const auto row = [&](const QString& item, const QString& measure, int ours, int other, bool cpu,
                         const QString& target) {
        Table::Row(item, measure, perMessage(runs[ours], cpu), perMessage(runs[other], cpu),
                   Shown(PerRound(runs[ours], runs[other], cpu)), target);
    };
    const QString first =
        QStringLiteral("8 TLS first pass (every TOP), Dovecot, N=%1").arg(messages);
    row(first, QStringLiteral("wall per message (µs), ref. poplib POP3_SSL"), 0, 2, false,
        QStringLiteral("ratio ≤ 1.0"));
    row(first, QStringLiteral("CPU per message (µs), ref. poplib POP3_SSL"), 0, 2, true, {});
    row(first, QStringLiteral("wall per message (µs), ref. our plain-text pass"), 0, 1, false,
        QStringLiteral("ratio ≤ 1.2"));
    row(first, QStringLiteral("CPU per message (µs), ref. our plain-text pass"), 0, 1, true, {});
    const QString later =
        QStringLiteral("8 TLS later pass (ids cached), Dovecot, N=%1").arg(messages);
    row(later, QStringLiteral("wall per message (µs), ref. our plain-text pass"), 3, 4, false,
        QStringLiteral("ratio ≤ 1.2"));
    row(later, QStringLiteral("CPU per message (µs), ref. our plain-text pass"), 3, 4, true, {});
    // What TLS costs the script on the same server: most of a TLS pass's extra time is the
    // server's, which encrypts every reply in a process of its own.
    Table::Note(
        QStringLiteral("TLS pass: ratios are medians of %1 per-round ratios, the range over "
                       "the rounds in brackets; TLS 1.3, the certificate verified by both "
                       "clients. In the same rounds poplib's POP3_SSL pass took %2 of the "
                       "wall time and %3 of the CPU time of its plain POP3 pass.")
            .arg(rounds)
            .arg(Shown(PerRound(runs[2], runs[5], false)),
                 Shown(PerRound(runs[2], runs[5], true))));
    return 0;
}
