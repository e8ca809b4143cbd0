/*
 * Converts between Qt's logical, device-independent coordinates and physical pixels, scaling each
 * rectangle around its screen's top-left corner by that screen's device pixel ratio.
 */
#include "desktop/qt/qt_screens.h"

#include <cmath>

#include <QGuiApplication>
#include <QScreen>

namespace qm::desktop {
namespace {

int scaled(int length, double scale)
{
    return static_cast<int>(std::lround(length * scale));
}

bool holds(const PhysicalRect& r, int x, int y)
{
    return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

}  // namespace

Monitor monitor_of(const QScreen* screen)
{
    return {to_physical(screen->geometry(), screen), to_physical(screen->availableGeometry(), screen),
            screen->devicePixelRatio()};
}

PhysicalRect to_physical(const QRect& logical, const QScreen* screen)
{
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return {logical.x(), logical.y(), logical.width(), logical.height()};
    const double scale = screen->devicePixelRatio();
    const QPoint origin = screen->geometry().topLeft();
    // Example: a screen at (1920, 0) with ratio 2 maps logical x 2000 to 1920 + 80 × 2 = 2080, and
    // width 100 to 200.
    return {origin.x() + scaled(logical.x() - origin.x(), scale), origin.y() + scaled(logical.y() - origin.y(), scale),
            scaled(logical.width(), scale), scaled(logical.height(), scale)};
}

QPoint to_logical(int x, int y)
{
    const QScreen* on = QGuiApplication::primaryScreen();
    // Finds the screen whose physical rectangle holds the point, else the primary, then undoes
    // to_physical: x 2080 on that screen gives 1920 + 160 / 2 = 2000.
    for (const QScreen* screen : QGuiApplication::screens()) {
        if (holds(monitor_of(screen).rect, x, y)) {
            on = screen;
            break;
        }
    }
    if (!on)
        return {x, y};
    const double scale = on->devicePixelRatio();
    const QPoint origin = on->geometry().topLeft();
    return {origin.x() + static_cast<int>(std::lround((x - origin.x()) / scale)),
            origin.y() + static_cast<int>(std::lround((y - origin.y()) / scale))};
}

}  // namespace qm::desktop
