// Defines DownloadTaskSpecification: request, streaming to disk, restarts, stall detection.
#include "downloadtaskspecification.h"

#include "configuration.h"
#include "ratelimiter.h"
#include "testhooks.h"

#include <QDebug>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <limits>

namespace {
// The network thread buffers at most this much per transfer ahead of the drain: without a
// limit six parallel transfers held 250 MB, and at 4 MiB the network thread spent its time
// mapping and faulting in fresh buffers (1 MiB measured fastest for one and for six).
const qint64 kReplyBufferSize = 1024 * 1024;
// Under a rate cap a smaller buffer holds the server back sooner.
const qint64 kLimitedReplyBufferSize = 64 * 1024;

int stallTicks()
{
#ifdef MV3_TEST_HOOKS
    // Tests of a stalled transfer need not wait the full time-out; builds without hooks never read it.
    static const int testTicks = qEnvironmentVariableIntValue("MV3_TEST_STALL_TICKS");
    if (testTicks > 0)
        return testTicks;
#endif
    return DownloadTaskSpecification::kStallTicks;
}

int firstBackoffMs()
{
#ifdef MV3_TEST_HOOKS
    // Read at each use so that a test can stretch the wait to cancel inside it.
    bool set = false;
    const int testMs = qEnvironmentVariableIntValue("MV3_TEST_BACKOFF_MS", &set);
    if (set && testMs >= 0)
        return testMs;
#endif
    return DownloadTaskSpecification::kFirstBackoffMs;
}

// Validators longer than this are not sent back to the server.
const int kMaxValidatorSize = 256;

} // namespace

DownloadTaskSpecification::DownloadTaskSpecification(QNetworkAccessManager *manager, const QString &name, int version,
                                                     const QString &localPath, qint64 expectedSize, qreal weight,
                                                     QObject *parent)
    : TaskSpecification(parent, weight), m_Manager(manager), m_Name(name), m_Version(version), m_File(localPath),
      m_BytesTotal(expectedSize), m_BytesExpected(expectedSize), m_RetryTimer(new QTimer(this))
{
    m_RetryTimer->setSingleShot(true);
    connect(m_RetryTimer, &QTimer::timeout, this, [this] {
        if (state == Running)
            startDownload();
    });
}

DownloadTaskSpecification::~DownloadTaskSpecification()
{
    if (m_Reply) {
        disconnect(m_Reply, nullptr, this, nullptr);
        m_Reply->deleteLater();
    }
}

void DownloadTaskSpecification::keepAcrossRuns(const PartialDownload &partial)
{
    m_Partial = partial;
    m_FinalPath = m_File.fileName();
    m_File.setFileName(partial.dataPath());
}

void DownloadTaskSpecification::setRateLimiter(RateLimiter *limiter)
{
    m_Limiter = limiter;
    if (!limiter)
        return;
    connect(limiter, &RateLimiter::refilled, this, [this] {
        if (!m_Reply)
            return;
        // A finished reply may still hold data that the budget held back.
        if (m_Reply->isFinished())
            onDownloadFinished();
        else
            readAvailable();
    });
}

void DownloadTaskSpecification::detachLimiter()
{
    if (m_Attached && m_Limiter)
        m_Limiter->detach();
    m_Attached = false;
}

QString DownloadTaskSpecification::url() const
{
    return Configuration::s_updateImageUrl + QString::number(m_Version) + QLatin1Char('/') + m_Name;
}

void DownloadTaskSpecification::execute()
{
    qDebug() << "Downloading" << m_Name;
    emit message(QStringLiteral("Downloading %1").arg(m_Name));
    state = Running;
    if (m_Partial && !m_Partial->prepare()) {
        // Without a safe place for it, the file is fetched as it always was.
        m_Partial.reset();
        m_File.setFileName(m_FinalPath);
    }
    if (m_Partial && m_BytesReceived == 0) {
        m_BytesReceived = m_Partial->adopt(url(), m_Version, &m_ETag, &m_LastModified);
        if (m_BytesReceived > 0) {
            m_HaveFile = true;
            m_BestKept = m_BytesReceived;
            m_BytesReported = m_BytesReceived;
            emit message(QStringLiteral("Continuing %1 after %2 bytes").arg(m_Name).arg(m_BytesReceived));
        }
    }
    startDownload();
}

