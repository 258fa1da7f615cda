/*
 * Parks one suspended coroutine at a time and resumes it from a connection signal or from a timer
 * that may fire early and is then set again.
 */
#include "bodywaiter.h"

#include "storageconnection.h"

namespace quarlo {

using namespace std::chrono;

BodyWaiter::BodyWaiter(StorageConnection *reply, milliseconds limit) : m_limit(limit)
{
    m_timer.setSingleShot(true);
    // m_timer is the context of every connection: they end with this object.
    QObject::connect(reply, &StorageConnection::readyRead, &m_timer, [this] { wake(); });
    QObject::connect(reply, &StorageConnection::finished, &m_timer, [this] { wake(); });
    QObject::connect(reply, &QObject::destroyed, &m_timer, [this] { wake(); });
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { onTimer(); });
}

void BodyWaiter::suspend(std::coroutine_handle<> handle)
{
    m_handle = handle;
    m_timedOut = false;
    m_waitStart = steady_clock::now();
    if (!m_timer.isActive())
        m_timer.start(m_limit);
}

void BodyWaiter::wake()
{
    // The handle is cleared before the resume, because the coroutine may suspend again inside it
    // and store a new one.
    if (const auto handle = std::exchange(m_handle, nullptr))
        handle.resume(); // may end the coroutine and destroy this object
}

void BodyWaiter::onTimer()
{
    if (!m_handle)
        return;
    const auto waited = duration_cast<milliseconds>(steady_clock::now() - m_waitStart);
    // With a limit of 30 s, a timer armed at 0 s and a wait begun at 20 s, the shot at 30 s finds
    // 10 s waited and runs for 20 s more.
    if (waited < m_limit) {
        m_timer.start(m_limit - waited);
        return;
    }
    m_timedOut = true;
    wake();
}

} // namespace quarlo
