#include "ui/NewMailNotice.h"

#include "decode/ShortText.h"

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
    NewMailNotice notice;
    qsizetype count = 0;
    for (const MailRow& row : rows) {
        if (!row.IsNew)
            continue;
        ++count;
        if (notice.Lines.size() == NewMailNotice::ListedMessages)
            continue;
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
