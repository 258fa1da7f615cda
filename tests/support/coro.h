#pragma once

#include <QCoroTask>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <exception>
#include <optional>

namespace quarlo::test {

// Runs a coroutine to its end on a nested event loop under a watchdog: a task that is still
// running after `limit` fails the test instead of hanging it. Returns the task's value or
// rethrows its exception.
template <typename T> T run(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    QEventLoop loop;
    bool finished = false;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    auto driver = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
                value = true;
            } else {
                value = co_await task;
            }
        } catch (...) {
            error = std::current_exception();
        }
        finished = true;
        loop.quit();
    };
    auto running = driver();
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, &loop, &QEventLoop::quit);
    watchdog.start(limit);
    if (!finished)
        loop.exec();
    if (!finished)
        qFatal("coroutine still running after the watchdog limit");
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*value);
}

// The exception a task ends with, as an object of type E; fails the test when it ends otherwise.
template <typename E, typename T>
std::optional<E> runExpecting(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    try {
        run(std::move(task), limit);
    } catch (const E &error) {
        return error;
    } catch (const std::exception &other) {
        qWarning("unexpected exception: %s", other.what());
        return std::nullopt;
    }
    qWarning("the task succeeded where a failure was expected");
    return std::nullopt;
}

} // namespace quarlo::test
