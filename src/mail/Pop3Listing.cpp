#include "mail/Pop3Listing.h"

#include <QHash>
#include <QSet>

#include <optional>

namespace {

// The lines of a multi-line reply after its status line, up to the line that holds only ".",
// without their line ends and with the leading dot of a dot-stuffed line removed. A bare LF
// ends a line too: being lenient here costs nothing, and every line is checked anyway.
class BodyLines
{
public:
    explicit BodyLines(QStringView reply)
    {
        const qsizetype first = reply.indexOf(u'\n');
        m_rest = first < 0 ? QStringView() : reply.sliced(first + 1);
    }
    // The next line, or nothing at the terminator or when the reply ends without one.
    std::optional<QStringView> Next()
    {
        if (m_done || m_rest.isEmpty())
            return std::nullopt;
        const qsizetype end = m_rest.indexOf(u'\n');
        if (end < 0) { // no terminator line: the reply is not complete
            m_incomplete = true;
            m_done = true;
            return std::nullopt;
        }
        QStringView line = m_rest.first(end);
        m_rest = m_rest.sliced(end + 1);
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (line == u".") {
            m_done = true;
            return std::nullopt;
        }
        if (line.startsWith(u'.'))
            line = line.sliced(1);
        return line;
    }
    // After Next() ran out: whether the terminator line was there.
    bool Complete() const { return m_done && !m_incomplete; }

private:
    QStringView m_rest;
    bool m_done = false;
    bool m_incomplete = false;
};

bool IsDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// A message number of 1 to count, or 0 when the text is not one.
int MessageNumber(QStringView text, int count)
{
    if (text.isEmpty() || text.size() > 10)
        return 0;
    qint64 n = 0;
    for (const QChar c : text) {
        if (!IsDigit(c))
            return 0;
        n = n * 10 + (c.unicode() - u'0');
    }
    return n >= 1 && n <= count ? int(n) : 0;
}

// A listing of "n value" lines with one line for each message from 1 to count, in any order:
// the values by message number, or an empty list when a line does not fit or a number is missing
// or comes twice.
template <class Value> QStringList ReadListing(QStringView reply, int count, Value value)
{
    // Every line takes at least four characters, so a count beyond that is not what the reply
    // lists, and nothing is allocated for it.
    if (count <= 0 || count > reply.size() / 4 || !reply.startsWith(u"+OK"))
        return {};
    QStringList values(count);
    QList<bool> seen(count, false);
    int listed = 0;
    BodyLines lines(reply);
    while (const std::optional<QStringView> line = lines.Next()) {
        const qsizetype space = line->indexOf(u' ');
        if (space < 0)
            return {};
        const int n = MessageNumber(line->first(space), count);
        if (n == 0 || seen[n - 1])
            return {};
        std::optional<QString> v = value(line->sliced(space + 1));
        if (!v)
            return {};
        seen[n - 1] = true;
        values[n - 1] = std::move(*v);
        ++listed;
    }
    if (!lines.Complete() || listed != count)
        return {};
    return values;
}

// A size in octets, written without leading zeros. RFC 1939 lets a server put more after the
// size on the line; that is ignored.
std::optional<QString> SizeValue(QStringView text)
{
    qsizetype end = 0;
    while (end < text.size() && IsDigit(text[end]))
        ++end;
    constexpr qsizetype MaxDigits = 19;
    if (end == 0 || end > MaxDigits || (end < text.size() && text[end] != u' '))
        return std::nullopt;
    qsizetype first = 0;
    while (first < end - 1 && text[first] == u'0')
        ++first;
    return text.sliced(first, end - first).toString();
}

std::optional<QString> UniqueIdValue(QStringView text)
{
    constexpr qsizetype MaxIdLength = 70;
    if (text.isEmpty() || text.size() > MaxIdLength)
        return std::nullopt;
    for (const QChar c : text)
        if (c.unicode() < 0x21 || c.unicode() > 0x7E)
            return std::nullopt;
    return text.toString();
}

bool KeywordIs(QStringView word, QStringView keyword)
{
    return word.compare(keyword, Qt::CaseInsensitive) == 0;
}

} // namespace

