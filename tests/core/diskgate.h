#pragma once

// Holds an attempt's disk work at one step, on the writer's thread, until the test releases it.
#include "download/disk/partwriter.h"

#include <condition_variable>
#include <mutex>

namespace quarlo::test {

class DiskGate
{
public:
    // The hook: blocks the writer's thread at the held step while the gate is closed.
    void operator()(DiskStep step)
    {
        std::unique_lock lock(m_mutex);
        if (step != m_held || m_open)
            return;
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        --m_waiting;
    }
    void hold(DiskStep step)
    {
        std::lock_guard lock(m_mutex);
        m_held = step;
        m_open = false;
    }
    bool isHeld()
    {
        std::lock_guard lock(m_mutex);
        return m_waiting > 0;
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    DiskStep m_held = DiskStep::write;
    bool m_open = true;
    int m_waiting = 0;
};

} // namespace quarlo::test
