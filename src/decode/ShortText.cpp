#include "decode/ShortText.h"

#include <QTextBoundaryFinder>

namespace {

constexpr QChar Ellipsis(0x2026);

// Past the cut, only a few units decide whether it falls between two clusters: the finder is
// given that much of the text, not a value that may be megabytes long.
constexpr qsizetype LookAhead = 8;

} // namespace

QString ShortText(const QString& text, qsizetype maxUnits)
{
    if (text.size() <= maxUnits)
        return text;
    if (maxUnits < 1)
        return {};
    const qsizetype room = maxUnits - 1; // the ellipsis takes one unit
    qsizetype keep = 0;
    if (room > 0) {
        const QString head = text.first(qMin(text.size(), room + LookAhead));
        QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, head);
        clusters.setPosition(room);
        keep = clusters.isAtBoundary() ? room : clusters.toPreviousBoundary();
        if (keep <= 0) {
            // One cluster fills the room (a letter under hundreds of marks): cut it between code
            // points.
            keep = room;
            if (text.at(keep - 1).isHighSurrogate() && text.at(keep).isLowSurrogate())
                --keep;
        }
    }
    QString shortened;
    shortened.reserve(keep + 1);
    shortened.append(QStringView(text).first(keep));
    shortened.append(Ellipsis);
    return shortened;
}
