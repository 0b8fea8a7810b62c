// Draws an SVG picture into a square PNG of the size given, for the icon theme:
//
//     render-icon <picture.svg> <size> <icon.png>
#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    bool sizeOk = false;
    // With a wrong number of arguments sizeOk stays false, so one test covers that case, text that
    // is no number, and sizes outside 1 to 1024: "0" and "1025" both end in the usage message.
    const int size = arguments.size() == 4 ? arguments[2].toInt(&sizeOk) : 0;
    if (!sizeOk || size < 1 || size > 1024) {
        std::fprintf(stderr, "usage: render-icon <picture.svg> <size> <icon.png>\n");
        return 2;
    }
    QSvgRenderer picture(arguments[1]);
    if (!picture.isValid()) {
        std::fprintf(stderr, "render-icon: cannot read %s\n", qPrintable(arguments[1]));
        return 1;
    }
    QImage icon(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels; whatever the picture leaves uncovered must be
    // cleared first.
    icon.fill(Qt::transparent);
    {
        // The block ends the painter before the image is saved.
        QPainter painter(&icon);
        painter.setRenderHint(QPainter::Antialiasing);
        picture.render(&painter, QRectF(0, 0, size, size));
    }
    if (!icon.save(arguments[3], "PNG")) {
        std::fprintf(stderr, "render-icon: cannot write %s\n", qPrintable(arguments[3]));
        return 1;
    }
    return 0;
}
