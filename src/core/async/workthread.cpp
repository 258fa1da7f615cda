#include "workthread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <algorithm>
#include <vector>

namespace quarlo {

namespace {

// The threads let go that may still be ending. Never freed, so that it outlives every static and
// the threads it holds stay reachable however the process ends.
struct Retired {
    QMutex mutex;
    std::vector<std::unique_ptr<WorkThread>> threads;
    bool waitsAtExit = false;

    // Deletes the threads that have ended. A thread has ended once wait() returns at once: until
    // then QThread's destructor would wait for it.
    void sweep()
    {
        std::erase_if(threads, [](const std::unique_ptr<WorkThread> &thread) {
            return thread->wait(QDeadlineTimer(0));
        });
    }
};

Retired &retired()
{
    static Retired *const list = new Retired;
    return *list;
}

// At the application's end the threads let go are given a little time to end, so that none is
// still tearing down its Qt state while the process exits. One stuck in the system (a write to an
// unreachable network share) is left to end with the process.
void waitForRetired()
{
    Retired &list = retired();
    QMutexLocker lock(&list.mutex);
    const QDeadlineTimer deadline(2000);
    for (const std::unique_ptr<WorkThread> &thread : list.threads)
        thread->wait(deadline);
    list.sweep();
    list.waitsAtExit = false;
}

} // namespace

void WorkThread::retire(std::unique_ptr<WorkThread> thread)
{
    Retired &list = retired();
    QMutexLocker lock(&list.mutex);
    list.sweep();
    // A thread may let itself go as it ends (a pool's): it has not ended yet.
    if (thread && (thread.get() == QThread::currentThread() || !thread->wait(QDeadlineTimer(0))))
        list.threads.push_back(std::move(thread));
    else
        thread.reset();
    if (!list.threads.empty() && !list.waitsAtExit && QCoreApplication::instance()) {
        qAddPostRoutine(waitForRetired);
        list.waitsAtExit = true;
    }
}

int WorkThread::count(Role role)
{
    Retired &list = retired();
    {
        QMutexLocker lock(&list.mutex);
        list.sweep();
    }
    return live[std::size_t(role)].load(std::memory_order_relaxed);
}

void WorkThread::awaitRetired(Role role)
{
    std::unique_ptr<WorkThread> ending;
    {
        Retired &list = retired();
        QMutexLocker lock(&list.mutex);
        list.sweep();
        const auto found = std::find_if(list.threads.begin(), list.threads.end(),
                                        [role](const auto &thread) { return thread->role() == role; });
        if (found == list.threads.end())
            return;
        ending = std::move(*found);
        list.threads.erase(found);
    }
    ending->wait();
}

} // namespace quarlo
