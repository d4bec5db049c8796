// Declares PrePostInstallTaskSpecification, the task that runs one install command on a pool thread.
#pragma once

#include "asynctaskspecification.h"

class Configuration;
struct InstallCommand;

class PrePostInstallTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    // command points into the plan list, which nothing changes while the update runs.
    PrePostInstallTaskSpecification(const InstallCommand *command, Configuration *config, QObject *parent,
                                    qreal weight);

    ASyncFunc *createFunc() override;
    void runDone(bool res) override;

    const InstallCommand *command;
    Configuration *config;
};
