// Declares DownloadFileTaskSpecification: one planned file fetched and checked against its digest.
#pragma once

#include "composedtaskspecification.h"
#include "updateplan.h"

class CheckSignatureTaskSpecification;
class Configuration;
class QNetworkAccessManager;
class RateLimiter;

class DownloadFileTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    DownloadFileTaskSpecification(const DownloadEntry &entry, QNetworkAccessManager *manager, Configuration *config,
                                  QObject *parent, qreal weight);

    void execute() override;
    void reset() override;

    QString localPath() const;
    // Shared by the downloads of the list; null: no cap.
    void setRateLimiter(RateLimiter *limiter) { m_Limiter = limiter; }

private slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification *check);

private:
    // One download followed by its check; a second round fails the task on a mismatch.
    void addRound(bool lastRound, qreal weight);

    DownloadEntry m_Entry;
    QNetworkAccessManager *m_Manager;
    Configuration *m_Config;
    bool m_Refetched = false;
    RateLimiter *m_Limiter = nullptr;
};
