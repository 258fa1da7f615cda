/*
 * Turns SIGTERM and SIGINT into an ordinary window close: the handler writes a byte to one end of
 * a socket pair, and a notifier on the other end closes the window from the event loop.
 */
#include "terminationsignal.h"

#include <QSocketNotifier>
#include <QWindow>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace quarlo::host {

#ifdef Q_OS_UNIX

namespace {

int signalSockets[2] = {-1, -1};

// Only async-signal-safe calls here: the event loop reads the byte and acts.
void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalSockets[0], &byte, 1);
}

} // namespace

void closeOnTerminationRequest(QWindow &window)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalSockets) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalSockets[1], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
        char byte = 0;
        // The byte has to be taken out, or the notifier would fire again for the same signal.
        [[maybe_unused]] const ssize_t read = ::read(signalSockets[1], &byte, 1);
        window.close();
    });
    // Installed last, so that the sockets exist before the handler can write to them.
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

#else

void closeOnTerminationRequest(QWindow &) {}

#endif

} // namespace quarlo::host
