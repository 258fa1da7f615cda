#include "console.h"

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace quarlo::cli {

ConsoleInfo consoleInfo(int fd)
{
    ConsoleInfo info;
#ifdef Q_OS_WIN
    if (_isatty(fd) == 0)
        return info;
    const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    // A console that cannot follow the escape sequences gets the plain lines instead.
    info.redrawInPlace =
        GetConsoleMode(console, &mode) &&
        SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING | ENABLE_PROCESSED_OUTPUT);
    CONSOLE_SCREEN_BUFFER_INFO buffer;
    if (GetConsoleScreenBufferInfo(console, &buffer))
        info.width = buffer.srWindow.Right - buffer.srWindow.Left + 1;
#else
    if (::isatty(fd) != 1)
        return info;
    info.redrawInPlace = true;
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        info.width = size.ws_col;
#endif
    return info;
}

} // namespace quarlo::cli
