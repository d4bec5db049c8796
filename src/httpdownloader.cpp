// Defines HTTPDownloader, a thread that performs one HTTP GET and hands back the body.
#include "httpdownloader.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>

HTTPDownloader::HTTPDownloader(const QNetworkRequest &request, qint64 maxBodySize)
    : m_request(request), m_maxBodySize(maxBodySize)
{
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void HTTPDownloader::run()
{
    QNetworkAccessManager manager;
    // Direct: the reply is read on this thread, where it lives, and never after the thread ends.
    connect(&manager, &QNetworkAccessManager::finished, this, &HTTPDownloader::on_downloadFinished,
            Qt::DirectConnection);
    QNetworkReply *reply = manager.get(m_request);
    // The answers asked for here are small; a server that sends more is not answering us.
    const auto cutOff = [this, reply](qint64 size) {
        if (size > m_maxBodySize) {
            m_overLimit = true;
            reply->abort();
        }
    };
    connect(
        reply, &QNetworkReply::downloadProgress, reply, [cutOff](qint64 received, qint64) { cutOff(received); },
        Qt::DirectConnection);
    connect(
        reply, &QNetworkReply::metaDataChanged, reply,
        [cutOff, reply]() {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid())
                cutOff(length.toLongLong());
        },
        Qt::DirectConnection);
    exec();
}

void HTTPDownloader::on_downloadFinished(QNetworkReply *reply)
{
    if (m_overLimit) {
        qDebug() << "Answer over its limit:" << m_request.url() << m_maxBodySize;
        emit download_refused(QObject::tr("The answer from %1 is larger than %2 bytes; it was cut off.")
                                  .arg(m_request.url().toString())
                                  .arg(m_maxBodySize));
        reply->deleteLater();
        quit();
        return;
    }
    QByteArray data;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Redirections are not followed, so only a 2xx answer carries the message.
    if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300) {
        data = reply->readAll();
    } else {
        // The caller sees only an empty answer: the log says why.
        qDebug() << "No answer from" << m_request.url() << "status" << status << reply->errorString();
    }
    emit download_available(data);
    reply->deleteLater();
    quit();
}
