// Declares HTTPDownloader, a thread that performs one HTTP GET and hands back the body.
#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QThread>

#include <atomic>

class QNetworkReply;

class HTTPDownloader : public QThread
{
    Q_OBJECT
public:
    // A body longer than maxBodySize is cut off: download_refused instead of download_available.
    explicit HTTPDownloader(const QNetworkRequest &request, qint64 maxBodySize = 64 * 1024);

signals:
    // Empty on any network or HTTP error.
    void download_available(QByteArray data);
    void download_refused(QString reason);

public slots:
    void on_downloadFinished(QNetworkReply *reply);

protected:
    void run() override;

private:
    QNetworkRequest m_request;
    const qint64 m_maxBodySize;
    std::atomic<bool> m_overLimit{false};
};
