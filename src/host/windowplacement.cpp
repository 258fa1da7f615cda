/*
 * Turns a placement in logical pixels into physical ones, using the DPI of the monitor nearest its
 * origin, and gives the window's outer frame that position and size.
 */
#include "windowplacement.h"

#ifdef Q_OS_WIN
#include <shellscalingapi.h>
#include <windows.h>
#endif

namespace quarlo::host {

QRect scaledFrame(const WindowPlacement &placement, int dpi)
{
    // At 120 DPI the scale is 1.25: an origin of 10 gives 12.5, cut to 12, and a width of 1280
    // gives 1600.
    const double scale = dpi / 96.0;
    const auto scaled = [scale](int value) { return static_cast<int>(value * scale); };
    return QRect(scaled(placement.origin.x()), scaled(placement.origin.y()), scaled(placement.size.width()),
                 scaled(placement.size.height()));
}

#ifdef Q_OS_WIN

int monitorDpiAt(QPoint point)
{
    const HMONITOR monitor = MonitorFromPoint(POINT{point.x(), point.y()}, MONITOR_DEFAULTTONEAREST);
    UINT dpiX = 0;
    UINT dpiY = 0;
    // Falling back to 96 makes the scale 1, so the logical values are used unchanged.
    if (!monitor || GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpiX, &dpiY) != S_OK || dpiX == 0)
        return 96;
    return int(dpiX);
}

void placeWindowFrame(quintptr window, const WindowPlacement &placement)
{
    const QRect frame = scaledFrame(placement, monitorDpiAt(placement.origin));
    SetWindowPos(reinterpret_cast<HWND>(window), nullptr, frame.x(), frame.y(), frame.width(), frame.height(),
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

#endif

} // namespace quarlo::host
