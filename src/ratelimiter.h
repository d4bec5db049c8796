// Declares RateLimiter: the byte budget that the parallel downloads of one update share.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

// A token bucket refilled from the clock. Each read of a transfer takes its bytes from it; a
// transfer that finds it empty leaves the data in its reply, whose full buffer then holds the
// server back, and reads again at the next refill.
class RateLimiter : public QObject
{
    Q_OBJECT
public:
    RateLimiter(qint64 bytesPerSecond, QObject *parent);

    qint64 bytesPerSecond() const { return m_rate; }
    // Takes up to `wanted` bytes from the budget, at most an equal share of one refill for each
    // transfer, so that the first to read does not starve the others; returns what was granted.
    qint64 take(qint64 wanted);
    // Transfers that read through this limiter; the refills run only while there are any.
    void attach();
    void detach();

    static const int kRefillMs = 50;

signals:
    void refilled();

private:
    void refill();

    qint64 m_rate;
    qint64 m_tokens = 0;
    int m_users = 0;
    QElapsedTimer m_clock;
    qint64 m_lastNs = 0;
    QTimer m_timer;
};
