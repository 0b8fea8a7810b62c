#include "ui/NewMailNotice.h"

#include "decode/ShortText.h"
#include "mail/MailDate.h"

#include <algorithm>
#include <optional>

namespace {

// A line of the notice stays one short line: a server's control characters become spaces, and a
// very long value is cut, the ellipsis included, between two characters.
QString Shown(const QString& value)
{
    constexpr qsizetype MaxLength = 120;
    QString text = value;
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = u' ';
    return ShortText(text.simplified(), MaxLength);
}

} // namespace

NewMailNotice BuildNewMailNotice(const QList<MailRow>& rows)
{
    // Newest first: by the Date header, which alone compares messages of different accounts;
    // within a mailbox, and for dates that cannot be read, the later a message is listed the
    // newer it is (the server lists in the order mail arrived). Messages without a date come last.
    struct Candidate
    {
        const MailRow* row;
        std::optional<QDateTime> date;
    };
    std::vector<Candidate> candidates;
    for (auto row = rows.crbegin(); row != rows.crend(); ++row)
        if (row->IsNew)
            candidates.push_back({&*row, MailDate::Parse(row->Date)});
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                         return a.date && (!b.date || *a.date > *b.date);
                     });

    NewMailNotice notice;
    const qsizetype count = qsizetype(candidates.size());
    for (const Candidate& candidate : candidates) {
        if (notice.Lines.size() == NewMailNotice::ListedMessages)
            break;
        const MailRow& row = *candidate.row;
        const QString sender = Shown(row.Sender);
        const QString subject = Shown(row.Subject);
        if (sender.isEmpty() || subject.isEmpty())
            notice.Lines.append(sender + subject);
        else
            notice.Lines.append(sender + QStringLiteral(" — ") + subject);
    }
    if (count == 0)
        return notice;
    notice.Summary = QStringLiteral("新着メール ") + QString::number(count) + QStringLiteral(" 件");
    if (count > NewMailNotice::ListedMessages)
        notice.Lines.append(QStringLiteral("ほか ") +
                            QString::number(count - NewMailNotice::ListedMessages) +
                            QStringLiteral(" 件"));
    return notice;
}
