#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QtGlobal>

namespace quarlo::host {

// Where the main window goes when it is made: its top left corner and its size, frame included,
// in logical pixels (96 per inch).
struct WindowPlacement {
    QPoint origin;
    QSize size;
};

inline constexpr WindowPlacement mainWindowPlacement{QPoint(10, 10), QSize(1280, 720)};

// The placement in physical pixels for a monitor of the given DPI: each product of a logical
// value and DPI / 96 is cut toward zero (12.5 becomes 12, never 13).
QRect scaledFrame(const WindowPlacement &placement, int dpi);

#ifdef Q_OS_WIN
// The DPI of the monitor nearest to the point, taken as it is as a screen point; 96 when the
// system cannot say.
int monitorDpiAt(QPoint point);

// Moves and sizes the window (an HWND) so that its frame, not only its client area, has the
// placement on the monitor nearest to the placement's origin. It neither shows nor activates it.
void placeWindowFrame(quintptr window, const WindowPlacement &placement);
#endif

} // namespace quarlo::host
