/*
 * Converts between twips and a widget's pixels, each axis by its own logical DPI, with the
 * rectangle and size forms built on the single-value ones.
 */
#include "platform/Twips.h"

#include <QWidget>

#include <cmath>

namespace Twips {

int ToPixelsX(double twips, const QWidget* widget)
{
    // Rounds to the nearest pixel: at 96 DPI, 100 twips come to 6.67 and give 7.
    return int(std::lround(twips * widget->logicalDpiX() / PerInch));
}

int ToPixelsY(double twips, const QWidget* widget)
{
    return int(std::lround(twips * widget->logicalDpiY() / PerInch));
}

double FromPixelsX(int pixels, const QWidget* widget)
{
    return double(pixels) * PerInch / widget->logicalDpiX();
}

double FromPixelsY(int pixels, const QWidget* widget)
{
    return double(pixels) * PerInch / widget->logicalDpiY();
}

QRect ToPixels(int left, int top, int width, int height, const QWidget* widget)
{
    return QRect(ToPixelsX(left, widget), ToPixelsY(top, widget), ToPixelsX(width, widget),
                 ToPixelsY(height, widget));
}

QSize ToPixels(QSize twips, const QWidget* widget)
{
    return QSize(ToPixelsX(twips.width(), widget), ToPixelsY(twips.height(), widget));
}

} // namespace Twips
