#include "workpool.h"

#include <QDeadlineTimer>
#include <algorithm>

namespace quarlo {

WorkPool::WorkPool(WorkThread::Role role, int size, std::chrono::milliseconds linger)
    : m_role(role), m_size(size), m_linger(linger)
{
}

WorkPool &WorkPool::disk()
{
    // Never deleted: work may still run when the statics go.
    static WorkPool *const pool =
        new WorkPool(WorkThread::Role::diskWriter, diskThreads, std::chrono::milliseconds(500));
    return *pool;
}

WorkPool &WorkPool::handshakes()
{
    static WorkPool *const pool =
        new WorkPool(WorkThread::Role::tlsHandshake, handshakeThreads, std::chrono::milliseconds(500));
    return *pool;
}

bool WorkPool::submit(std::function<void()> work)
{
    QMutexLocker lock(&m_mutex);
    m_work.push_back(std::move(work));
    // Each idle thread takes one piece of work as it wakes, also one woken a moment ago that has
    // not taken its piece yet.
    if (m_idle >= int(m_work.size())) {
        m_ready.wakeOne();
        return true;
    }
    if (int(m_threads.size()) >= m_size)
        return true; // a busy thread takes it next
    // Threads of this pool that ended their service still count until they have ended: at the
    // bound with every one of them ending, the new thread waits the moment they take.
    while (WorkThread::count(m_role) >= m_size) {
        if (!m_threads.empty())
            return true;
        lock.unlock();
        WorkThread::awaitRetired(m_role);
        lock.relock();
        if (m_idle >= int(m_work.size()) || int(m_threads.size()) >= m_size) {
            m_ready.wakeOne();
            return true;
        }
    }
    auto thread = std::make_unique<WorkThread>(m_role, [this] { serve(); });
    if (thread->launch()) {
        m_threads.push_back(std::move(thread));
        return true;
    }
    if (!m_threads.empty())
        return true;
    m_work.pop_back();
    return false;
}

void WorkPool::serve()
{
    QMutexLocker lock(&m_mutex);
    for (;;) {
        while (m_work.empty()) {
            ++m_idle;
            const bool woken = m_ready.wait(&m_mutex, QDeadlineTimer(m_linger));
            --m_idle;
            if (!woken && m_work.empty()) {
                // Let go while still running: it is deleted once it has ended.
                const auto self = std::find_if(m_threads.begin(), m_threads.end(), [](const auto &thread) {
                    return thread.get() == QThread::currentThread();
                });
                if (self != m_threads.end()) {
                    std::unique_ptr<WorkThread> ending = std::move(*self);
                    m_threads.erase(self);
                    WorkThread::retire(std::move(ending));
                }
                return;
            }
        }
        std::function<void()> work = std::move(m_work.front());
        m_work.pop_front();
        lock.unlock();
        work();
        work = nullptr; // what it holds goes before the next is taken
        lock.relock();
    }
}

} // namespace quarlo
