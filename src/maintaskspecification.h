// Declares MainTaskSpecification, the root task of one update that runs its steps one after another.
#pragma once

#include "composedtaskspecification.h"
#include "updateplan.h"

class Configuration;
class QNetworkAccessManager;

class MainTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    MainTaskSpecification(QNetworkAccessManager *manager, Configuration *config, QObject *parent, qreal weight);

    void execute() override;
    void reset() override;

    void makeSubtasksAndStart();

    QNetworkAccessManager *manager;
    Configuration *config;
    // Filled by the compilation step; the later steps read their lists when they start.
    UpdatePlan plan;
};
