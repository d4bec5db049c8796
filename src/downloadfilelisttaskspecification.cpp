// Defines DownloadFileListTaskSpecification: directories first, then one child per planned file.
#include "downloadfilelisttaskspecification.h"

#include "configuration.h"
#include "downloadfiletaskspecification.h"
#include "productini.h"
#include "ratelimiter.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <limits>

// qMax keeps at least one transfer running at a time when the streams setting is zero or negative.
DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(const QList<DownloadEntry> *downloads,
                                                                     QNetworkAccessManager *manager,
                                                                     Configuration *config, QObject *parent,
                                                                     qreal weight)
    : ComposedTaskSpecification(qMax(1, config->m_streams), parent, weight), m_Downloads(downloads), m_Manager(manager),
      m_Config(config)
{
}

// Creates every directory before any child exists; when that fails, createDirectories has already
// set the failure and reported it.
void DownloadFileListTaskSpecification::execute()
{
    if (m_Downloads->isEmpty()) {
        emit message(QStringLiteral("No downloads needed"));
        setFinished();
        return;
    }
    if (!createDirectories())
        return;
    emit message(QStringLiteral("Downloading files"));
    const int n = m_Downloads->size();
    m_TotalBytes = 0;
    // m_maxRate is in KB/s, so 1024 turns it into bytes per second. One limiter is shared by all
    // children, so the cap holds for the downloads together; reset does not delete it, so a later
    // execute reuses the existing one.
    if (m_Config->m_maxRate > 0 && !m_Limiter)
        m_Limiter = new RateLimiter(qint64(m_Config->m_maxRate) * 1024, this);
    for (const DownloadEntry &entry : *m_Downloads) {
        // Saturates: a hostile size must not wrap the total into something small.
        m_TotalBytes = entry.size > std::numeric_limits<quint64>::max() - m_TotalBytes
                           ? std::numeric_limits<quint64>::max()
                           : m_TotalBytes + entry.size;
        // Each file weighs 1/n, so the children add up to 1: with 4 files each weighs 0.25.
        auto *file = new DownloadFileTaskSpecification(entry, m_Manager, m_Config, this, 1.0 / n);
        file->setRateLimiter(m_Limiter);
        addSubTask(file);
    }
    state = Running;
    startSubtasks();
}

bool DownloadFileListTaskSpecification::createDirectories()
{
    const QDir temp(m_Config->m_tempDir);
    // "." is seeded because a file directly in the temporary directory has "." as its path and
    // needs no mkpath; each other directory is created only once.
    QSet<QString> known{QStringLiteral(".")};
    for (const DownloadEntry &entry : *m_Downloads) {
        // The name comes from the product ini: it must stay inside the temporary directory.
        if (!ProductIni::isSafeRelativePath(entry.fileName)) {
            emit message(QStringLiteral("Invalid file name %1").arg(entry.fileName));
            setFailed();
            return false;
        }
        // path() drops the file name: "a/b.bin" gives "a".
        const QString dir = QFileInfo(entry.fileName).path();
        if (known.contains(dir))
            continue;
        if (!temp.mkpath(dir)) {
            emit message(QStringLiteral("Could not create dir %1").arg(temp.canonicalPath() + QLatin1Char('/') + dir));
            setFailed();
            return false;
        }
        known.insert(dir);
    }
    return true;
}

void DownloadFileListTaskSpecification::getDownloadStatus(quint64 &done, quint64 &total, quint64 &speed,
                                                          bool &downloading)
{
    ComposedTaskSpecification::getDownloadStatus(done, total, speed, downloading);
    // done, speed and downloading come from the children; only total is replaced by the planned
    // sum.
    total = m_TotalBytes;
}

void DownloadFileListTaskSpecification::reset()
{
    // Children are deleted before the base reset, so a later execute builds them anew; the rate
    // limiter is kept.
    deleteSubTasks();
    m_TotalBytes = 0;
    ComposedTaskSpecification::reset();
}
