/*
 * Builds test mails that can be repeated exactly, together with what a reader should make of their
 * headers. Make seeds a new generator from the origin and the index and draws from it in a fixed
 * order, for sender, subject, date, trace headers and body, so a draw added or moved changes what
 * follows it in that message. Header values grow in a small builder that keeps the raw bytes and
 * the readable first line in step. Japanese text passes through the static encoding functions, and
 * finished encoded words are cached per factory.
 */
#include "support/MessageFactory.h"

#include <QDateTime>
#include <QLocale>
#include <QStringEncoder>

#include <algorithm>

namespace {

// Deterministic on every platform, unlike the standard distributions.
class Random
{
public:
    explicit Random(quint64 origin) : m_state(origin) {}
    // SplitMix64: the state steps by a fixed odd number and a copy of it is mixed by shifts and
    // multiplications, so neighbouring states give unrelated values. It relies on unsigned
    // arithmetic wrapping.
    quint64 Next()
    {
        quint64 z = (m_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1. n must be positive, as 0 would divide by zero, so Pick needs a list that
    // is not empty.
    int Below(int n) { return int(Next() % quint64(n)); }
    template <typename T> const T& Pick(const QList<T>& list) { return list[Below(list.size())]; }

private:
    quint64 m_state;
};

// Only characters that ISO-2022-JP and code page 932 map to the same Unicode character: no wave
// dash, no minus sign, no dashes or double vertical lines, no cent or pound signs.
const QList<QString>& JapaneseNames()
{
    // Make sends a name as one encoded word, without Chunks, so new names must stay short.
    // Eighteen Japanese characters still fit: 36 bytes and two escapes of 3 make 42, 56 in Base64,
    // 74 with the frame; nineteen would pass 75.
    static const QList<QString> names = {
        QStringLiteral("山田太郎"),
        QStringLiteral("佐藤花子"),
        QStringLiteral("鈴木一郎"),
        QStringLiteral("高橋美咲"),
        QStringLiteral("田中健太"),
        QStringLiteral("伊藤さくら"),
        QStringLiteral("株式会社サンプル商事"),
        QStringLiteral("営業部・中村由美"),
    };
    return names;
}

// Pick goes by position modulo the size, so adding, removing or moving an entry in one of these
// lists changes the messages that existing indexes give.
const QList<QString>& JapaneseSubjects()
{
    static const QList<QString> subjects = {
        QStringLiteral("会議のお知らせ"),
        QStringLiteral("見積書送付のご案内"),
        QStringLiteral("【重要】システム保守作業のお知らせ"),
        QStringLiteral("打ち合わせの件"),
        QStringLiteral("来週の予定について"),
        QStringLiteral("請求書（十月分）の送付"),
        QStringLiteral("新製品発表会のご案内とお願い"),
        QStringLiteral("お問い合わせありがとうございます！"),
        QStringLiteral("出張報告書を提出します"),
        QStringLiteral("忘年会の出欠確認（１２月２０日）"),
        QStringLiteral("パスワード変更のお願い"),
        QStringLiteral("ご注文の確認「ノートパソコン」"),
    };
    return subjects;
}

// Only letters and spaces, because Make also writes these names without quotes; a comma or a dot
// would need them.
const QList<QByteArray>& AsciiNames()
{
    static const QList<QByteArray> names = {"Taro Yamada", "Hanako Sato", "Support Desk",
                                            "Newsletter Team", "Ichiro Suzuki"};
    return names;
}

const QList<QByteArray>& AsciiSubjects()
{
    static const QList<QByteArray> subjects = {"Weekly report",     "Re: project schedule",
                                               "Invoice for March", "Your order has shipped",
                                               "Meeting minutes",   "[dev:4711] Build results"};
    return subjects;
}

const QList<QByteArray>& Mailboxes()
{
    static const QList<QByteArray> boxes = {
        "taro.yamada@example.jp", "hanako@example.co.jp",   "suzuki@example.com",
        "info@example.net",       "sales-team@example.org", "m.takahashi@mail.example.jp",
    };
    return boxes;
}

const QList<QString>& BodyLines()
{
    static const QList<QString> lines = {
        QStringLiteral("お世話になっております。"),
        QStringLiteral("よろしくお願いいたします。"),
        QStringLiteral("添付の資料をご確認ください。"),
        QStringLiteral("以上です。"),
        QStringLiteral("Please find the details below."),
        QStringLiteral("Best regards,"),
    };
    return lines;
}

// Encoded words stay well under the 75 characters that RFC 2047 allows.
QList<QString> Chunks(const QString& text, int at)
{
    QList<QString> chunks;
    // `at` must be positive, or the loop does not end. At nine Japanese characters a word has 24
    // bytes with its two escapes, 32 in Base64 and 50 with the frame.
    for (qsizetype pos = 0; pos < text.size(); pos += at)
        chunks << text.mid(pos, at);
    return chunks;
}

// Prints the clock fields of `when` as they stand and appends the zone without converting. The C
// locale keeps day and month names English on every system.
QByteArray FormatDate(const QDateTime& when)
{
    return QLocale::c().toString(when, QStringLiteral("ddd, d MMM yyyy hh:mm:ss")).toLatin1() +
           " +0900";
}

// Builds a header value and, alongside, what its first line shows once decoded.
class Value
{
public:
    Value& Ascii(const QByteArray& bytes)
    {
        m_raw += bytes;
        if (!m_folded)
            m_shown += QString::fromLatin1(bytes);
        return *this;
    }
    Value& Word(const QByteArray& word, const QString& text)
    {
        m_raw += word;
        if (!m_folded)
            m_shown += text;
        return *this;
    }
    // Adds only the line break. The next piece must begin with a space, or the header would end
    // here; it goes into m_raw alone, as m_shown stops at the first fold.
    Value& Fold()
    {
        m_raw += "\r\n";
        m_folded = true;
        return *this;
    }
    GeneratedHeader Done(const QString& text) const
    {
        // A sender folded after the name keeps just the encoded word here, while Raw still holds
        // the address on the second line. That is why the full text comes from the caller.
        const qsizetype end = m_raw.indexOf("\r\n");
        return {end < 0 ? m_raw : m_raw.left(end), m_shown, text};
    }
    const QByteArray& Raw() const { return m_raw; }

private:
    QByteArray m_raw;
    QString m_shown;
    bool m_folded = false;
};

} // namespace

QByteArray MessageFactory::Iso2022Jp(const QString& text)
{
    QStringEncoder encoder("ISO-2022-JP");
    if (!encoder.isValid())
        qFatal("MessageFactory: no ISO-2022-JP encoder; Qt must be built with ICU");
    QByteArray bytes = encoder.encode(text);
    if (encoder.hasError())
        qFatal("MessageFactory: cannot encode \"%s\" in ISO-2022-JP", qPrintable(text));
    // Empty text counts as ASCII and comes back as no bytes at all.
    const bool ascii =
        std::all_of(text.cbegin(), text.cend(), [](QChar ch) { return ch.unicode() < 0x80; });
    // Each word must stand alone: open with the switch to JIS X 0208 when it starts with
    // Japanese, and end back in ASCII.
    if (!ascii && !bytes.endsWith("\x1b(B"))
        bytes += "\x1b(B";
    // The test for empty text must come first, since front() needs a character. A word that opens
    // with an escape to some other character set ends the process here.
    if ((!text.isEmpty() && text.front().unicode() >= 0x80 && !bytes.startsWith("\x1b$B")) ||
        (!ascii && !bytes.endsWith("\x1b(B")))
        qFatal("MessageFactory: unexpected ISO-2022-JP bytes for \"%s\"", qPrintable(text));
    return bytes;
}

// Only the label varies: the bytes are ISO-2022-JP whatever `charset` says, so it may be another
// spelling of that name but not another charset.
QByteArray MessageFactory::EncodedWord(const QString& text, const QByteArray& charset)
{
    return "=?" + charset + "?B?" + Iso2022Jp(text).toBase64() + "?=";
}

QByteArray MessageFactory::Compose(const QByteArray& from, const QByteArray& subject,
                                   const QByteArray& date, const QByteArray& body)
{
    QByteArray raw = "Return-Path: <sender@example.jp>\r\nMessage-ID: <composed@example.jp>\r\n";
    raw += "Date:" + date + "\r\n";
    raw += "From:" + from + "\r\n";
    raw += "To: user@example.jp\r\n";
    raw += "Subject:" + subject + "\r\n";
    raw += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=ISO-2022-JP\r\n\r\n";
    return raw + body;
}

QByteArray MessageFactory::Word(const QString& text, bool lowerCaseCharset) const
{
    // The first letter keeps the two spellings of the charset apart, as the same text gives a
    // different word for each. Filling the cache writes to m_words even though the method is
    // const, so threads must not share a factory without a lock.
    const QString key = (lowerCaseCharset ? QLatin1Char('l') : QLatin1Char('u')) + text;
    auto it = m_words.constFind(key);
    if (it == m_words.cend())
        it = m_words.insert(key,
                            EncodedWord(text, lowerCaseCharset ? "iso-2022-jp" : "ISO-2022-JP"));
    return *it;
}

GeneratedMessage MessageFactory::Make(int index) const
{
    // Every message gets its own generator, which makes it independent of earlier calls. Below, no
    // statement draws more than once: the order in which operands are evaluated may differ between
    // compilers, and two draws in one expression could swap.
    Random random(m_origin * 0x100000001b3ULL ^ quint64(index) * 0x9e3779b97f4a7c15ULL);
    GeneratedMessage message;
    const QByteArray mailbox = random.Pick(Mailboxes());

    Value from;
    QString fromText;
    // 0 to 2 give the ASCII forms, 3 and 4 both fall to the Japanese one, so about two senders in
    // five are encoded.
    switch (random.Below(5)) {
    case 0: {
        const QByteArray name = random.Pick(AsciiNames());
        from.Ascii(" " + name + " <" + mailbox + ">");
        fromText = QString::fromLatin1(name + " <" + mailbox + ">");
        break;
    }
    case 1: {
        const QByteArray name = random.Pick(AsciiNames());
        from.Ascii(" \"" + name + "\" <" + mailbox + ">");
        fromText = QString::fromLatin1("\"" + name + "\" <" + mailbox + ">");
        break;
    }
    case 2:
        from.Ascii(" " + mailbox);
        fromText = QString::fromLatin1(mailbox);
        break;
    default: {
        const QString name = random.Pick(JapaneseNames());
        from.Ascii(" ").Word(Word(name, false), name);
        if (random.Below(2))
            from.Fold();
        from.Ascii(" <" + mailbox + ">");
        fromText = name + QStringLiteral(" <") + QString::fromLatin1(mailbox) + QLatin1Char('>');
        break;
    }
    }
    message.from = from.Done(fromText);

    Value subject;
    QString subjectText;
    // 0 and 1 are ASCII, 1 being folded; 3 adds "Re: ", 4 folds between short words, 5 appends a
    // number, 7 writes the charset in lower case; 2 and 6 are plain Japanese.
    const int subjectKind = random.Below(8);
    if (subjectKind < 2) {
        const QByteArray ascii = random.Pick(AsciiSubjects());
        if (subjectKind == 0) {
            subject.Ascii(" " + ascii);
        } else {
            subject.Ascii(" " + ascii + " and the rest of a long line").Fold().Ascii(" folded");
        }
        // Removing just the CR LF unfolds the value: the space that opened the second line stays,
        // giving "... of a long line folded".
        subjectText = QString::fromLatin1(subject.Raw().mid(1).replace("\r\n", ""));
    } else {
        const QString text = random.Pick(JapaneseSubjects());
        const bool lower = subjectKind == 7;
        const QByteArray prefix = subjectKind == 3 ? "Re: " : "";
        subject.Ascii(" " + prefix);
        // Several words, split on one line, or folded onto continuation lines.
        const QList<QString> words = Chunks(text, subjectKind == 4 ? 4 : 9);
        // The space between two encoded words is required but does not belong to the text. 会議のお知らせ
        // in fours is folded after 会議のお, so `shown` is " 会議のお" while subjectText has all seven
        // characters.
        for (qsizetype i = 0; i < words.size(); ++i) {
            if (i > 0 && subjectKind == 4)
                subject.Fold().Ascii(" ");
            else if (i > 0)
                subject.Ascii(" ");
            subject.Word(Word(words[i], lower), words[i]);
        }
        QString suffix;
        if (subjectKind == 5) {
            // The leading space separates the number from the encoded word. Before ordinary text
            // it does count, so it is part of the suffix too.
            const QByteArray number = " (No." + QByteArray::number(index) + ")";
            subject.Ascii(number);
            suffix = QString::fromLatin1(number);
        }
        subjectText = QString::fromLatin1(prefix) + text + suffix;
    }
    message.subject = subject.Done(subjectText);

    const QDateTime base(QDate(2024, 3, 1), QTime(9, 0), Qt::UTC);
    // The step of 2213 seconds exceeds the jitter of at most 59, so dates rise strictly with the
    // index. The 64-bit product keeps large indexes from overflowing int.
    const QDateTime when = base.addSecs(qint64(index) * 2213 + random.Below(60));
    const QByteArray date = FormatDate(when);
    message.date = Value().Ascii(" " + date).Done(QString::fromLatin1(date));

    QByteArray raw;
    raw.reserve(2048);
    raw += "Return-Path: <" + mailbox + ">\r\n";
    const int hops = 1 + random.Below(5);
    // Counts down because each relay puts its line on top: the highest hop comes first and has the
    // latest time, `hop` seconds after the Date.
    for (int hop = hops; hop >= 1; --hop) {
        const QByteArray n = QByteArray::number(hop);
        raw += "Received: from mx" + n + ".example.net (mx" + n + ".example.net [192.0.2." + n +
               "])\r\n\tby mail.example.jp with ESMTP id " +
               QByteArray::number(random.Next() & 0xffffffffffULL, 16).toUpper() +
               "\r\n\tfor <user@example.jp>; " + FormatDate(when.addSecs(hop)) + "\r\n";
    }
    if (random.Below(4) == 0) {
        message.deliveryDate = " " + FormatDate(when.addSecs(42));
        raw += "Delivery-date:" + message.deliveryDate + "\r\n";
    }
    raw += "Message-ID: <" + QByteArray::number(index) + "." +
           QByteArray::number(random.Next() % 1000000) + "@example.jp>\r\n";
    // firstLine is the complete date, since this value is never folded. From and Subject may be,
    // so they are written from Raw().
    const QByteArray dateLine = "Date:" + message.date.firstLine + "\r\n";
    const QByteArray addressLines =
        "From:" + from.Raw() + "\r\nTo: user@example.jp\r\nSubject:" + subject.Raw() + "\r\n";
    if (random.Below(2))
        raw += dateLine + addressLines;
    else
        raw += addressLines + dateLine;
    raw += "MIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=ISO-2022-JP\r\n"
           "Content-Transfer-Encoding: 7bit\r\n"
           "\r\n";

    // Some bodies start with a dot, which the server must stuff.
    if (random.Below(6) == 0)
        raw += ".NET migration notes\r\n";
    // Two to five lines. Each is encoded by itself and so is back in ASCII before its CR LF, as
    // ISO-2022-JP requires.
    const int lines = 2 + random.Below(4);
    for (int i = 0; i < lines; ++i)
        raw += Iso2022Jp(random.Pick(BodyLines())) + "\r\n";
    message.raw = raw;
    return message;
}

QList<GeneratedMessage> MessageFactory::MakeMany(int count, int first) const
{
    QList<GeneratedMessage> messages;
    messages.reserve(count);
    for (int i = 0; i < count; ++i)
        messages << Make(first + i);
    return messages;
}

// Gives the same bytes as the raw members of MakeMany for the same arguments, without keeping the
// expected headers.
QList<QByteArray> MessageFactory::RawMessages(int count, int first) const
{
    QList<QByteArray> messages;
    messages.reserve(count);
    for (int i = 0; i < count; ++i)
        messages << Make(first + i).raw;
    return messages;
}
