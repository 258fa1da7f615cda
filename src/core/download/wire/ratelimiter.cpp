#include "ratelimiter.h"

#include <QMutexLocker>
#include <algorithm>
#include <cmath>

namespace quarlo {

using namespace std::chrono;

namespace {

// A slice is an eighth of the bucket, but never so large that one reader takes more than a few
// socket reads at once.
constexpr qint64 largestSlice = 256 * 1024;

} // namespace

RateLimiter::RateLimiter(Clock clock)
    : m_clock(clock ? std::move(clock) : Clock([] { return steady_clock::now(); }))
{
}

qint64 RateLimiter::burst(qint64 rate) const
{
    return std::max<qint64>(rate / 10, 1);
}

qint64 RateLimiter::slice() const
{
    const qint64 r = rate();
    if (r <= 0)
        return 0;
    return std::clamp<qint64>(burst(r) / 8, 1, largestSlice);
}

void RateLimiter::setRate(qint64 bytesPerSecond)
{
    QMutexLocker lock(&m_mutex);
    m_rate.store(std::max<qint64>(bytesPerSecond, 0), std::memory_order_relaxed);
}

void RateLimiter::refill(steady_clock::time_point now)
{
    const qint64 r = rate();
    if (r != m_bucketRate) {
        // A new limit starts from a full bucket of its own size at most: what was saved at a
        // higher rate does not spill over into the lower one, and the debt of grants made at the
        // old rate is held to one bucket, so that new grants never wait long for old ones.
        if (m_bucketRate == 0)
            m_tokens = double(burst(r));
        m_bucketRate = r;
        m_tokens = std::clamp(m_tokens, -double(burst(r)), double(burst(r)));
        m_last = now;
        return;
    }
    if (now > m_last) {
        const double elapsed = duration<double>(now - m_last).count();
        m_tokens = std::min(double(burst(r)), m_tokens + elapsed * double(r));
        m_last = now;
    }
}

RateLimiter::Grant RateLimiter::take(qint64 wanted)
{
    if (wanted <= 0)
        return {};
    if (!isLimited())
        return {wanted, milliseconds::zero()};
    QMutexLocker lock(&m_mutex);
    refill(m_clock());
    if (m_bucketRate <= 0)
        return {wanted, milliseconds::zero()}; // switched off meanwhile
    const qint64 granted = std::min(wanted, std::clamp<qint64>(burst(m_bucketRate) / 8, 1, largestSlice));
    m_tokens -= double(granted);
    if (m_tokens >= 0)
        return {granted, milliseconds::zero()};
    const double seconds = -m_tokens / double(m_bucketRate);
    return {granted, milliseconds(qint64(std::ceil(seconds * 1000.0)))};
}

void RateLimiter::giveBack(qint64 unused)
{
    if (unused <= 0)
        return;
    QMutexLocker lock(&m_mutex);
    if (m_bucketRate > 0)
        m_tokens = std::min(double(burst(m_bucketRate)), m_tokens + double(unused));
}

} // namespace quarlo
