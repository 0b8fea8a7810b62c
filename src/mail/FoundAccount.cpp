#include "mail/FoundAccount.h"

#include <QUrl>

namespace {

bool IsLabel(QStringView label)
{
    if (label.isEmpty() || label.size() > 63 || label.startsWith(u'-') || label.endsWith(u'-'))
        return false;
    for (const QChar c : label) {
        const char16_t u = c.unicode();
        if (!((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
              u == u'-'))
            return false;
    }
    return true;
}

// Whether a domain's last label is a number, as it is in an IPv4 address ("192.168.1.1", but also
// "127.1" or "127.0x1", which URL readers take for addresses too).
bool EndsInNumber(QStringView domain)
{
    QStringView last = domain.mid(domain.lastIndexOf(u'.') + 1);
    const bool hex = last.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    if (hex)
        last = last.mid(2);
    for (const QChar c : last) {
        const char16_t u = c.unicode();
        const bool digit = u >= u'0' && u <= u'9';
        if (!digit && !(hex && ((u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F'))))
            return false;
    }
    return true;
}

} // namespace

bool IsHostName(const QString& text)
{
    if (text.size() > 253)
        return false;
    const QList<QStringView> labels = QStringView(text).split(u'.');
    if (labels.size() < 2)
        return false;
    for (const QStringView label : labels)
        if (!IsLabel(label))
            return false;
    return true;
}

std::optional<MailAddress> ParseMailAddress(const QString& text, QString* why)
{
    // What a Japanese input method types in full width ("ｔａｒｏ＠ｅｘａｍｐｌｅ．ｊｐ") is the
    // address its user means.
    const QString trimmed = text.normalized(QString::NormalizationForm_KC).trimmed();
    const qsizetype at = trimmed.lastIndexOf(u'@');
    if (at <= 0 || at == trimmed.size() - 1 || trimmed.size() > 320)
        return std::nullopt;
    MailAddress address;
    address.local = trimmed.left(at);
    for (const QChar c : address.local)
        if (c.isSpace() || c.category() == QChar::Other_Control || c == u'@')
            return std::nullopt;
    QString domain = trimmed.mid(at + 1);
    if (domain.endsWith(u'.'))
        domain.chop(1);
    // International domains go to their ASCII form; one that has none is refused.
    address.domain = QString::fromLatin1(QUrl::toAce(domain)).toLower();
    if (!IsHostName(address.domain))
        return std::nullopt;
    // An address at an IP address names no provider, and the lookups would go to that machine.
    if (EndsInNumber(address.domain)) {
        if (why)
            *why = QStringLiteral("メールアドレスのドメインに IP アドレスは使えません");
        return std::nullopt;
    }
    return address;
}

QString FoundAccount::SourceName() const
{
    switch (source) {
    case Source::Table: return QStringLiteral("table");
    case Source::Autoconfig: return QStringLiteral("autoconfig");
    case Source::Srv: return QStringLiteral("srv");
    case Source::Guess: return QStringLiteral("guess");
    }
    return {};
}
