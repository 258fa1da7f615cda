/*
 * Finds out whether a terminal can be redrawn in place and how large it is, keeps the Windows
 * console's settings for putting back, and turns window resizes into a Qt signal. On Windows
 * consoleInfo changes the output mode, so a ConsoleRestorer must be built before that call to hold
 * the original one. On Unix the resize handler writes to a pipe kept in file-level state, and a
 * socket notifier reads it on the event loop, where resized is emitted.
 */
#include "console.h"

#include <QSocketNotifier>
#include <QtGlobal>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace quarlo::cli {

namespace {

#ifdef Q_OS_WIN
constexpr bool onWindows = true;
#else
constexpr bool onWindows = false;

// File-level because a signal handler gets no context pointer; -1 means that no pipe is open and
// the destructor has nothing to undo.
int resizePipe[2] = {-1, -1};
struct sigaction previousWinch {
};

void resizeHandler(int)
{
    // The handler may interrupt any code between a system call and its look at errno, so the value
    // that write may change is put back.
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a wake-up, and one redraw serves any number of resizes.
    [[maybe_unused]] const ssize_t written = ::write(resizePipe[1], &byte, 1);
    errno = saved;
}
#endif

} // namespace

bool cursorCodesAllowed(const std::optional<QByteArray> &term, bool windows)
{
    // An empty TERM counts as unset. So unset gives false on Unix and true on Windows, "xterm"
    // gives true and "dumb" gives false on both.
    if (!term || term->isEmpty())
        return windows;
    return *term != "dumb";
}

std::optional<ConsoleSize> consoleSize(int fd)
{
#ifdef Q_OS_WIN
    CONSOLE_SCREEN_BUFFER_INFO buffer;
    if (_isatty(fd) == 0 ||
        !GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &buffer))
        return std::nullopt;
    // The window's edges are inclusive, hence the + 1: Left 0 and Right 79 make 80 columns.
    return ConsoleSize{buffer.srWindow.Right - buffer.srWindow.Left + 1,
                       buffer.srWindow.Bottom - buffer.srWindow.Top + 1};
#else
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return std::nullopt;
    // Some terminals (a serial line, a few emulators) give the width but no height.
    return ConsoleSize{size.ws_col, size.ws_row > 0 ? int(size.ws_row) : ConsoleSize().rows};
#endif
}

ConsoleInfo consoleInfo(int fd)
{
    ConsoleInfo info;
    const std::optional<QByteArray> term =
        qEnvironmentVariableIsSet("TERM") ? std::optional(qgetenv("TERM")) : std::nullopt;
#ifdef Q_OS_WIN
    if (_isatty(fd) == 0)
        return info;
    const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    // A console that cannot follow the escape sequences gets the plain lines instead.
    info.redrawInPlace =
        cursorCodesAllowed(term, onWindows) && GetConsoleMode(console, &mode) &&
        SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING | ENABLE_PROCESSED_OUTPUT);
#else
    if (::isatty(fd) != 1)
        return info;
    info.redrawInPlace = cursorCodesAllowed(term, onWindows);
#endif
    info.size = consoleSize(fd).value_or(ConsoleSize());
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
    // The getters report failure, so ConsoleRestorer never calls the setters here; they are still
    // filled in because calling an empty std::function throws.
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
    // The flags stay set, so an explicit restore followed by the destructor's writes the same
    // saved values twice, which does no harm.
    if (m_hasCodePage)
        m_access.setOutputCodePage(m_codePage);
    if (m_hasMode)
        m_access.setOutputMode(m_mode);
}

ResizeWatcher::ResizeWatcher(QObject *parent) : QObject(parent)
{
#ifndef Q_OS_WIN
    if (::pipe(resizePipe) != 0)
        return; // no redraw on resize; the next frame still reads the new size
    // Non-blocking at both ends: the handler must not hang on a full pipe, and the read loop below
    // ends when the pipe is empty. Close-on-exec keeps the pipe out of programs started from here.
    for (const int fd : resizePipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    auto *notifier = new QSocketNotifier(resizePipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char bytes[64];
        bool any = false;
        // Empties the pipe first, so several resizes that queued up give one signal.
        while (::read(resizePipe[0], bytes, sizeof bytes) > 0)
            any = true;
        if (any)
            Q_EMIT resized();
    });
    struct sigaction action {
    };
    action.sa_handler = resizeHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, &previousWinch);
#endif
}

ResizeWatcher::~ResizeWatcher()
{
#ifndef Q_OS_WIN
    if (resizePipe[0] < 0)
        return;
    // The order matters: the old handler comes back first so that nothing writes to a closed pipe,
    // and the notifier goes before the descriptor it watches is closed.
    sigaction(SIGWINCH, &previousWinch, nullptr);
    qDeleteAll(findChildren<QSocketNotifier *>());
    ::close(resizePipe[0]);
    ::close(resizePipe[1]);
    resizePipe[0] = resizePipe[1] = -1;
#endif
}

} // namespace quarlo::cli
