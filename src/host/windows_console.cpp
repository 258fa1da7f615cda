#include "windows_console.h"

#ifdef Q_OS_WIN

#include <QCoreApplication>
#include <QMetaObject>
#include <cstdio>
#include <io.h>
#include <iostream>
#include <thread>
#include <windows.h>

namespace quarlo::host {

namespace {

bool reopenOnConsole(FILE *stream)
{
    FILE *reopened = nullptr;
    return freopen_s(&reopened, "CONOUT$", "w", stream) == 0;
}

ConsoleEvents *activeEvents = nullptr;

BOOL WINAPI consoleHandler(DWORD event)
{
    ConsoleEvents *events = activeEvents;
    return events && events->handle(event) ? TRUE : FALSE;
}

} // namespace

StreamTarget streamTarget(void *handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return StreamTarget::none;
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR)
        return StreamTarget::none; // not a handle that works
    if (type != FILE_TYPE_CHAR)
        return StreamTarget::redirected; // a file or a pipe
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) ? StreamTarget::console : StreamTarget::redirected;
}

void attachConsole()
{
    // Judged before attaching: what the console set-up binds must not hide what was redirected.
    const bool outputRedirected = streamTarget(GetStdHandle(STD_OUTPUT_HANDLE)) == StreamTarget::redirected;
    const bool errorsRedirected = streamTarget(GetStdHandle(STD_ERROR_HANDLE)) == StreamTarget::redirected;
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
        if (!IsDebuggerPresent() || !AllocConsole())
            return;
    }
    const bool outputOnConsole = !outputRedirected && reopenOnConsole(stdout);
    // A failed reopening has closed the stream; standard error then shares standard output's
    // descriptor, and only while that one leads to the console.
    if (!errorsRedirected && !reopenOnConsole(stderr) && outputOnConsole)
        _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
    std::cout.clear();
    std::cerr.clear();
}

ConsoleEvents::ConsoleEvents(std::function<void()> close, std::chrono::milliseconds closeWait)
    : m_close(std::move(close)), m_closeWait(closeWait)
{
    activeEvents = this;
    SetConsoleCtrlHandler(consoleHandler, TRUE);
}

ConsoleEvents::~ConsoleEvents()
{
    SetConsoleCtrlHandler(consoleHandler, FALSE);
    activeEvents = nullptr;
}

bool ConsoleEvents::handle(unsigned long event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        return true;
    case CTRL_CLOSE_EVENT:
        if (QCoreApplication *application = QCoreApplication::instance())
            QMetaObject::invokeMethod(application, m_close, Qt::QueuedConnection);
        // Returning lets the system end the process at once. The program ends the process itself
        // when its shutdown is over, and that ends this wait with it.
        std::this_thread::sleep_for(m_closeWait);
        return true;
    default:
        return false; // log-off and shutdown reach a program with windows through its windows
    }
}

} // namespace quarlo::host

#endif
