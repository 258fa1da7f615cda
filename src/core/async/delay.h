#pragma once

#include <QTimer>
#include <chrono>
#ifndef Q_MOC_RUN // moc cannot parse the standard library's coroutine header
#include <coroutine>
#endif

namespace quarlo {

// co_await delay(1s): resumes after the duration on the event loop.
inline auto delay(std::chrono::milliseconds duration)
{
    struct Awaiter {
        std::chrono::milliseconds duration;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle)
        {
            QTimer::singleShot(duration, Qt::PreciseTimer, [handle] { handle.resume(); });
        }
        void await_resume() const noexcept {}
    };
    return Awaiter{duration};
}

} // namespace quarlo
