#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

class QWidget;

// Places and sizes are kept in twips, 1440 to the logical inch, so that stored widths and the
// dialogs' layouts scale with the screen's DPI.
namespace Twips {

inline constexpr int PerInch = 1440;

int ToPixelsX(double twips, const QWidget* widget);
int ToPixelsY(double twips, const QWidget* widget);
double FromPixelsX(int pixels, const QWidget* widget);
double FromPixelsY(int pixels, const QWidget* widget);

QRect ToPixels(int left, int top, int width, int height, const QWidget* widget);
QSize ToPixels(QSize twips, const QWidget* widget);

// Names a control and places it in its parent, in twips.
template <class W> W* Place(W* widget, const char* name, int left, int top, int width, int height)
{
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(ToPixels(left, top, width, height, widget));
    return widget;
}

} // namespace Twips
