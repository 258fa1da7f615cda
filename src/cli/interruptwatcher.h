#pragma once

#include <QObject>

class QSocketNotifier;

namespace quarlo::cli {

// Turns Ctrl-C (SIGINT, and SIGTERM) into a signal on the event loop. The handler itself only
// writes one byte into a pipe (or, on Windows, posts to the event loop), which is all that is
// safe inside a signal handler; the notifier reads it on the loop. One watcher at a time; the
// previous handlers come back when it is destroyed.
class InterruptWatcher : public QObject
{
    Q_OBJECT

public:
    explicit InterruptWatcher(QObject *parent = nullptr);
    ~InterruptWatcher() override;

    int count() const { return m_count; }

Q_SIGNALS:
    // count() tells the how-many-th request this is.
    void interrupted();

private:
    Q_INVOKABLE void takeInterrupt();

    int m_count = 0;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace quarlo::cli
