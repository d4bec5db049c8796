// Defines RateLimiter: the byte budget that the parallel downloads of one update share.
#include "ratelimiter.h"

#include <algorithm>

RateLimiter::RateLimiter(qint64 bytesPerSecond, QObject *parent)
    : QObject(parent), m_rate(std::max<qint64>(1, bytesPerSecond))
{
    m_clock.start();
    m_timer.setInterval(kRefillMs);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        refill();
        emit refilled();
    });
}

void RateLimiter::refill()
{
    const qint64 now = m_clock.nsecsElapsed();
    const qint64 added = qint64(double(now - m_lastNs) * double(m_rate) / 1e9);
    // At most one refill's worth is saved up, so an idle moment is not followed by a burst.
    const qint64 burst = std::max<qint64>(1, m_rate * kRefillMs / 1000);
    if (m_tokens + added >= burst) {
        m_tokens = burst;
        m_lastNs = now;
        return;
    }
    // Only the time that bought whole bytes is used up; the rest counts towards the next one.
    m_tokens += added;
    m_lastNs += qint64(double(added) * 1e9 / double(m_rate));
}

qint64 RateLimiter::take(qint64 wanted)
{
    refill();
    const qint64 share = std::max<qint64>(1, m_rate * kRefillMs / 1000 / std::max(1, m_users));
    const qint64 granted = std::max<qint64>(0, std::min({wanted, m_tokens, share}));
    m_tokens -= granted;
    return granted;
}

void RateLimiter::attach()
{
    if (m_users++ == 0) {
        refill();
        m_timer.start();
    }
}

void RateLimiter::detach()
{
    if (m_users > 0 && --m_users == 0)
        m_timer.stop();
}
