#include "windowplacement.h"

#include <algorithm>

#ifdef Q_OS_WIN
#include <shellscalingapi.h>
#include <windows.h>
#endif

namespace quarlo::host {

QRect scaledFrame(const WindowPlacement &placement, int dpi)
{
    const double scale = dpi / 96.0;
    const auto scaled = [scale](int value) { return static_cast<int>(value * scale); };
    return QRect(scaled(placement.origin.x()), scaled(placement.origin.y()), scaled(placement.size.width()),
                 scaled(placement.size.height()));
}

QRect fittedFrame(const QRect &frame, const QRect &workArea)
{
    if (workArea.isEmpty() || frame.isEmpty() || workArea.contains(frame))
        return frame;
    const int x = std::clamp(frame.x(), workArea.left(), workArea.right());
    const int y = std::clamp(frame.y(), workArea.top(), workArea.bottom());
    const int room = workArea.right() + 1 - x;
    const int height = workArea.bottom() + 1 - y;
    if (frame.width() <= room && frame.height() <= height)
        return QRect(x, y, frame.width(), frame.height());
    // In whole numbers: the side that limits is kept, the other cut toward zero.
    if (qint64(room) * frame.height() <= qint64(height) * frame.width())
        return QRect(x, y, room, int(qint64(frame.height()) * room / frame.width()));
    return QRect(x, y, int(qint64(frame.width()) * height / frame.height()), height);
}

#ifdef Q_OS_WIN

int monitorDpiAt(QPoint point)
{
    const HMONITOR monitor = MonitorFromPoint(POINT{point.x(), point.y()}, MONITOR_DEFAULTTONEAREST);
    UINT dpiX = 0;
    UINT dpiY = 0;
    if (!monitor || GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpiX, &dpiY) != S_OK || dpiX == 0)
        return 96;
    return int(dpiX);
}

void placeWindowFrame(quintptr window, const WindowPlacement &placement)
{
    QRect frame = scaledFrame(placement, monitorDpiAt(placement.origin));
    const HMONITOR monitor =
        MonitorFromPoint(POINT{placement.origin.x(), placement.origin.y()}, MONITOR_DEFAULTTONEAREST);
    MONITORINFO info = {};
    info.cbSize = sizeof(info);
    if (monitor && GetMonitorInfoW(monitor, &info)) {
        const RECT &work = info.rcWork;
        frame =
            fittedFrame(frame, QRect(work.left, work.top, work.right - work.left, work.bottom - work.top));
    }
    SetWindowPos(reinterpret_cast<HWND>(window), nullptr, frame.x(), frame.y(), frame.width(), frame.height(),
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

#endif

} // namespace quarlo::host
