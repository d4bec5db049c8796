// Defines DownloadEstimate: bytes, smoothed speed and time left from the engine's download figures.
#include "downloadestimate.h"

#include <QCoreApplication>
#include <QLocale>

#include <algorithm>
#include <cmath>

// The window's texts, translated in its context.
namespace {

// Binary units: 1 KB is 1024 bytes.
const double kKB = 1024.0;
const double kMB = kKB * 1024.0;
const double kGB = kMB * 1024.0;

} // namespace

// The first kWarmUpSamples samples form a plain running mean, then each sample moves the speed by
// kWeight. For samples 100, 200 and 300 the speed is 200; a next sample of 900 is capped at 600
// and gives 200 + 0.1 × 400 = 240. Zero samples before any data are skipped so that idle start-up
// time does not lower the mean, while a zero after the start counts.
void DownloadEstimate::add(quint64 done, quint64 total, quint64 bytes)
{
    m_done = done;
    m_total = total;
    double sample = double(bytes);
    if (m_samples == 0 && sample == 0)
        return; // nothing has started yet
    ++m_samples;
    if (m_samples <= kWarmUpSamples) {
        // The first seconds set the average plainly.
        m_speed += (sample - m_speed) / m_samples;
        return;
    }
    sample = std::min(sample, 3 * m_speed);
    m_speed += kWeight * (sample - m_speed);
}

void DownloadEstimate::reset()
{
    *this = DownloadEstimate();
}

qint64 DownloadEstimate::secondsLeft() const
{
    // No estimate without enough samples, at under 1 byte/s, or once done has reached total.
    if (m_samples < kWarmUpSamples || m_speed < 1 || m_total <= m_done)
        return -1;
    // Rounds up, so 1.5 s left shows as 2.
    return qint64(std::ceil(double(m_total - m_done) / m_speed));
}

QString DownloadEstimate::sizeText(quint64 bytes)
{
    const QLocale locale;
    // Rounded up, so 1 byte shows as 1 KB, never 0 KB.
    if (bytes < kMB)
        return QCoreApplication::translate("MainWindow", "%1 KB")
            .arg(locale.toString(std::ceil(double(bytes) / kKB), 'f', 0));
    if (bytes < kGB)
        return QCoreApplication::translate("MainWindow", "%1 MB").arg(locale.toString(double(bytes) / kMB, 'f', 1));
    return QCoreApplication::translate("MainWindow", "%1 GB").arg(locale.toString(double(bytes) / kGB, 'f', 1));
}

QString DownloadEstimate::speedText(double bytesPerSecond)
{
    const QLocale locale;
    if (bytesPerSecond < kMB)
        return QCoreApplication::translate("MainWindow", "%1 KB/s").arg(locale.toString(bytesPerSecond / kKB, 'f', 0));
    return QCoreApplication::translate("MainWindow", "%1 MB/s").arg(locale.toString(bytesPerSecond / kMB, 'f', 1));
}

QString DownloadEstimate::timeLeftText(qint64 seconds)
{
    if (seconds < 60)
        return QCoreApplication::translate("MainWindow", "less than a minute left");
    // Rounds to the nearest minute: 89 s gives 1 min, 90 s gives 2 min, and 3599 s gives 60
    // minutes, which takes the hours branch as "1 h 0 min".
    const qint64 minutes = (seconds + 30) / 60;
    if (minutes < 60)
        return QCoreApplication::translate("MainWindow", "about %n min left", nullptr, int(minutes));
    return QCoreApplication::translate("MainWindow", "about %1 h %2 min left").arg(minutes / 60).arg(minutes % 60);
}

QString DownloadEstimate::text() const
{
    // Leaves the time part out while secondsLeft is -1.
    const qint64 left = secondsLeft();
    if (left < 0)
        return QCoreApplication::translate("MainWindow", "%1 of %2, %3")
            .arg(sizeText(m_done), sizeText(m_total), speedText(m_speed));
    return QCoreApplication::translate("MainWindow", "%1 of %2, %3, %4")
        .arg(sizeText(m_done), sizeText(m_total), speedText(m_speed), timeLeftText(left));
}
