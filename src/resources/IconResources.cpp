#include "resources/IconResources.h"

#include <QCoreApplication>
#include <QFile>
#include <QFont>
#include <QFontMetricsF>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QSvgRenderer>

namespace {

// A picture is icons/<name>.svg, drawn on a 32 px grid. Where the small size needs its own
// drawing to stay legible, icons/<name>-16.svg holds a version drawn on the 16 px pixel grid.
QString SourcePath(const QString& name, bool small)
{
    return QStringLiteral(":/icons/") + name +
           (small ? QStringLiteral("-16.svg") : QStringLiteral(".svg"));
}

bool IsPictureName(const QString& name)
{
    // Letters and digits only: keeps paths and the small variants from passing as names.
    if (name.isEmpty())
        return false;
    for (QChar c : name) {
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80))
            return false;
    }
    return QFile::exists(SourcePath(name, false));
}

QPixmap Render(QSvgRenderer& renderer, int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    renderer.render(&painter, QRectF(0, 0, size, size));
    painter.end();
    return QPixmap::fromImage(std::move(image));
}

// The marks the tray adds to a picture, drawn to the picture's size.
void Decorate(QImage& image, int count, bool failed)
{
    const qreal size = image.width();
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    if (failed) {
        const QRectF disc(0, 0, size * 0.5, size * 0.5);
        painter.setPen(QPen(Qt::white, qMax<qreal>(1, size / 16)));
        painter.setBrush(QColor(0xd0, 0x1f, 0x1f));
        painter.drawEllipse(disc.adjusted(0.5, 0.5, -0.5, -0.5));
        QFont font;
        font.setBold(true);
        font.setPixelSize(qMax(6, int(size * 0.42)));
        painter.setFont(font);
        painter.drawText(disc, Qt::AlignCenter, QStringLiteral("!"));
    }
    if (count > 0) {
        const QString text = count > 99 ? QStringLiteral("99+") : QString::number(count);
        QFont font;
        font.setBold(true);
        font.setPixelSize(qMax(7, int(size * 0.5)));
        painter.setFont(font);
        const qreal height = size * 0.56;
        const qreal width =
            qMin(size, qMax(height, QFontMetricsF(font).horizontalAdvance(text) + size / 8));
        const QRectF badge(size - width, size - height, width, height);
        painter.setPen(QPen(Qt::white, qMax<qreal>(1, size / 16)));
        painter.setBrush(QColor(0xe5, 0x26, 0x2a));
        painter.drawRoundedRect(badge.adjusted(0.5, 0.5, -0.5, -0.5), height / 2, height / 2);
        painter.drawText(badge, Qt::AlignCenter, text);
    }
}

QPixmap Marked(QSvgRenderer& renderer, int size, int count, bool failed)
{
    if (count <= 0 && !failed)
        return Render(renderer, size);
    QImage image = Render(renderer, size).toImage();
    Decorate(image, count, failed);
    return QPixmap::fromImage(std::move(image));
}

QIcon RenderIcon(const QString& name, int count = 0, bool failed = false)
{
    QSvgRenderer large(SourcePath(name, false));
    if (!large.isValid())
        return QIcon();
    QIcon icon;
    const QString smallPath = SourcePath(name, true);
    if (QFile::exists(smallPath)) {
        QSvgRenderer small(smallPath);
        icon.addPixmap(Marked(small.isValid() ? small : large, 16, count, failed));
    } else {
        icon.addPixmap(Marked(large, 16, count, failed));
    }
    // 32 px serves both the 32 px size and the 16 px size on a screen of device pixel ratio 2.
    icon.addPixmap(Marked(large, 32, count, failed));
    icon.addPixmap(Marked(large, 64, count, failed));
    return icon;
}

// The tray refresh asks for an icon twice a second; each picture is rendered only once. The
// pixmaps must not outlive the application object, so the cache goes when the application does.
QHash<QString, QIcon>& Cache()
{
    static QHash<QString, QIcon>* cache = nullptr;
    if (!cache) {
        cache = new QHash<QString, QIcon>;
        qAddPostRoutine([] {
            delete cache;
            cache = nullptr;
        });
    }
    return *cache;
}

} // namespace

QIcon LoadIcon(const QString& name)
{
    QHash<QString, QIcon>& cache = Cache();
    const auto it = cache.constFind(name);
    if (it != cache.constEnd())
        return *it;
    if (!IsPictureName(name))
        return QIcon();
    const QIcon icon = RenderIcon(name);
    cache.insert(name, icon);
    return icon;
}

QIcon LoadTrayIcon(const QString& name, int count, bool failed)
{
    count = qMin(count, 100); // every count past 99 looks the same
    if (count <= 0 && !failed)
        return LoadIcon(name);
    if (!IsPictureName(name))
        return QIcon();
    const QString key = name + u'/' + QString::number(count) + (failed ? u'!' : u'.');
    QHash<QString, QIcon>& cache = Cache();
    const auto it = cache.constFind(key);
    if (it != cache.constEnd())
        return *it;
    const QIcon icon = RenderIcon(name, count, failed);
    cache.insert(key, icon);
    return icon;
}
