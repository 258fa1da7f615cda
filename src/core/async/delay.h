#pragma once

#include <QTimer>

#include <chrono>
#include <coroutine>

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