namespace Pop3Listing {

Capabilities ParseCapabilities(QStringView reply)
{
    Capabilities capabilities;
    if (!reply.startsWith(u"+OK"))
        return capabilities;
    capabilities.known = true;
    BodyLines lines(reply);
    while (const std::optional<QStringView> line = lines.Next()) {
        const qsizetype space = line->indexOf(u' ');
        const QStringView keyword = space < 0 ? *line : line->first(space);
        if (KeywordIs(keyword, u"PIPELINING")) {
            capabilities.pipelining = true;
        } else if (KeywordIs(keyword, u"UIDL")) {
            capabilities.uidl = true;
        } else if (KeywordIs(keyword, u"LOGIN-DELAY") && space >= 0) {
            QStringView seconds = line->sliced(space + 1);
            if (const qsizetype end = seconds.indexOf(u' '); end >= 0)
                seconds = seconds.first(end);
            bool ok = false;
            const int value = seconds.toInt(&ok);
            if (ok && value >= 0)
                capabilities.loginDelay = value;
        }
    }
    return capabilities;
}

QStringList ParseSizes(QStringView reply, int count)
{
    return ReadListing(reply, count, SizeValue);
}

QStringList ParseUniqueIds(QStringView reply, int count)
{
    QStringList ids = ReadListing(reply, count, UniqueIdValue);
    // Two messages under one id would take each other's rows.
    QSet<QStringView> distinct;
    distinct.reserve(ids.size());
    for (const QString& id : std::as_const(ids)) {
        if (distinct.contains(id))
            return {};
        distinct.insert(id);
    }
    return ids;
}

QString ResponseCodeAdvice(QStringView statusLine, int loginDelay)
{
    // "-ERR [CODE] text", the code made of levels joined by "/" (RFC 2449); a server may add
    // levels of its own below the ones it shares with everyone.
    constexpr QStringView Prefix = u"-ERR [";
    if (!statusLine.startsWith(Prefix, Qt::CaseInsensitive))
        return {};
    const qsizetype end = statusLine.indexOf(u']', Prefix.size());
    if (end < 0)
        return {};
    const QStringView code = statusLine.sliced(Prefix.size(), end - Prefix.size());
    const auto is = [code](QStringView known) {
        return code.startsWith(known, Qt::CaseInsensitive) &&
               (code.size() == known.size() || code[known.size()] == u'/');
    };
    if (is(u"LOGIN-DELAY")) {
        QString advice = QStringLiteral("前回のログインから間もないため、サーバーがログインを断り"
                                        "ました。チェック間隔を長くしてください");
        if (loginDelay > 0)
            advice += QStringLiteral("(このサーバーへのログインは%1秒に1回まで)").arg(loginDelay);
        return advice;
    }
    if (is(u"IN-USE"))
        return QStringLiteral("メールボックスを他のプログラムが使用中です。そのプログラムの受信が"
                              "終わってから、もう一度チェックしてください");
    if (is(u"AUTH"))
        return QStringLiteral("ユーザー名またはパスワードが違います。アカウントの設定を確かめて"
                              "ください");
    if (is(u"SYS/TEMP"))
        return QStringLiteral("サーバーに一時的な障害が起きています。しばらく待ってから、もう一度"
                              "チェックしてください");
    if (is(u"SYS/PERM"))
        return QStringLiteral("サーバーに障害が起きています。サーバーの管理者に問い合わせて"
                              "ください");
    return {};
}

bool StatusGivesSize(QStringView reply)
{
    return reply.size() > 4 && reply.startsWith(u"+OK ", Qt::CaseInsensitive) && IsDigit(reply[4]);
}

} // namespace Pop3Listing
