#pragma once

#include <QIcon>
#include <QString>

// Loads a picture of the program's resources by name ("MAIL1".."MAIL5", "Check", "Clear", "Pause",
// "Set", "List", "Log"), rendered at 16 x 16 and 32 x 32 (and at twice those sizes for high-DPI
// screens). An unknown name gives a null icon. Icons are rendered once and then come from a cache,
// so the same name always gives the same icon (same cacheKey()). User-interface thread only.
QIcon LoadIcon(const QString& name);

// The tray's picture: LoadIcon(name) with, where count is above 0, the count of waiting mail in a
// badge at the lower right ("99+" past 99), and where failed, a red emblem at the upper left: the
// last check had an account fail. With neither it is LoadIcon(name) itself. Cached as LoadIcon is.
QIcon LoadTrayIcon(const QString& name, int count, bool failed);
