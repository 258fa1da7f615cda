#pragma once

#include "workthread.h"

#include <QMutex>
#include <QWaitCondition>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace quarlo {

// A fixed most of threads of one role that run the work handed to them in turn, for work that
// every job has a little of (the disk work of its files, the steps of its TLS handshake). The
// number of threads does not follow the number of jobs or the machine's processors: a share of
// thousands of files starts no more than `size` of them, however the work's timing falls.
//
// A thread is started when work comes and none is free, up to `size`, and ends after `linger`
// without work. Work that comes while every thread is busy waits for the first to be free, in
// the order it came. The pools live as long as the process.
class WorkPool
{
public:
    WorkPool(WorkThread::Role role, int size, std::chrono::milliseconds linger);
    WorkPool(const WorkPool &) = delete;
    WorkPool &operator=(const WorkPool &) = delete;

    // From any thread. False when the pool has no thread and the system makes none: the work is
    // then dropped (a download must not wait for a thread that never runs).
    bool submit(std::function<void()> work);

    // The pool of the engine's disk work and the one of its TLS handshakes.
    static WorkPool &disk();
    static WorkPool &handshakes();

    static constexpr int diskThreads = 6;
    static constexpr int handshakeThreads = 2;

private:
    ~WorkPool() = default;
    void serve();

    const WorkThread::Role m_role;
    const int m_size;
    const std::chrono::milliseconds m_linger;
    QMutex m_mutex;
    QWaitCondition m_ready;
    std::deque<std::function<void()>> m_work;
    std::vector<std::unique_ptr<WorkThread>> m_threads; // those serving, busy or idle
    int m_idle = 0;
};

} // namespace quarlo
