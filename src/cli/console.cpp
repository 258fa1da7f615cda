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

ConsoleRestorer::Access ConsoleRestorer::Access::system()
{
    Access access;
#ifdef Q_OS_WIN
    access.outputCodePage = [](unsigned *codePage) {
        *codePage = GetConsoleOutputCP();
        return *codePage != 0; // 0: the process has no console
    };
    access.setOutputCodePage = [](unsigned codePage) { SetConsoleOutputCP(codePage); };
    access.outputMode = [](unsigned long *mode) {
        DWORD value = 0;
        if (!GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &value))
            return false; // redirected, or no console
        *mode = value;
        return true;
    };
    access.setOutputMode = [](unsigned long mode) { SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), mode); };
#else
    access.outputCodePage = [](unsigned *) { return false; };
    access.setOutputCodePage = [](unsigned) {};
    access.outputMode = [](unsigned long *) { return false; };
    access.setOutputMode = [](unsigned long) {};
#endif
    return access;
}

ConsoleRestorer::ConsoleRestorer(Access access) : m_access(std::move(access))
{
    m_hasCodePage = m_access.outputCodePage(&m_codePage);
    m_hasMode = m_access.outputMode(&m_mode);
}

ConsoleRestorer::~ConsoleRestorer()
{
    restore();
}

void ConsoleRestorer::restore()
{
    if (m_hasCodePage)
        m_access.setOutputCodePage(m_codePage);
    if (m_hasMode)
        m_access.setOutputMode(m_mode);
}

} // namespace quarlo::cli