void DownloadTaskSpecification::startDownload()
{
    // Unbuffered: writes go out in kWriteBufferSize blocks from m_WriteBuffer, so each error or
    // short write surfaces at the write that caused it. Append keeps what earlier attempts saved.
    const QIODevice::OpenMode mode =
        QIODevice::WriteOnly | QIODevice::Unbuffered | (m_BytesReceived > 0 ? QIODevice::Append : QIODevice::Truncate);
    if (!m_File.open(mode)) {
        emit error(QStringLiteral("Unable to create file %1 for saving").arg(m_File.fileName()));
        setFailed();
        return;
    }
    m_HaveFile = true;
    if (m_BytesReceived > 0 && (m_File.size() < m_BytesReceived || !m_File.resize(m_BytesReceived))) {
        qDebug() << "Kept bytes are gone, starting again:" << m_File.fileName() << m_File.size() << m_BytesReceived;
        m_File.resize(0);
        m_BytesReceived = 0;
        m_BytesReported = 0;
        m_ETag.clear();
        m_LastModified.clear();
    }
    if (!m_WriteBuffer)
        m_WriteBuffer.reset(new char[kWriteBufferSize]);
    m_Pending = 0;
    m_ResumeFrom = m_BytesReceived;
    if (m_BytesExpected > 0 && m_BytesReceived == m_BytesExpected) {
        // Every planned byte is here; the digest check decides whether they are the right ones.
        completeDownload();
        return;
    }
    const QUrl url(this->url(), QUrl::TolerantMode);
    QNetworkRequest request(url);
    // Offsets and planned sizes are those of the file as stored; a transparently unpacked body
    // would match neither.
    request.setRawHeader("Accept-Encoding", "identity");
    if (m_ResumeFrom > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(m_ResumeFrom) + '-');
        const QByteArray validator = m_ETag.isEmpty() ? m_LastModified : m_ETag;
        if (!validator.isEmpty())
            request.setRawHeader("If-Range", validator);
        qDebug() << "Requesting download of" << url << "from byte" << m_ResumeFrom << validator;
    } else {
        qDebug() << "Requesting download of" << url;
    }
    m_Reply = m_Manager->get(request);
    if (!m_Reply) {
        emit error(QStringLiteral("Download failed to initialize"));
        setFailed();
        return;
    }
    if (!m_Reply->isRunning()) {
        restartOrFail(m_Reply->errorString());
        return;
    }
    m_Reply->setReadBufferSize(m_Limiter ? kLimitedReplyBufferSize : kReplyBufferSize);
    if (m_Limiter) {
        m_Limiter->attach();
        m_Attached = true;
    }
    connect(m_Reply, &QNetworkReply::downloadProgress, this, &DownloadTaskSpecification::onDownloadProgress);
    connect(m_Reply, &QNetworkReply::readyRead, this, &DownloadTaskSpecification::onReadyRead);
    connect(m_Reply, &QNetworkReply::finished, this, &DownloadTaskSpecification::onDownloadFinished);
    connect(m_Reply, &QNetworkReply::metaDataChanged, this, &DownloadTaskSpecification::onMetaDataChanged);
}

bool DownloadTaskSpecification::readAvailable()
{
    bool gotData = false;
    // Under a rate cap, this read's share; the rest waits in the reply for the next refill.
    qint64 budget = std::numeric_limits<qint64>::max();
    if (m_Limiter && m_Reply)
        budget = m_Limiter->take(m_Reply->bytesAvailable());
    while (m_Reply) {
        if (m_Reply->bytesAvailable() > 0)
            m_StallTicks = 0;
        const qint64 available = std::min(m_Reply->bytesAvailable(), budget);
        if (available == 0)
            break;
        if (m_Pending == kWriteBufferSize && !writePending())
            return false;
        // Straight into the write buffer, as much as it takes: one copy out of the reply, and one
        // read call per buffered batch rather than per 4 KB.
        const qint64 got =
            m_Reply->read(m_WriteBuffer.get() + m_Pending, std::min(available, kWriteBufferSize - m_Pending));
        if (got == 0)
            break;
        if (got < 0) {
            restartOrFail(m_Reply->errorString());
            return false;
        }
        // A planned size is the whole file; more is a wrong or hostile answer that would
        // otherwise fill the disk before the digest check could reject it. The bytes read stay
        // outside the pending count, so none of them is written.
        if (m_BytesExpected >= 0 && got > m_BytesExpected - m_BytesReceived) {
            failLarger();
            return false;
        }
        if (m_SizeLimit >= 0 && got > m_SizeLimit - m_BytesReceived) {
            failOverLimit();
            return false;
        }
        m_Pending += got;
        m_BytesReceived += got;
        budget -= got;
        gotData = true;
    }
    // Once per drained batch: nobody can observe the steps in between, and each step walks
    // the whole task tree.
    if (gotData && m_BytesTotal > 0)
        setProgress(std::min(1.0, qreal(m_BytesReceived) / qreal(m_BytesTotal)));
    return true;
}

