#pragma once

#include <QObject>
#include <chrono>

class QSocketNotifier;

namespace quarlo::cli {

// The requests to stop that the program heeds: Ctrl-C (SIGINT), SIGTERM and SIGHUP (the terminal
// went away); on Windows Ctrl-C, Ctrl-Break and the closing of the console window.
enum class StopRequest { interrupt, terminate, hangUp };

// The exit code after an orderly stop: 128 and the signal's number, as a shell reports a program
// that the signal ended.
int stopExitCode(StopRequest request);

// Turns the requests to stop into a signal on the event loop. The handler itself only writes one
// byte naming the signal into a pipe (or, on Windows, posts to the event loop), which is all that
// is safe inside a signal handler; the notifier reads them on the loop, one request per byte, so
// that two signals that came while the loop was busy count as two. One watcher at a time; the
// previous handlers come back when it is destroyed.
//
// Closing the console window on Windows ends the process as soon as the handler returns, and
// gives it about five seconds before that. So the handler of that event asks for the same stop
// as Ctrl-C and then waits, at most closeWait, for the process to end on its own.
class InterruptWatcher : public QObject
{
    Q_OBJECT

public:
    // Shorter than the console's five seconds, so that the process ends on its own terms.
    static constexpr std::chrono::milliseconds defaultCloseWait{4500};

    explicit InterruptWatcher(QObject *parent = nullptr,
                              std::chrono::milliseconds closeWait = defaultCloseWait);
    ~InterruptWatcher() override;

    // How many requests have come so far.
    int count() const { return m_count; }
    // The stop was asked for by closing the console: the process has closeWait to end in.
    bool closing() const { return m_closing; }

    // The console's events as the handler receives them, on a thread of the system's. Returns
    // whether the event was handled; for a close, only after the wait. Public for tests.
    enum class ConsoleEvent { interrupt, close, other };
    bool handleConsoleEvent(ConsoleEvent event);

Q_SIGNALS:
    // count() tells the how-many-th request this is.
    void interrupted(quarlo::cli::StopRequest request);

private:
    Q_INVOKABLE void takeRequest(int request);
    Q_INVOKABLE void takeClose();

    int m_count = 0;
    bool m_closing = false;
    std::chrono::milliseconds m_closeWait;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace quarlo::cli
