#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

// One header of a generated message, seen three ways.
struct GeneratedHeader
{
    // The raw value on the header's first line: from just after the colon (so it normally
    // begins with a space) up to, not including, the first CR LF.
    QByteArray firstLine;
    // firstLine with each encoded word replaced by its text and nothing else changed (the space
    // after the colon and the text between words stay).
    QString shown;
    // What the whole value means to a reader: all lines, decoded, without the leading space; what
    // the list row shows (a quoted display name there without its quotes).
    QString text;
};

struct GeneratedMessage
{
    QByteArray raw; // CR LF line ends
    GeneratedHeader from;
    GeneratedHeader subject;
    GeneratedHeader date;
    // The first line of the "Delivery-date:" value, which stands before Date in some messages
    // (so a search for "date:" meets it first); null when the message has none.
    QByteArray deliveryDate;
};

// Realistic raw messages for tests and benchmarks: ASCII or ISO-2022-JP encoded senders and
// subjects, several encoded words in one header, folded headers, Received chains, Date and
// sometimes Delivery-date, a few body lines. Message `index` depends only on the origin and the
// index, never on what was generated before.
class MessageFactory
{
public:
    explicit MessageFactory(quint64 origin = 1) : m_origin(origin) {}

    GeneratedMessage Make(int index) const;
    QList<GeneratedMessage> MakeMany(int count, int first = 0) const;
    QList<QByteArray> RawMessages(int count, int first = 0) const;

    // Text to ISO-2022-JP bytes: ASCII as it is, other characters between ESC $ B and ESC ( B.
    static QByteArray Iso2022Jp(const QString& text);
    // "=?ISO-2022-JP?B?<Base64 of Iso2022Jp(text)>?=", the charset name in the given spelling.
    static QByteArray EncodedWord(const QString& text,
                                  const QByteArray& charset = QByteArrayLiteral("ISO-2022-JP"));
    // A plain message with the given raw values, each as it follows the colon.
    static QByteArray Compose(const QByteArray& from, const QByteArray& subject,
                              const QByteArray& date,
                              const QByteArray& body = QByteArrayLiteral("Hello.\r\n"));

private:
    quint64 m_origin;
    mutable QHash<QString, QByteArray> m_words; // encoded words, which recur across messages
    QByteArray Word(const QString& text, bool lowerCaseCharset) const;
};