bool DownloadTaskSpecification::writePending()
{
    if (m_Pending == 0)
        return true;
    const qint64 written = m_File.write(m_WriteBuffer.get(), m_Pending);
    if (written < m_Pending) {
        const QString reason =
            written < 0 ? fileErrorText()
                        : QStringLiteral("Error writing to file %1. Should write %2 bytes but wrote %3 bytes")
                              .arg(m_File.fileName())
                              .arg(m_Pending)
                              .arg(written);
        // What did reach the file is kept; the rest is fetched again.
        m_Pending = 0;
        restartOrFail(reason);
        return false;
    }
    m_Pending = 0;
    TestHooks::step("download write");
    return true;
}

void DownloadTaskSpecification::failOverLimit()
{
    failAtOnce(QStringLiteral("%1 is larger than the limit of %2 bytes; the transfer was cut off")
                   .arg(m_Name)
                   .arg(m_SizeLimit));
}

void DownloadTaskSpecification::failLarger()
{
    // The size is signed: the server's file is not the one planned, and asking again gets it again.
    failAtOnce(QStringLiteral("%1 is larger than the expected %2 bytes").arg(m_Name).arg(m_BytesExpected));
}

void DownloadTaskSpecification::failAtOnce(const QString &reason)
{
    abandonDownload();
    qDebug() << "Download refused without retry:" << m_Name << reason;
    emit message(reason);
    emit message(QStringLiteral("Unable to download %1").arg(m_Name));
    m_File.remove();
    setFailed();
}

QString DownloadTaskSpecification::fileErrorText() const
{
    return QStringLiteral("Error writing to file %1: %2").arg(m_File.fileName(), m_File.errorString());
}

void DownloadTaskSpecification::onReadyRead()
{
    readAvailable();
}

void DownloadTaskSpecification::onDownloadProgress(qlonglong, qlonglong bytesTotal)
{
    // A range answer counts from the offset it continues at.
    if (bytesTotal > 0 && m_BytesTotal == -1)
        m_BytesTotal = m_ResumeFrom + bytesTotal;
}

void DownloadTaskSpecification::onMetaDataChanged()
{
    const QVariant status = m_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    const int code = status.toInt();
    if (code == 206 && m_ResumeFrom > 0) {
        const QString fault = rangeAnswerFault();
        if (!fault.isEmpty()) {
            qDebug() << "Range answer refused, starting from the first byte:" << fault;
            restartOrFail(fault, Keep::Nothing);
            return;
        }
        qDebug() << "Continuing" << m_Name << "at byte" << m_ResumeFrom;
        return;
    }
    if (code == 200) {
        if (m_ResumeFrom > 0) {
            qDebug() << "The server sent all of" << m_Name << "again; starting from the first byte";
            m_File.resize(0);
            m_BytesReceived = 0;
            m_BytesReported = 0;
            m_ResumeFrom = 0;
        }
        takeValidator();
        // Recorded before the first byte is written, so a kill at any point leaves a usable pair.
        if (m_Partial && !m_Partial->save(url(), m_Version, m_ETag, m_LastModified))
            qDebug() << "Could not record the partial download of" << m_Name << m_Partial->recordPath();
        // A declared length over the limit or the planned size need not be received to be refused.
        const QVariant length = m_Reply->header(QNetworkRequest::ContentLengthHeader);
        if (m_SizeLimit >= 0 && length.isValid() && length.toLongLong() > m_SizeLimit)
            failOverLimit();
        else if (m_BytesExpected >= 0 && length.isValid() && length.toLongLong() > m_BytesExpected)
            failLarger();
        return;
    }
    // 416: the kept bytes do not fit the file the server has now.
    restartOrFail(QStringLiteral("%1 returned %2").arg(m_Name).arg(code), code == 416 ? Keep::Nothing : Keep::Bytes);
}

