// Declares FileDeleteListTaskSpecification, which runs the plan's deletions one after another.
#pragma once

#include "composedtaskspecification.h"
#include "updateplan.h"

class Configuration;

class FileDeleteListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // deletions is read when the task starts, not before.
    FileDeleteListTaskSpecification(const QList<DeleteEntry> *deletions, const Configuration *config, QObject *parent,
                                    qreal weight);

    void execute() override;
    void reset() override;

private:
    void makeSubtasksAndStart();

    const QList<DeleteEntry> *m_Deletions;
    const Configuration *m_Config;
};
