/*
 * A tick's gap minus the 5 ms period is the stall, so a punctual loop reads near zero.
 */
#include "eventloopwatch.h"

namespace quarlo::test {

EventLoopWatch::EventLoopWatch()
{
    m_clock.start();
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        const qint64 now = m_clock.elapsed();
        // A 42 ms gap counts as 37.
        m_longest = std::max(m_longest, now - m_last - 5);
        m_last = now;
    });
    m_timer.start(5);
}

} // namespace quarlo::test
