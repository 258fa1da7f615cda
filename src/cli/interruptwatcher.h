#pragma once

#include <QObject>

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
class InterruptWatcher : public QObject
{
    Q_OBJECT

public:
    explicit InterruptWatcher(QObject *parent = nullptr);
    ~InterruptWatcher() override;

    // How many requests have come so far.
    int count() const { return m_count; }

Q_SIGNALS:
    // count() tells the how-many-th request this is.
    void interrupted(quarlo::cli::StopRequest request);

private:
    Q_INVOKABLE void takeRequest(int request);

    int m_count = 0;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace quarlo::cli
