/*
 * Carries a signal or console event from the context it arrives in to the event loop, where it
 * becomes the interrupted signal. On POSIX systems the handler writes a byte into a pipe and a
 * socket notifier reads it back; on Windows the console handler posts a queued call from its own
 * thread. Both paths end in takeRequest. File-level state links the plain C handlers to the live
 * watcher, so the constructor sets it before installing the handlers and the destructor removes
 * the handlers before clearing it.
 */
#include "interruptwatcher.h"

#include <QMetaObject>
#include <QSocketNotifier>
#include <QtGlobal>
#include <thread>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quarlo::cli {

// A terminate request gives 128 + 15 = 143, a hang-up 129 and an interrupt 130. The interrupt case
// breaks out to the last return, which also serves a value outside the enum.
int stopExitCode(StopRequest request)
{
    switch (request) {
    case StopRequest::terminate:
        return 128 + 15;
    case StopRequest::hangUp:
        return 128 + 1;
    case StopRequest::interrupt:
        break;
    }
    return 128 + 2;
}

namespace {

#ifdef Q_OS_WIN
InterruptWatcher *activeWatcher = nullptr;

BOOL WINAPI consoleHandler(DWORD type)
{
    using Event = InterruptWatcher::ConsoleEvent;
    const Event event = type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT ? Event::interrupt
                        : type == CTRL_CLOSE_EVENT                       ? Event::close
                                                                         : Event::other;
    InterruptWatcher *watcher = activeWatcher;
    return watcher && watcher->handleConsoleEvent(event) ? TRUE : FALSE;
}
#else
int wakePipe[2] = {-1, -1};
struct sigaction previousInt {
};
struct sigaction previousTerm {
};
struct sigaction previousHangUp {
};

void signalHandler(int number)
{
    // write() may change errno, and the code the signal broke into may be about to read it, so the
    // old value is put back afterwards.
    const int saved = errno;
    const char byte = char(number == SIGTERM  ? StopRequest::terminate
                           : number == SIGHUP ? StopRequest::hangUp
                                              : StopRequest::interrupt);
    // A full pipe holds thousands of requests already: the stop is under way.
    [[maybe_unused]] const ssize_t written = ::write(wakePipe[1], &byte, 1);
    errno = saved;
}
#endif

} // namespace

InterruptWatcher::InterruptWatcher(QObject *parent, std::chrono::milliseconds closeWait)
    : QObject(parent), m_closeWait(closeWait)
{
#ifdef Q_OS_WIN
    activeWatcher = this;
    SetConsoleCtrlHandler(consoleHandler, TRUE);
#else
    if (::pipe(wakePipe) != 0)
        qFatal("InterruptWatcher: no pipe");
    // Both ends are non-blocking: the handler must not hang on a full pipe, and the read loop
    // below must end once the pipe is drained.
    for (const int fd : wakePipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    m_notifier = new QSocketNotifier(wakePipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char bytes[64];
        ssize_t n = 0;
        while ((n = ::read(wakePipe[0], bytes, sizeof bytes)) > 0) {
            for (ssize_t i = 0; i < n; ++i)
                takeRequest(bytes[i]);
        }
    });
    struct sigaction action {
    };
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &previousInt);
    sigaction(SIGTERM, &action, &previousTerm);
    sigaction(SIGHUP, &action, &previousHangUp);
#endif
}

InterruptWatcher::~InterruptWatcher()
{
#ifdef Q_OS_WIN
    SetConsoleCtrlHandler(consoleHandler, FALSE);
    activeWatcher = nullptr;
#else
    sigaction(SIGINT, &previousInt, nullptr);
    sigaction(SIGTERM, &previousTerm, nullptr);
    sigaction(SIGHUP, &previousHangUp, nullptr);
    // The notifier goes while the descriptor it watches is still open.
    delete m_notifier;
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
    wakePipe[0] = wakePipe[1] = -1;
#endif
}

bool InterruptWatcher::handleConsoleEvent(ConsoleEvent event)
{
    // Runs on a thread of its own: hand over to the event loop's thread.
    switch (event) {
    case ConsoleEvent::interrupt:
        QMetaObject::invokeMethod(this, "takeRequest", Qt::QueuedConnection,
                                  Q_ARG(int, int(StopRequest::interrupt)));
        return true;
    case ConsoleEvent::close:
        QMetaObject::invokeMethod(this, "takeClose", Qt::QueuedConnection);
        // Returning lets the system end the process at once. The stop ends the process itself,
        // and that ends this wait with it.
        std::this_thread::sleep_for(m_closeWait);
        return true;
    case ConsoleEvent::other:
        break;
    }
    return false;
}

void InterruptWatcher::takeRequest(int request)
{
    // Counted before the emit, so a slot that asks count() sees 1 for the first request and 2 for
    // the second.
    ++m_count;
    Q_EMIT interrupted(StopRequest(request));
}

void InterruptWatcher::takeClose()
{
    // The console going away is what a hang-up is to a terminal.
    m_closing = true;
    // closing() is already true when the slots run, so they can tell this stop from an ordinary
    // hang-up.
    takeRequest(int(StopRequest::hangUp));
}

} // namespace quarlo::cli
