#include "common/HeaderCorpus.h"

#include "support/MessageFactory.h"

namespace HeaderCorpus {
namespace {

int WordCount(const QString& value)
{
    return int(value.count(QStringLiteral("=?iso-2022-jp?b?"), Qt::CaseInsensitive));
}

QString Long(const QList<QString>& parts, int minimum)
{
    QString value = QStringLiteral(" ");
    for (qsizetype i = 0; value.size() < minimum; ++i)
        value += parts[i % parts.size()].trimmed() + QLatin1Char(' ');
    return value;
}

} // namespace

QList<Kind> HeaderValues(int messages)
{
    Kind ascii{QStringLiteral("plain ASCII"), {}};
    Kind one{QStringLiteral("one ISO-2022-JP word"), {}};
    Kind several{QStringLiteral("several ISO-2022-JP words"), {}};
    Kind longValues{QStringLiteral("long values (400+ characters)"), {}};
    QList<QString> asciiParts;
    QList<QString> wordParts;
    for (const GeneratedMessage& m : MessageFactory(7).MakeMany(messages)) {
        for (const GeneratedHeader* h : {&m.from, &m.subject}) {
            const QString value = QString::fromLatin1(h->firstLine);
            switch (WordCount(value)) {
            case 0:
                ascii.values << value;
                asciiParts << value;
                break;
            case 1:
                one.values << value;
                wordParts << value;
                break;
            default:
                several.values << value;
                wordParts << value;
                break;
            }
        }
    }
    // As many long values as there are of the rarest other kind, half ASCII, half words.
    for (int i = 0; i < qMin(several.values.size(), one.values.size()); ++i) {
        const QList<QString>& parts = i % 2 == 0 ? asciiParts : wordParts;
        longValues.values << Long(parts.mid(i % 50), 400);
    }
    return {ascii, one, several, longValues};
}

QList<QByteArray> TopReplies(int messages)
{
    QList<QByteArray> replies;
    for (const GeneratedMessage& m : MessageFactory(11).MakeMany(messages)) {
        const qsizetype blank = m.raw.indexOf("\r\n\r\n");
        const qsizetype bodyStart = blank + 4;
        const qsizetype bodyEnd = m.raw.indexOf("\r\n", bodyStart);
        QByteArray reply = "+OK " + QByteArray::number(m.raw.size()) + " octets\r\n";
        reply += m.raw.left(bodyEnd + 2);
        if (reply.contains("\r\n.")) // dot-stuffing, as the server sends it
            reply.replace("\r\n.", "\r\n..");
        reply += ".\r\n";
        replies << reply;
    }
    return replies;
}

} // namespace HeaderCorpus
