// Painting the mail list: the shown part of the list repainted with rows of typical values and
// with rows whose every value is as long as a row keeps (the cut of a pass). For comparison, the
// same with the view's plain cell painting, which shapes every text whole before it elides it,
// and one value as a server may send it, not cut at all.
#include "common/BenchEnvironment.h"
#include "common/Measure.h"
#include "common/Table.h"
#include "mail/MailRow.h"
#include "settings/SettingsModel.h"
#include "settings/frmSetting.h"
#include "ui/MailListModel.h"
#include "ui/frmMail.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QEventLoop>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <tuple>

namespace {

void Settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

QString Repeated(const QString& piece, qsizetype length)
{
    QString text;
    while (text.size() < length)
        text += piece;
    return text.left(length);
}

MailRow TypicalRow(int n)
{
    return {QStringLiteral("pop.example.jp"), QString::number(2000 + n),
            QStringLiteral(" 山田太郎 <taro.yamada@example.jp>"),
            QStringLiteral(" 会議のお知らせ (第%1回)").arg(n),
            QStringLiteral(" Tue, 16 Apr 2024 13:05:09 +0900")};
}

// Every text as long as the list shows one, Japanese and Latin mixed, cut as a pass cuts it.
MailRow LongestRow(qsizetype length)
{
    const QString text = Repeated(QStringLiteral("会議のお知らせ Minutes of the meeting "), length);
    MailRow row{text, Repeated(QStringLiteral("9"), length), text, text, text};
    CutLongValues(row);
    return row;
}

// The median time of one repaint of the list's shown part, in milliseconds.
double PaintMs(frmMail& mail, const QList<MailRow>& rows, int rounds)
{
    mail.lsvMailRows->Clear();
    for (const MailRow& row : rows)
        mail.lsvMailRows->Append(row);
    mail.lsvMailRows->Publish();
    Settle(200);
    QList<double> times;
    for (int round = 0; round < rounds; ++round) {
        const double start = WallSeconds();
        mail.lsvMail->viewport()->repaint();
        times << (WallSeconds() - start) * 1e3;
    }
    return Median(times);
}

} // namespace

int main(int argc, char* argv[])
{
    BenchEnvironment environment;
    QApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Repaints of the mail list."));
    parser.addHelpOption();
    parser.addOption(
        {QStringLiteral("rounds"), QStringLiteral("Repaints per case."), QStringLiteral("n")});
    parser.addOption({QStringLiteral("uncut"), QStringLiteral("Characters of the one uncut value."),
                      QStringLiteral("n")});
    parser.process(application);
    const int rounds = IntOption(parser, QStringLiteral("rounds"), 20);
    const int uncut = IntOption(parser, QStringLiteral("uncut"), 100000);

    // No account: loading makes no pass. The window as large as a user makes it on a laptop.
    SettingsModel settings;
    frmSetting dialog(settings);
    frmMail mail(&settings, &dialog);
    mail.Form_Load();
    mail.resize(1200, 800);
    mail.show();
    Settle(300);

    constexpr int rows = 200; // more than the window shows
    QList<MailRow> typical;
    QList<MailRow> longest;
    for (int n = 0; n < rows; ++n) {
        typical << TypicalRow(n);
        longest << LongestRow(MaxShownLength * 4);
    }
    QList<MailRow> oneUncut = typical;
    oneUncut[0].Subject = Repeated(QStringLiteral("会議のお知らせ Minutes of the meeting "), uncut);

    // Round by round, each case repainted a few times; a round's ratio is that of its medians.
    auto measure = [&](const QList<MailRow>& challenger, int caseRounds) {
        QList<double> base;
        QList<double> other;
        QList<double> ratios;
        for (int round = 0; round < caseRounds; ++round) {
            base << PaintMs(mail, typical, 3);
            other << PaintMs(mail, challenger, 3);
            ratios << other.last() / base.last();
        }
        std::sort(ratios.begin(), ratios.end());
        return std::tuple(
            Median(other), Median(base), Median(ratios),
            QStringLiteral(" (%1–%2)")
                .arg(Table::Number(ratios.first(), 2), Table::Number(ratios.last(), 2)));
    };
    const auto [longestMs, typicalMs, longestRatio, longestSpread] = measure(longest, rounds);
    QAbstractItemDelegate* ours = mail.lsvMail->itemDelegate();
    QStyledItemDelegate plain;
    mail.lsvMail->setItemDelegate(&plain);
    const auto [plainMs, plainTypicalMs, plainRatio, plainSpread] =
        measure(longest, qMax(1, rounds / 4));
    const auto [uncutMs, uncutTypicalMs, uncutRatio, uncutSpread] =
        measure(oneUncut, qMax(1, rounds / 4));
    mail.lsvMail->setItemDelegate(ours);

    const QString item =
        QStringLiteral("6 painting the list, %1 rows in a 1200×800 window").arg(rows);
    Table::Row(item, QStringLiteral("repaint, typical values (ms)"), Table::Number(typicalMs, 2));
    Table::Row(item,
               QStringLiteral("repaint, every value cut at %1 characters (ms)").arg(MaxShownLength),
               Table::Number(longestMs, 2), Table::Number(typicalMs, 2),
               Table::Number(longestRatio, 2) + longestSpread,
               QStringLiteral("no freeze: a few times typical"));
    Table::Row(item, QStringLiteral("… the same, plain cell painting (ms)"),
               Table::Number(plainMs, 1), Table::Number(plainTypicalMs, 2),
               Table::Number(plainRatio, 2) + plainSpread);
    Table::Row(item,
               QStringLiteral("repaint, one value of %1 characters, plain cell painting, "
                              "no cut (ms)")
                   .arg(uncut),
               Table::Number(uncutMs, 1), Table::Number(uncutTypicalMs, 2),
               Table::Number(uncutRatio, 2) + uncutSpread);
    Table::Note(QStringLiteral("Painting: the reference is the repaint with typical values in the "
                               "same round; ratios are the median of per-round ratios (range)."));
    // run-all.sh runs under X when it can, offscreen otherwise: say which.
    Table::Note(QStringLiteral("Painting: on the %1 platform; offscreen and under X the list is "
                               "painted by the same raster engine.")
                    .arg(QGuiApplication::platformName()));
    return 0;
}
