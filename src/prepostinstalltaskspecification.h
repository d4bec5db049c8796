// Declares PrePostInstallTaskSpecification, the task that runs one install command on a pool thread.
#pragma once

#include "asynctaskspecification.h"
#include "prepostinstallfunc.h"

#include <QPointer>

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
    // Ends the running command with everything it started; the task then fails.
    void cancel() override;

    // The window registers itself here: the task layer knows no widgets, so a command's restart
    // request reaches its slot onRebootWithConfirmation() by name.
    static QPointer<QObject> s_restartHandler;

    const InstallCommand *command;
    Configuration *config;

private:
    std::shared_ptr<PrePostInstallFunc::Stop> m_stop;
};
