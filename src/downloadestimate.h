// Declares DownloadEstimate: bytes, smoothed speed and time left from the engine's download figures.
#pragma once

#include <QString>
#include <QtGlobal>

// Fed once a second with the engine's statistics. The speed is an exponential average whose
// samples are capped at a few times the average, so a burst or a pause moves the estimate of the
// time left gradually instead of making it jump.
class DownloadEstimate
{
public:
    // done and total in bytes; bytes is what arrived since the previous sample.
    void add(quint64 done, quint64 total, quint64 bytes);
    void reset();

    double bytesPerSecond() const { return m_speed; }
    // -1 until a few samples with data have come in.
    qint64 secondsLeft() const;
    // "1.2 GB of 3.4 GB, 8.5 MB/s, about 4 min left", in the window's language and number format.
    QString text() const;

    static QString sizeText(quint64 bytes);
    static QString speedText(double bytesPerSecond);
    static QString timeLeftText(qint64 seconds);

    // Samples before a time left is shown, and the weight of each new sample.
    static const int kWarmUpSamples = 3;
    static constexpr double kWeight = 0.1;

private:
    quint64 m_done = 0;
    quint64 m_total = 0;
    double m_speed = 0;
    int m_samples = 0;
};
