#include "common/ReferenceDecoder.h"

#include <QByteArray>
#include <QStringDecoder>

namespace {

const QString Prefix = QStringLiteral("=?ISO-2022-JP?B?");
constexpr QStringView Suffix = u"?=";

} // namespace

bool ReferenceDecoder::IsAvailable() { return QStringDecoder("ISO-2022-JP").isValid(); }

QString ReferenceDecoder::Decode(const QString& value)
{
    QString out;
    qsizetype pos = 0;
    for (;;) {
        const qsizetype start = value.indexOf(Prefix, pos, Qt::CaseInsensitive);
        if (start < 0)
            break;
        const qsizetype payload = start + Prefix.size();
        const qsizetype end = value.indexOf(Suffix, payload);
        if (end < 0)
            break;
        out += QStringView(value).sliced(pos, start - pos);
        // Each word stands on its own, so each gets a converter in its first state.
        QStringDecoder jis("ISO-2022-JP");
        out += jis.decode(QByteArray::fromBase64(value.sliced(payload, end - payload).toLatin1()));
        pos = end + Suffix.size();
    }
    out += QStringView(value).sliced(pos);
    return out;
}
