// Declares IniDownloadTaskSpecification, the first step: fetch, unpack and verify the product ini.
#pragma once

#include "composedtaskspecification.h"

class CheckSignatureTaskSpecification;
class Configuration;
class QNetworkAccessManager;

class IniDownloadTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    IniDownloadTaskSpecification(QNetworkAccessManager *manager, Configuration *config, QObject *parent, qreal weight);

    void execute() override;
    void reset() override;
    void makeSubtasksAndStart();

    QNetworkAccessManager *manager;
    Configuration *config;

public slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification *task);

private slots:
    void onUnpackEnded(TaskSpecification *task);

private:
    // A product ini that failed once fails for ever: its files go, so the next run fetches anew.
    void removeProductIniFiles();
};