QString DownloadTaskSpecification::rangeAnswerFault() const
{
    const QString range = QString::fromLatin1(m_Reply->rawHeader("Content-Range").trimmed().left(100));
    static const QRegularExpression form(QStringLiteral("^bytes (\\d{1,18})-(\\d{1,18})/(\\d{1,18}|\\*)$"));
    const QRegularExpressionMatch match = form.match(range);
    if (!match.hasMatch())
        return QStringLiteral("%1 answered the request for bytes from %2 with the unusable range \"%3\"")
            .arg(m_Name)
            .arg(m_ResumeFrom)
            .arg(range);
    const qint64 first = match.captured(1).toLongLong();
    const qint64 last = match.captured(2).toLongLong();
    const qint64 total = match.captured(3) == QLatin1String("*") ? -1 : match.captured(3).toLongLong();
    if (first != m_ResumeFrom)
        return QStringLiteral("%1 answered the request for bytes from %2 with bytes from %3")
            .arg(m_Name)
            .arg(m_ResumeFrom)
            .arg(first);
    if (last < first || (total >= 0 && last >= total))
        return QStringLiteral("%1 answered with the impossible range \"%2\"").arg(m_Name, range);
    if (m_BytesExpected >= 0 && total >= 0 && total != m_BytesExpected)
        return QStringLiteral("%1 has %2 bytes on the server, but %3 are planned")
            .arg(m_Name)
            .arg(total)
            .arg(m_BytesExpected);
    if (m_BytesExpected >= 0 && last >= m_BytesExpected)
        return QStringLiteral("%1 is larger than the expected %2 bytes").arg(m_Name).arg(m_BytesExpected);
    const QVariant length = m_Reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() != last - first + 1)
        return QStringLiteral("%1 answered the range \"%2\" with a body of %3 bytes")
            .arg(m_Name, range)
            .arg(length.toLongLong());
    const bool changed = !m_ETag.isEmpty() ? m_Reply->rawHeader("ETag").trimmed() != m_ETag
                                           : !m_LastModified.isEmpty() &&
                                                 m_Reply->rawHeader("Last-Modified").trimmed() != m_LastModified;
    if (changed)
        return QStringLiteral("%1 changed on the server after byte %2").arg(m_Name).arg(m_ResumeFrom);
    return QString();
}

void DownloadTaskSpecification::takeValidator()
{
    const QByteArray etag = m_Reply->rawHeader("ETag").trimmed();
    // A weak tag may stay the same while bytes change, so it cannot vouch for a continuation.
    m_ETag = etag.startsWith("W/") || etag.size() > kMaxValidatorSize ? QByteArray() : etag;
    const QByteArray modified = m_Reply->rawHeader("Last-Modified").trimmed();
    m_LastModified = modified.size() > kMaxValidatorSize ? QByteArray() : modified;
}

void DownloadTaskSpecification::onDownloadFinished()
{
    if (!m_Reply)
        return;
    if (m_Reply->error() != QNetworkReply::NoError) {
        const QString reason = m_Reply->errorString();
        // What arrived before the connection broke is good; the next attempt continues after it.
        if (!readAvailable() || !m_Reply)
            return;
        if (m_Reply->error() == QNetworkReply::AuthenticationRequiredError)
            m_Reply->close();
        restartOrFail(reason);
        return;
    }
    // A progress receiver may have cancelled the task while the last data was drained.
    if (!readAvailable() || !m_Reply)
        return;
    if (m_Reply->bytesAvailable() > 0)
        return; // held back by the rate cap; a refill comes back here
    // A server that closes the connection early is sometimes reported as a complete answer.
    const QVariant length = m_Reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && m_BytesReceived - m_ResumeFrom < length.toLongLong()) {
        restartOrFail(QStringLiteral("%1: the connection ended after %2 of %3 bytes")
                          .arg(m_Name)
                          .arg(m_BytesReceived - m_ResumeFrom)
                          .arg(length.toLongLong()));
        return;
    }
    if (!writePending())
        return;
    detachLimiter();
    m_Reply->close();
    m_Reply->deleteLater();
    m_Reply = nullptr;
    completeDownload();
}

