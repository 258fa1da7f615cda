#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <chrono>

namespace quarlo::test {

// Measures how long the event loop went without turning while it is alive: a 5 ms timer
// notes the largest gap between its ticks. A blocking call on the loop shows as a large gap.
class EventLoopWatch : public QObject
{
public:
    EventLoopWatch();
    std::chrono::milliseconds longestStall() const { return std::chrono::milliseconds(m_longest); }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

} // namespace quarlo::test
