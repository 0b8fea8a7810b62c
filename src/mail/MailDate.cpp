#include "mail/MailDate.h"

#include <array>

namespace {

// Reads the header left to right; every part may be followed by white space and comments.
class Scanner
{
public:
    explicit Scanner(QStringView text) : m_text(text) {}

    bool AtEnd() const { return m_pos >= m_text.size(); }
    // The text of the last comment the last skip passed over.
    QStringView Comment() const { return m_comment; }

    // White space, line folds and comments, nested and with quoted pairs. A comment left open
    // runs to the end: what came before it is still a date.
    void SkipSpace()
    {
        m_comment = {};
        while (!AtEnd()) {
            const QChar c = m_text[m_pos];
            if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
                ++m_pos;
            } else if (c == u'(') {
                const qsizetype start = m_pos + 1;
                int depth = 0;
                for (; !AtEnd(); ++m_pos) {
                    const QChar inside = m_text[m_pos];
                    if (inside == u'\\')
                        ++m_pos;
                    else if (inside == u'(')
                        ++depth;
                    else if (inside == u')' && --depth == 0)
                        break;
                }
                m_comment = m_text.sliced(start, qMax<qsizetype>(0, m_pos - start)).trimmed();
                if (!AtEnd())
                    ++m_pos;
            } else {
                return;
            }
        }
    }

    bool Take(QChar c)
    {
        if (AtEnd() || m_text[m_pos] != c)
            return false;
        ++m_pos;
        SkipSpace();
        return true;
    }

    // Letters A to Z in either case.
    QStringView Word()
    {
        const qsizetype start = m_pos;
        while (!AtEnd() && ((m_text[m_pos] >= u'A' && m_text[m_pos] <= u'Z') ||
                            (m_text[m_pos] >= u'a' && m_text[m_pos] <= u'z')))
            ++m_pos;
        const QStringView word = m_text.sliced(start, m_pos - start);
        SkipSpace();
        return word;
    }

    // A number of minDigits to maxDigits decimal digits; -1 when there is none. digits, when
    // given, tells how many were read.
    int Number(int minDigits, int maxDigits, int* digits = nullptr)
    {
        int value = 0;
        int count = 0;
        while (!AtEnd() && count < maxDigits && m_text[m_pos] >= u'0' && m_text[m_pos] <= u'9') {
            value = value * 10 + (m_text[m_pos].unicode() - u'0');
            ++m_pos;
            ++count;
        }
        // A longer run of digits is no number of this part.
        if (count < minDigits || (!AtEnd() && m_text[m_pos] >= u'0' && m_text[m_pos] <= u'9'))
            return -1;
        if (digits)
            *digits = count;
        SkipSpace();
        return value;
    }

private:
    QStringView m_text;
    qsizetype m_pos = 0;
    QStringView m_comment;
};

// The index of the word in the table, compared in any case; -1 when it is not there.
template <size_t N> int IndexOf(QStringView word, const std::array<const char*, N>& names)
{
    for (size_t i = 0; i < N; ++i)
        if (word.compare(QLatin1String(names[i]), Qt::CaseInsensitive) == 0)
            return int(i);
    return -1;
}

constexpr std::array<const char*, 7> DayNames = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<const char*, 12> MonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The named zones whose offsets are known, in minutes east of UTC.
std::optional<int> NamedZone(QStringView name)
{
    static const struct
    {
        const char* name;
        int minutes;
    } zones[] = {{"UT", 0},        {"GMT", 0},       {"Z", 0},         {"EST", -5 * 60},
                 {"EDT", -4 * 60}, {"CST", -6 * 60}, {"CDT", -5 * 60}, {"MST", -7 * 60},
                 {"MDT", -6 * 60}, {"PST", -8 * 60}, {"PDT", -7 * 60}, {"JST", 9 * 60}};
    for (const auto& zone : zones)
        if (name.compare(QLatin1String(zone.name), Qt::CaseInsensitive) == 0)
            return zone.minutes;
    return std::nullopt;
}

} // namespace

namespace MailDate {

std::optional<QDateTime> Parse(QStringView text)
{
    Scanner in(text);
    in.SkipSpace();

    // The day of the week says nothing the date does not; only its spelling is checked.
    QStringView word = in.Word();
    if (!word.isEmpty()) {
        if (IndexOf(word, DayNames) < 0)
            return std::nullopt;
        in.Take(u','); // left out by some senders
    }

    const int day = in.Number(1, 2);
    const int month = IndexOf(in.Word(), MonthNames) + 1;
    int yearDigits = 0;
    int year = in.Number(2, 4, &yearDigits);
    if (day < 0 || month <= 0 || year < 0)
        return std::nullopt;
    // The obsolete years: two digits below 50 are in this century, other two- and three-digit
    // years count from 1900.
    if (yearDigits == 2)
        year += year < 50 ? 2000 : 1900;
    else if (yearDigits == 3)
        year += 1900;
    if (year < 1900)
        return std::nullopt;

    const int hour = in.Number(1, 2);
    if (hour < 0 || !in.Take(u':'))
        return std::nullopt;
    const int minute = in.Number(2, 2);
    int second = 0;
    if (in.Take(u':'))
        second = in.Number(2, 2);
    if (minute < 0 || second < 0 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    second = qMin(second, 59); // a leap second is shown as the second before it

    int offsetMinutes = 0;
    const bool east = in.Take(u'+');
    if (east || in.Take(u'-')) {
        // "+hhmm"; the digits follow the sign directly.
        const int digits = in.Number(4, 4);
        if (digits < 0 || digits / 100 > 23 || digits % 100 > 59)
            return std::nullopt;
        offsetMinutes = (digits / 100 * 60 + digits % 100) * (east ? 1 : -1);
    } else {
        // A zone written only as a comment ("15:04 (JST)") is taken when its name is known.
        const QStringView comment = in.Comment();
        QStringView name = in.Word();
        if (name.isEmpty() && in.AtEnd())
            name = comment;
        const std::optional<int> named = NamedZone(name);
        if (!named)
            return std::nullopt;
        offsetMinutes = *named;
    }
    if (!in.AtEnd())
        return std::nullopt;

    const QDate date(year, month, day);
    if (!date.isValid())
        return std::nullopt;
    return QDateTime(date, QTime(hour, minute, second), Qt::OffsetFromUTC, offsetMinutes * 60);
}

QString LocalText(const QDateTime& moment, const QTimeZone& zone)
{
    static const char16_t weekdays[] = u"月火水木金土日"; // QDate counts from Monday, 1
    const QDateTime local = moment.toTimeZone(zone);
    const QDate date = local.date();
    return QStringLiteral("%1/%2/%3 (%4) %5")
        .arg(date.year(), 4, 10, QLatin1Char('0'))
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'))
        .arg(QChar(weekdays[date.dayOfWeek() - 1]))
        .arg(local.time().toString(QStringLiteral("HH:mm")));
}

QString Shown(const QString& received, const QTimeZone& zone)
{
    const std::optional<QDateTime> moment = Parse(received);
    return moment ? LocalText(*moment, zone) : received;
}

} // namespace MailDate
