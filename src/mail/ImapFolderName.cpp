#include "mail/ImapFolderName.h"

namespace {

bool StandsForItself(char16_t unit) { return unit >= 0x20 && unit <= 0x7E; }

QByteArray Shifted(QStringView run)
{
    QByteArray utf16;
    utf16.reserve(run.size() * 2);
    for (const QChar ch : run) {
        utf16 += char(ch.unicode() >> 8);
        utf16 += char(ch.unicode() & 0xFF);
    }
    QByteArray base64 = utf16.toBase64(QByteArray::OmitTrailingEquals);
    base64.replace('/', ',');
    return '&' + base64 + '-';
}

} // namespace

QByteArray ImapFolderName::Encode(const QString& name)
{
    QByteArray encoded;
    qsizetype i = 0;
    while (i < name.size()) {
        const char16_t unit = name[i].unicode();
        if (unit == u'&') {
            encoded += "&-";
            ++i;
        } else if (StandsForItself(unit)) {
            encoded += char(unit);
            ++i;
        } else {
            // One shifted run for all the characters up to the next printable one, so that a
            // surrogate pair is never split between two runs.
            qsizetype end = i;
            while (end < name.size() && !StandsForItself(name[end].unicode()))
                ++end;
            encoded += Shifted(QStringView(name).sliced(i, end - i));
            i = end;
        }
    }
    return encoded;
}
