#pragma once

#include "errors.h"

#include <QThread>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#ifdef Q_OS_LINUX
#include <sys/resource.h>
#endif

namespace quarlo {

// A thread of the download engine's bulk work (reading bodies, writing files, loading the trusted
// certificates). It runs below the event loop's priority: with dozens of them busy on a few cores,
// the thread that draws must still be scheduled within a frame when it wakes.
//
// QThread::create needs std::future, which MinGW's win32 thread model lacks.
class WorkThread : public QThread
{
public:
    // What the thread is for; it is named after it (as the system lists the process's threads).
    enum class Role { bodyReader, diskWriter, trustLoader };

    WorkThread(Role role, std::function<void()> work) : m_work(std::move(work))
    {
        static constexpr std::array names{"body reader", "disk writer", "trust loader"};
        setObjectName(QString::fromLatin1(names[std::size_t(role)]));
        if (const uint size = stackSize[std::size_t(role)].load(std::memory_order_relaxed))
            setStackSize(size);
    }

    // Starts the thread. False when the system made none: QThread::start only warns, and a
    // download waiting for a thread that never runs would wait for ever.
    bool launch()
    {
        start();
        return isRunning() || isFinished();
    }

    // Lets a thread go that has been told to end, without waiting for it: the event loop never
    // waits for one of these threads, which run below its priority and may be scheduled only after
    // dozens of others (an ending thread still tears down its state). It is deleted once it has
    // ended, by a later call, or when the application ends (which waits a little for it).
    static void retire(std::unique_ptr<WorkThread> thread);

    // The stack of the threads of a role made from now on; 0: the system's default. Tests make it
    // too large to be had, to see a thread that cannot start.
    static inline std::array<std::atomic<uint>, 3> stackSize{};

    // The failure of an attempt whose thread the system would not make: a passing trouble.
    static DownloadFailure refused()
    {
        return DownloadFailure(QStringLiteral("系统无法再创建线程，下载未能开始"), true);
    }

protected:
    void run() override
    {
#ifdef Q_OS_LINUX
        // Linux keeps the nice value per thread; QThread's priorities do nothing under its default
        // scheduling policy.
        setpriority(PRIO_PROCESS, 0, niceness);
#else
        setPriority(QThread::LowPriority);
#endif
        m_work();
    }

private:
    static constexpr int niceness = 10;
    std::function<void()> m_work;
};

} // namespace quarlo
