// Defines DownloadFileTaskSpecification: download, digest check, and one fresh fetch on a mismatch.
#include "downloadfiletaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "partialdownload.h"

#include <QDebug>
#include <QFile>

#include <limits>

DownloadFileTaskSpecification::DownloadFileTaskSpecification(const DownloadEntry &entry, QNetworkAccessManager *manager,
                                                             Configuration *config, QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Entry(entry), m_Manager(manager), m_Config(config)
{
}

QString DownloadFileTaskSpecification::localPath() const
{
    return m_Config->m_tempDir + QLatin1Char('/') + m_Entry.fileName;
}

void DownloadFileTaskSpecification::addRound(bool lastRound, qreal weight)
{
    // The planned size caps the transfer; a size beyond what a file can have caps nothing.
    const qint64 expected = m_Entry.size > quint64(std::numeric_limits<qint64>::max())
                                ? std::numeric_limits<qint64>::max()
                                : qint64(m_Entry.size);
    auto *download = new DownloadTaskSpecification(m_Manager, m_Entry.section + QLatin1Char('/') + m_Entry.fileName,
                                                   m_Config->m_version, localPath(), expected, 0.8 * weight, this);
    // A later run of this session continues where a cancel or a kill left the transfer.
    download->keepAcrossRuns(
        PartialDownload(m_Config->m_tempDir, m_Entry.fileName, m_Entry.sha512.toLatin1(), expected));
    download->setRateLimiter(m_Limiter);
    addSubTask(download);
    auto *check = new CheckSignatureTaskSpecification(localPath(), m_Entry.sha512, lastRound, this, 0.2 * weight);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this, &DownloadFileTaskSpecification::onSigCheckDone);
    addSubTask(check);
}

void DownloadFileTaskSpecification::execute()
{
    m_Refetched = false;
    addRound(false, 1.0);
    state = Running;
    startSubtasks();
}

void DownloadFileTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification *)
{
    if (pass)
        return;
    // A file that does not match its signed digest is never kept: a later run would otherwise
    // take it for a download of its own, and nothing may install it.
    QFile::remove(localPath());
    if (m_Refetched)
        return;
    // The transfer may have been damaged on the way; one fresh copy decides. This runs before
    // the check reports its end, so the new round is queued behind it.
    qDebug() << "Fetching again after a digest mismatch:" << m_Entry.fileName;
    m_Refetched = true;
    addRound(true, 0.0);
}

void DownloadFileTaskSpecification::reset()
{
    deleteSubTasks();
    m_Refetched = false;
    ComposedTaskSpecification::reset();
}
