// Declares PrePostInstallListTaskSpecification, which runs one list of install commands in order.
#pragma once

#include "composedtaskspecification.h"

#include <QList>

class Configuration;
struct InstallCommand;

class PrePostInstallListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    PrePostInstallListTaskSpecification(QList<InstallCommand> *commands, Configuration *config, QObject *parent,
                                        qreal weight);

    void execute() override;
    void reset() override;

    QList<InstallCommand> *commands;
    Configuration *config;
};
