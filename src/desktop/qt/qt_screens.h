#pragma once
// Conversions between Qt's logical coordinates and the physical pixels the shell positions
// windows in. Qt places each screen at its physical origin and scales only the distances inside
// it, so a point converts by its offset from the origin of the screen it lies on.
//
// Threads: main thread (they read QScreen).

#include <QRect>

#include "desktop/desktop.h"

class QScreen;

namespace qm::desktop {

// The monitor's whole area and work area in physical pixels, with its scale.
Monitor monitor_of(const QScreen* screen);

// A logical rectangle on `screen` (the primary screen when null) in physical pixels.
PhysicalRect to_physical(const QRect& logical, const QScreen* screen);

// The logical point of a physical one, taken on the screen whose physical area holds it (the
// primary screen when none does).
QPoint to_logical(int x, int y);

}  // namespace qm::desktop
