// Declares DownloadFileListTaskSpecification, the step that fetches every planned file in parallel.
#pragma once

#include "composedtaskspecification.h"
#include "updateplan.h"

#include <QList>

class Configuration;
class QNetworkAccessManager;
class RateLimiter;

class DownloadFileListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // Runs as many downloads at once as the configuration's streams setting allows.
    DownloadFileListTaskSpecification(const QList<DownloadEntry> *downloads, QNetworkAccessManager *manager,
                                      Configuration *config, QObject *parent, qreal weight);

    void execute() override;
    void reset() override;
    // Reports the planned total of the whole step, also before any transfer knows its size.
    void getDownloadStatus(quint64 &done, quint64 &total, quint64 &speed, bool &downloading) override;

private:
    bool createDirectories();

    const QList<DownloadEntry> *m_Downloads;
    QNetworkAccessManager *m_Manager;
    Configuration *m_Config;
    quint64 m_TotalBytes = 0;
    RateLimiter *m_Limiter = nullptr;
};
