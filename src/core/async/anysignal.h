#pragma once

#include <QList>
#include <QObject>

#ifndef Q_MOC_RUN // moc cannot parse the standard library's coroutine header
#include <coroutine>
#endif
#include <functional>
#include <memory>
#include <vector>

namespace quarlo {

// Awaitable that resumes the awaiting coroutine once, on the first of several signals, or when
// one of the senders is destroyed. All connections are dropped before resuming, so a sender
// that dies later never reaches the coroutine again.
//
//     co_await AnySignal().on(reply, &QNetworkReply::readyRead).on(&timer, &QTimer::timeout);
class AnySignal
{
public:
    template <typename Sender, typename Signal> AnySignal &on(Sender *sender, Signal signal) &
    {
        m_connectors.push_back([sender, signal](const std::function<void()> &fire) {
            return QList<QMetaObject::Connection>{
                QObject::connect(sender, signal, sender, [fire] { fire(); }),
                QObject::connect(sender, &QObject::destroyed, [fire] { fire(); })};
        });
        return *this;
    }
    template <typename Sender, typename Signal> AnySignal &&on(Sender *sender, Signal signal) &&
    {
        on(sender, signal);
        return std::move(*this);
    }

    bool await_ready() const noexcept { return m_connectors.empty(); }
    void await_suspend(std::coroutine_handle<> handle)
    {
        struct State {
            std::coroutine_handle<> handle;
            QList<QMetaObject::Connection> connections;
            bool fired = false;
        };
        auto state = std::make_shared<State>();
        state->handle = handle;
        const std::function<void()> fire = [weak = std::weak_ptr<State>(state)] {
            const auto current = weak.lock();
            if (!current || current->fired)
                return;
            current->fired = true;
            for (const auto &connection : std::as_const(current->connections))
                QObject::disconnect(connection);
            current->connections.clear();
            current->handle.resume();
        };
        for (const auto &connect : m_connectors)
            state->connections += connect(fire);
        // The connections' functors hold only weak references; the state lives as long as the
        // connections that share it through this captured copy.
        m_state = state;
    }
    void await_resume() noexcept { m_state.reset(); }

private:
    std::vector<std::function<QList<QMetaObject::Connection>(const std::function<void()> &)>> m_connectors;
    std::shared_ptr<void> m_state;
};

} // namespace quarlo
