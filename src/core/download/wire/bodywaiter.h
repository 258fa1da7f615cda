#pragma once

#include "quarlo_core_export.h"

#include <QTimer>
#include <chrono>
#ifndef Q_MOC_RUN
#include <coroutine>
#endif

namespace quarlo {

class StorageConnection;

// Resumes the body loop on the connection's readyRead or end, or once it has waited `limit` without
// either. Set up once per response: a timer and connections per chunk would cost more than the
// chunk. The stall timer is armed lazily and re-armed for what is left of the current wait, so a
// chunk costs only a clock reading; time spent writing never counts.
class QUARLO_CORE_EXPORT BodyWaiter
{
public:
    BodyWaiter(StorageConnection *reply, std::chrono::milliseconds limit);
    BodyWaiter(const BodyWaiter &) = delete;
    BodyWaiter &operator=(const BodyWaiter &) = delete;

    // co_await: true when the connection moved, false after `limit` without a chunk.
    auto next()
    {
        struct Awaiter {
            BodyWaiter &waiter;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> handle) { waiter.suspend(handle); }
            bool await_resume() const noexcept { return !waiter.m_timedOut; }
        };
        return Awaiter{*this};
    }

    // Also resumes the body loop on a signal of another object (not a time-out).
    template <typename Sender, typename Signal> void wakeOn(const Sender *sender, Signal signal)
    {
        QObject::connect(sender, signal, &m_timer, [this] { wake(); });
    }

private:
    void suspend(std::coroutine_handle<> handle);
    void wake();
    void onTimer();

    std::chrono::milliseconds m_limit;
    QTimer m_timer;
    std::coroutine_handle<> m_handle;
    std::chrono::steady_clock::time_point m_waitStart;
    bool m_timedOut = false;
};

} // namespace quarlo
