#include "resources/IconResources.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QPainter>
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

QIcon RenderIcon(const QString& name)
{
    QSvgRenderer large(SourcePath(name, false));
    if (!large.isValid())
        return QIcon();
    QIcon icon;
    const QString smallPath = SourcePath(name, true);
    if (QFile::exists(smallPath)) {
        QSvgRenderer small(smallPath);
        icon.addPixmap(Render(small.isValid() ? small : large, 16));
    } else {
        icon.addPixmap(Render(large, 16));
    }
    // 32 px serves both the 32 px size and the 16 px size on a screen of device pixel ratio 2.
    icon.addPixmap(Render(large, 32));
    icon.addPixmap(Render(large, 64));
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
