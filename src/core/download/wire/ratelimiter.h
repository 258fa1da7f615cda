#pragma once

#include "quarlo_core_export.h"

#include <QMutex>
#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <functional>

namespace quarlo {

// One speed limit for every body that a queue reads, on the event loop and on the readers'
// threads alike: a token bucket that holds at most 100 ms worth of bytes, so that a pause of the
// transfers is not followed by a burst above the limit.
//
// Each grant is at most a small slice of the bucket (an eighth of it, 12.5 ms worth), and it is
// reserved at once: when the bucket runs short it goes into debt, and the reader waits until its
// slice has come in before it reads. Readers are thus served in the order they asked, and one
// that asks all the time cannot starve one that waits. A change of the rate applies from the next
// grant, so running transfers follow it within a slice or two.
//
// Rate 0 means no limit: take() then returns at once without the lock.
class QUARLO_CORE_EXPORT RateLimiter
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit RateLimiter(Clock clock = {});
    RateLimiter(const RateLimiter &) = delete;
    RateLimiter &operator=(const RateLimiter &) = delete;

    // Bytes per second; 0 (or less) for none.
    void setRate(qint64 bytesPerSecond);
    qint64 rate() const { return m_rate.load(std::memory_order_relaxed); }
    bool isLimited() const { return rate() > 0; }

    struct Grant {
        qint64 bytes = 0;                  // to read, at most
        std::chrono::milliseconds wait{0}; // before reading them
    };
    // Grants up to `wanted` bytes (all of them at once when there is no limit).
    Grant take(qint64 wanted);
    // Bytes granted but not read after all go back to the bucket.
    void giveBack(qint64 unused);

    // The largest grant at once, at the current rate.
    qint64 slice() const;

private:
    void refill(std::chrono::steady_clock::time_point now);
    qint64 burst(qint64 rate) const;

    Clock m_clock;
    std::atomic<qint64> m_rate{0};
    QMutex m_mutex;
    double m_tokens = 0;     // under m_mutex, as is the rest; below 0 while grants wait
    qint64 m_bucketRate = 0; // the rate the tokens were counted at
    std::chrono::steady_clock::time_point m_last;
};

} // namespace quarlo
