// Declares DownloadTaskSpecification, the leaf task that fetches one file over HTTP.
#pragma once

#include "partialdownload.h"
#include "taskspecification.h"

#include <QFile>
#include <QNetworkReply>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class QNetworkAccessManager;
class QTimer;
class RateLimiter;

class DownloadTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    // expectedSize -1: unknown, taken from the answer's Content-Length when there is one.
    DownloadTaskSpecification(QNetworkAccessManager *manager, const QString &name, int version,
                              const QString &localPath, qint64 expectedSize, qreal weight, QObject *parent);
    ~DownloadTaskSpecification() override;

    void execute() override;
    void reset() override;
    // Also the stall clock: each call without new data since the previous one is one tick.
    void getDownloadStatus(quint64 &done, quint64 &total, quint64 &speed, bool &downloading) override;
    void cancel() override;
    void abort(TaskSpecification *other) override;
    virtual void downloadFinished();

    // For files of unknown size: an answer longer than this is cut off and the task fails at once,
    // without restarts (a server that sends too much once will do it again). -1: no limit.
    void setSizeLimit(qint64 limit) { m_SizeLimit = limit; }
    // Fetches into the partial file, which a cancel, a kill or a failure leaves for the next run,
    // and moves it to the local path when it is complete.
    void keepAcrossRuns(const PartialDownload &partial);
    // Reads no faster than the limiter allows (shared with the other downloads it is given to).
    void setRateLimiter(RateLimiter *limiter);
    QString url() const;

    // Restarts after this many silent statistics queries.
    static const int kStallTicks = 15;
    // Attempts in a row that add no byte to the file; an attempt that does starts the count again.
    static const int kMaxRestarts = 4;
    // Waits between attempts double from the first to at most the last (before jitter).
    static const int kFirstBackoffMs = 1000;
    static const int kMaxBackoffMs = 30000;

private slots:
    void onDownloadProgress(qlonglong bytesReceived, qlonglong bytesTotal);
    void onReadyRead();
    void onDownloadFinished();
    void onMetaDataChanged();

protected:
    enum class Keep { Bytes, Nothing };

    void startDownload();
    // Keep::Nothing: the bytes so far are not trusted, the next attempt starts from the first byte.
    void restartOrFail(const QString &reason, Keep keep = Keep::Bytes);
    // Keep::Bytes leaves the bytes received so far in the file for the next attempt.
    void abandonDownload(Keep keep = Keep::Nothing);
    // Checks a 206 against the request and the first answer; returns why it does not fit, or empty.
    QString rangeAnswerFault() const;
    void takeValidator();
    // Closes the finished file and reports the end.
    void completeDownload();
    void detachLimiter();
    // What a cancel, an abort or the last failure leaves of the file.
    Keep keepAtEnd() const { return m_Partial ? Keep::Bytes : Keep::Nothing; }
    int backoffMs() const;
    bool readAvailable();
    QString fileErrorText() const;
    // Writes the staged bytes; on failure restarts or fails the task and returns false.
    bool writePending();
    void failOverLimit();
    // More bytes than the signed size: no retry can change the answer.
    void failLarger();
    void failAtOnce(const QString &reason);

    QNetworkAccessManager *m_Manager;
    // Guarded: the manager deletes its replies when it goes, which may be before this task.
    QPointer<QNetworkReply> m_Reply;
    int m_StallTicks = 0;
    QString m_Name;
    int m_Version;
    QFile m_File;
    int m_RetryCount = 0;
    qint64 m_BytesReported = 0;
    qint64 m_BytesTotal;
    qint64 m_BytesExpected;
    qint64 m_BytesReceived = 0;
    qint64 m_SizeLimit = -1;
    // Offset the current attempt asked for with Range (0: the whole file).
    qint64 m_ResumeFrom = 0;
    // Most bytes the file has held; an attempt that raises it made progress.
    qint64 m_BestKept = 0;
    // Validator of the answer the file's first byte came from, for If-Range and to spot a change.
    QByteArray m_ETag;
    QByteArray m_LastModified;
    QTimer *m_RetryTimer = nullptr;
    // An attempt of this task created the file, so it is ours to delete.
    bool m_HaveFile = false;
    std::optional<PartialDownload> m_Partial;
    // Where the file goes when it is complete (m_File is the partial file then).
    QString m_FinalPath;
    QPointer<RateLimiter> m_Limiter;
    bool m_Attached = false;
    // Drained chunks are staged here so the file sees few large writes instead of many 4 KiB ones.
    std::unique_ptr<char[]> m_WriteBuffer;
    qint64 m_Pending = 0;
    static const qint64 kWriteBufferSize = 1024 * 1024;
};
