#pragma once

#ifndef Q_MOC_RUN // moc cannot parse the standard library's coroutine header
#include <coroutine>
#endif
#include <memory>
#include <vector>

namespace quarlo {

// A one-shot event that any number of coroutines can wait for. Copies share one state, so a
// waiter may hold a copy while the owner goes away.
class Completion
{
public:
    Completion() : m_state(std::make_shared<State>()) {}

    bool isComplete() const { return m_state->done; }

    void complete()
    {
        if (m_state->done)
            return;
        const auto state = m_state; // a resumed waiter may destroy this object
        state->done = true;
        auto waiters = std::move(state->waiters);
        state->waiters.clear();
        for (auto handle : waiters)
            handle.resume();
    }

    auto wait() const
    {
        struct Awaiter {
            std::shared_ptr<State> state;
            bool await_ready() const noexcept { return state->done; }
            void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
            void await_resume() const noexcept {}
        };
        return Awaiter{m_state};
    }

private:
    struct State {
        bool done = false;
        std::vector<std::coroutine_handle<>> waiters;
    };
    std::shared_ptr<State> m_state;
};

} // namespace quarlo
