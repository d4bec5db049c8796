// Declares MakeDownloadReplaceListTaskSpecification, the task that compiles the plan on a pool thread.
#pragma once

#include "asynctaskspecification.h"
#include "updateplan.h"

class Configuration;

class MakeDownloadReplaceListTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    // plan is the main task's; it is filled only when compilation succeeds.
    MakeDownloadReplaceListTaskSpecification(Configuration *config, UpdatePlan *plan, QObject *parent, qreal weight);

    ASyncFunc *createFunc() override;
    void runDone(bool res) override;

private:
    Configuration *m_config;
    UpdatePlan *m_plan;
    // Written by the worker only while it runs; read here after its result arrived.
    UpdatePlan m_result;
};