void DownloadTaskSpecification::completeDownload()
{
    m_File.close();
    m_WriteBuffer.reset();
    if (m_Partial) {
        QFile::remove(m_FinalPath);
        if (!m_File.rename(m_FinalPath)) {
            emit error(QStringLiteral("Unable to move %1 to %2: %3")
                           .arg(m_File.fileName(), m_FinalPath, m_File.errorString()));
            abandonDownload(Keep::Nothing);
            setFailed();
            return;
        }
        m_Partial->dropRecord();
        m_HaveFile = false;
    }
    downloadFinished();
}

void DownloadTaskSpecification::downloadFinished()
{
    qDebug() << "Download finished:" << m_Name << m_File.fileName() << m_File.isOpen() << m_File.exists();
    emit message(QStringLiteral("Downloading %1 finished").arg(m_Name));
    setFinished();
}

void DownloadTaskSpecification::restartOrFail(const QString &reason, Keep keep)
{
    abandonDownload(keep);
    emit message(reason);
    if (m_BytesReceived > m_BestKept) {
        // The file grew: the network works, only this connection ended.
        m_BestKept = m_BytesReceived;
        m_RetryCount = 0;
    } else if (m_RetryCount++ >= kMaxRestarts) {
        emit message(QStringLiteral("Unable to download %1").arg(m_Name));
        abandonDownload(keepAtEnd());
        setFailed();
        return;
    }
    const int wait = backoffMs();
    qDebug() << "Next attempt for" << m_Name << "in" << wait << "ms, from byte" << m_BytesReceived;
    m_RetryTimer->start(wait);
}

int DownloadTaskSpecification::backoffMs() const
{
    const qint64 first = firstBackoffMs();
    const qint64 cap = first * kMaxBackoffMs / kFirstBackoffMs;
    const qint64 full = std::min(cap, first << std::min(std::max(0, m_RetryCount - 1), 16));
    // Jitter, so that the players a server dropped at once do not all come back at once.
    return int(full / 2 + QRandomGenerator::global()->bounded(quint32(full / 2 + 1)));
}

void DownloadTaskSpecification::abandonDownload(Keep keep)
{
    if (m_Reply) {
        disconnect(m_Reply, nullptr, this, nullptr);
        m_Reply->deleteLater();
        m_Reply = nullptr;
    }
    detachLimiter();
    m_RetryTimer->stop();
    m_StallTicks = 0;
    if (m_File.isOpen()) {
        if (keep == Keep::Bytes && m_Pending > 0)
            m_File.write(m_WriteBuffer.get(), m_Pending); // a short write shows in the size below
        m_File.close();
    }
    m_Pending = 0;
    m_WriteBuffer.reset();
    if (keep == Keep::Bytes && m_HaveFile) {
        m_BytesReceived = std::min(m_BytesReceived, QFileInfo(m_File.fileName()).size());
        m_BytesReported = std::min(m_BytesReported, m_BytesReceived);
    } else {
        if (m_HaveFile)
            m_File.remove();
        if (m_Partial)
            m_Partial->dropRecord();
        m_HaveFile = false;
        m_BytesReceived = 0;
        m_BytesReported = 0;
        m_ETag.clear();
        m_LastModified.clear();
    }
    m_BytesTotal = m_BytesExpected;
    setProgress(m_BytesTotal > 0 ? std::min(1.0, qreal(m_BytesReceived) / qreal(m_BytesTotal)) : 0.0);
}

void DownloadTaskSpecification::getDownloadStatus(quint64 &done, quint64 &total, quint64 &speed, bool &downloading)
{
    done = quint64(m_BytesReceived);
    total = m_BytesTotal < 0 ? 0 : quint64(m_BytesTotal);
    speed = quint64(std::max<qint64>(0, m_BytesReceived - m_BytesReported));
    m_BytesReported = m_BytesReceived;
    if (state == Running && m_Reply) {
        if (m_StallTicks++ < stallTicks())
            downloading = true;
        else
            restartOrFail(QStringLiteral("file %1 timed out").arg(m_Name));
    }
}

void DownloadTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    if (state == Running) {
        abandonDownload(keepAtEnd());
        setCanceled();
    }
}

void DownloadTaskSpecification::abort(TaskSpecification *)
{
    if (m_Reply)
        emit message(QStringLiteral("Abort downloading %1").arg(m_Name));
    // Also between attempts, when the file is kept but no request runs.
    abandonDownload(keepAtEnd());
    setFailed();
}

void DownloadTaskSpecification::reset()
{
    abandonDownload();
    m_RetryCount = 0;
    m_BestKept = 0;
    TaskSpecification::reset();
}
