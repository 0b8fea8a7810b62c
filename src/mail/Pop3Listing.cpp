#include "mail/Pop3Listing.h"

#include <QSet>

#include <cstring>
#include <optional>

namespace {

// The lines of a multi-line reply after its status line, up to the line that holds only ".",
// without their line ends and with the leading dot of a dot-stuffed line removed. A bare LF
// ends a line too: being lenient here costs nothing, and every line is checked anyway.
class BodyLines
{
public:
    explicit BodyLines(QByteArrayView reply)
    {
        const qsizetype first = reply.indexOf('\n');
        m_rest = first < 0 ? QByteArrayView() : reply.sliced(first + 1);
    }
    // The next line, or nothing at the terminator or when the reply ends without one.
    std::optional<QByteArrayView> Next()
    {
        if (m_done)
            return std::nullopt;
        const qsizetype end = m_rest.indexOf('\n');
        if (end < 0) { // no terminator line: the reply is not complete
            m_done = true;
            return std::nullopt;
        }
        QByteArrayView line = m_rest.first(end);
        m_rest = m_rest.sliced(end + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        if (line == ".") {
            m_done = m_complete = true;
            return std::nullopt;
        }
        if (line.startsWith('.'))
            line = line.sliced(1);
        return line;
    }
    // After Next() ran out: whether the terminator line was there.
    bool Complete() const { return m_complete; }

private:
    QByteArrayView m_rest;
    bool m_done = false;
    bool m_complete = false;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool SameWord(QByteArrayView a, QByteArrayView b)
{
    return qstrnicmp(a.data(), a.size(), b.data(), b.size()) == 0;
}

// The number that the text is, or -1 when it is no plain decimal number of at most nine digits.
int Number(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 9)
        return -1;
    int n = 0;
    for (const char c : text) {
        if (!IsDigit(c))
            return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// A listing of "n value" lines with one line for each message from 1 to count, in any order:
// the values by message number, or an empty list when a line does not fit or a number is missing
// or comes twice.
template <class List, class Value> List ReadListing(QByteArrayView reply, int count, Value value)
{
    // Every line takes at least four bytes, so a count beyond that is not what the reply lists,
    // and nothing is allocated for it.
    if (count <= 0 || count > reply.size() / 4 || !reply.startsWith("+OK"))
        return {};
    List values(count);
    QList<bool> seen(count, false);
    int listed = 0;
    BodyLines lines(reply);
    while (const std::optional<QByteArrayView> line = lines.Next()) {
        const qsizetype space = line->indexOf(' ');
        if (space < 0)
            return {};
        const int n = Number(line->first(space));
        if (n < 1 || n > count || seen[n - 1])
            return {};
        auto v = value(line->sliced(space + 1));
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
std::optional<QString> SizeValue(QByteArrayView text)
{
    qsizetype end = 0;
    while (end < text.size() && IsDigit(text[end]))
        ++end;
    constexpr qsizetype MaxDigits = 19;
    if (end == 0 || end > MaxDigits || (end < text.size() && text[end] != ' '))
        return std::nullopt;
    qsizetype first = 0;
    while (first < end - 1 && text[first] == '0')
        ++first;
    return QString::fromLatin1(text.sliced(first, end - first));
}

std::optional<QByteArray> UniqueIdValue(QByteArrayView text)
{
    constexpr qsizetype MaxIdLength = 70;
    if (text.isEmpty() || text.size() > MaxIdLength)
        return std::nullopt;
    for (const char c : text)
        if (c < 0x21 || c > 0x7E)
            return std::nullopt;
    return text.toByteArray();
}

} // namespace

namespace Pop3Listing {

Capabilities ParseCapabilities(QByteArrayView reply)
{
    Capabilities capabilities;
    if (!reply.startsWith("+OK"))
        return capabilities;
    capabilities.known = true;
    BodyLines lines(reply);
    while (const std::optional<QByteArrayView> line = lines.Next()) {
        const qsizetype space = line->indexOf(' ');
        const QByteArrayView keyword = space < 0 ? *line : line->first(space);
        if (SameWord(keyword, "PIPELINING")) {
            capabilities.pipelining = true;
        } else if (SameWord(keyword, "UIDL")) {
            capabilities.uidl = true;
        } else if (SameWord(keyword, "USER")) {
            capabilities.user = true;
        } else if (SameWord(keyword, "LOGIN-DELAY") && space >= 0) {
            QByteArrayView seconds = line->sliced(space + 1);
            if (const qsizetype end = seconds.indexOf(' '); end >= 0)
                seconds = seconds.first(end);
            if (const int value = Number(seconds); value >= 0)
                capabilities.loginDelay = value;
        } else if (SameWord(keyword, "SASL") && space >= 0) {
            // Mechanism names are short words of capitals, digits, "-" and "_" (RFC 4422).
            for (const QByteArray& name : line->sliced(space + 1).toByteArray().split(' '))
                if (!name.isEmpty() && name.size() <= 20 && capabilities.sasl.size() < 64)
                    capabilities.sasl << QString::fromLatin1(name);
        }
    }
    return capabilities;
}

QStringList ParseSizes(QByteArrayView reply, int count)
{
    return ReadListing<QStringList>(reply, count, SizeValue);
}

QByteArrayList ParseUniqueIds(QByteArrayView reply, int count)
{
    return UniqueIdReader().Finish(reply, count);
}

UniqueIdReader::UniqueIdReader(QByteArray unread) : m_unread(std::move(unread)) {}

void UniqueIdReader::Read(QByteArrayView partial)
{
    if (!m_unread.isEmpty()) {
        const qsizetype common = qMin(partial.size(), m_unread.size());
        if (partial.size() <= m_unread.size() && common >= m_matched &&
            std::memcmp(partial.data() + m_matched, m_unread.constData() + m_matched,
                        size_t(common - m_matched)) == 0) {
            m_matched = common;
            return;
        }
        // It differs: its lines are read from the first on, and from now on as they come.
        m_unread.clear();
    }
    ReadLines(partial);
}

QByteArrayList UniqueIdReader::Finish(QByteArrayView reply, int count)
{
    // Every line takes at least four bytes, so a count beyond that is not what the reply lists,
    // and nothing is allocated for it.
    if (count <= 0 || count > reply.size() / 4 || !reply.startsWith("+OK"))
        return {};
    ReadLines(reply);
    if (m_failed || !m_complete || m_listed.size() != count)
        return {};
    QByteArrayList ids(count);
    for (auto& [n, id] : m_listed) {
        if (n > count || !ids[n - 1].isEmpty()) // ids are never empty: n came twice
            return {};
        ids[n - 1] = std::move(id);
    }
    return ids;
}

void UniqueIdReader::ReadLines(QByteArrayView text)
{
    // As BodyLines reads a reply: the status line, then lines up to the one that holds only ".",
    // a bare LF ending a line too, the leading dot of a dot-stuffed line removed.
    while (!m_complete && !m_failed) {
        const void* lf = std::memchr(text.data() + m_read, '\n', size_t(text.size() - m_read));
        if (!lf)
            return;
        const qsizetype end = static_cast<const char*>(lf) - text.data();
        QByteArrayView line = text.sliced(m_read, end - m_read);
        m_read = end + 1;
        if (!std::exchange(m_statusRead, true))
            continue;
        if (line.endsWith('\r'))
            line.chop(1);
        if (line == ".") {
            m_complete = true;
            return;
        }
        if (line.startsWith('.'))
            line = line.sliced(1);
        ReadLine(line);
    }
}

void UniqueIdReader::ReadLine(QByteArrayView line)
{
    const qsizetype space = line.indexOf(' ');
    const int n = space < 0 ? -1 : Number(line.first(space));
    std::optional<QByteArray> id = n < 1 ? std::nullopt : UniqueIdValue(line.sliced(space + 1));
    // Two messages under one id would take each other's rows.
    if (!id || m_distinct.contains(*id)) {
        m_failed = true;
        return;
    }
    m_distinct.insert(*id);
    m_listed.append({n, std::move(*id)});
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

bool StatusGivesSize(QByteArrayView reply)
{
    return reply.size() > 4 && SameWord(reply.first(4), "+OK ") && IsDigit(reply[4]);
}

} // namespace Pop3Listing
