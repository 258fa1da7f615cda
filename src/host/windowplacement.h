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

// The frame as it fits a monitor's work area (the screen without its taskbar): unchanged where it
// fits; otherwise from the same origin (moved into the area if it lies outside) the largest size
// of the same proportion that stays inside, each side cut toward zero. A laptop at 150 % on a
// 1920x1080 screen gets 1808x1017 at (15,15) above a 48-pixel taskbar, not 1920x1080 over it.
QRect fittedFrame(const QRect &frame, const QRect &workArea);

#ifdef Q_OS_WIN
// The DPI of the monitor nearest to the point, taken as it is as a screen point; 96 when the
// system cannot say.
int monitorDpiAt(QPoint point);

// Moves and sizes the window (an HWND) so that its frame, not only its client area, has the
// placement on the monitor nearest to the placement's origin, fitted to that monitor's work area.
// It neither shows nor activates it.
void placeWindowFrame(quintptr window, const WindowPlacement &placement);
#endif

} // namespace quarlo::host
