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
    enum class Role { bodyReader, diskWriter, trustLoader, tlsHandshake };
    static constexpr std::size_t roleCount = 4;

    WorkThread(Role role, std::function<void()> work) : m_work(std::move(work)), m_role(role)
    {
        static constexpr std::array<const char *, roleCount> names{"body reader", "disk writer",
                                                                   "trust loader", "tls handshake"};
        setObjectName(QString::fromLatin1(names[std::size_t(role)]));
        if (const uint size = stackSize[std::size_t(role)].load(std::memory_order_relaxed))
            setStackSize(size);
    }
    ~WorkThread() override
    {
        if (m_launched)
            live[std::size_t(m_role)].fetch_sub(1, std::memory_order_relaxed);
    }
    WorkThread(const WorkThread &) = delete;
    WorkThread &operator=(const WorkThread &) = delete;

    Role role() const { return m_role; }

    // Starts the thread. False when the system made none: QThread::start only warns, and a
    // download waiting for a thread that never runs would wait for ever.
    bool launch()
    {
        live[std::size_t(m_role)].fetch_add(1, std::memory_order_relaxed);
        m_launched = true;
        start();
        if (isRunning() || isFinished())
            return true;
        live[std::size_t(m_role)].fetch_sub(1, std::memory_order_relaxed);
        m_launched = false;
        return false;
    }

    // The threads of a role that exist: a thread counts from its launch until its object is
    // deleted, which is only once it has ended (one let go counts until then). The bounds on the
    // engine's threads are kept with this count, so they hold however late an ending thread is
    // scheduled.
    static int count(Role role);
    // Waits until one thread of `role` that was let go has ended, if there is one. For a pool at
    // its bound whose threads are all ending: their end is a matter of a moment.
    static void awaitRetired(Role role);

    // Lets a thread go that has been told to end, without waiting for it: the event loop never
    // waits for one of these threads, which run below its priority and may be scheduled only after
    // dozens of others (an ending thread still tears down its state). It is deleted once it has
    // ended, by a later call, or when the application ends (which waits a little for it).
    static void retire(std::unique_ptr<WorkThread> thread);

    // The stack of the threads of a role made from now on; 0: the system's default. Tests make it
    // too large to be had, to see a thread that cannot start.
    static inline std::array<std::atomic<uint>, roleCount> stackSize{};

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
    static inline std::array<std::atomic<int>, roleCount> live{};
    std::function<void()> m_work;
    const Role m_role;
    bool m_launched = false;
};

} // namespace quarlo
