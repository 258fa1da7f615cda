#pragma once

#include <QElapsedTimer>

namespace quarlo {

// Sums the running intervals of every start()/stop() pair; never reset. Starting a running
// stopwatch or stopping a stopped one changes nothing.
class Stopwatch
{
public:
    void start()
    {
        if (!m_interval.isValid())
            m_interval.start();
    }
    void stop()
    {
        if (!m_interval.isValid())
            return;
        m_total += m_interval.nsecsElapsed();
        m_interval.invalidate();
    }
    bool isRunning() const { return m_interval.isValid(); }
    qint64 elapsedMs() const { return (m_total + (isRunning() ? m_interval.nsecsElapsed() : 0)) / 1000000; }

private:
    QElapsedTimer m_interval;
    qint64 m_total = 0; // nanoseconds of the finished intervals
};

} // namespace quarlo
