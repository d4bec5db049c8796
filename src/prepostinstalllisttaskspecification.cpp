// Defines PrePostInstallListTaskSpecification: one command task per planned command, one at a time.
#include "prepostinstalllisttaskspecification.h"

#include "prepostinstalltaskspecification.h"
#include "updateplan.h"

PrePostInstallListTaskSpecification::PrePostInstallListTaskSpecification(QList<InstallCommand> *commands,
                                                                         Configuration *config, QObject *parent,
                                                                         qreal weight)
    : ComposedTaskSpecification(1, parent, weight), commands(commands), config(config)
{
}

void PrePostInstallListTaskSpecification::execute()
{
    if (!commands->isEmpty())
        emit message(QStringLiteral("Starting install condition"));
    // The weight does not depend on the number of commands.
    for (const InstallCommand &command : *commands)
        addSubTask(new PrePostInstallTaskSpecification(&command, config, this, 0.1));
    state = Running;
    startSubtasks();
}

void PrePostInstallListTaskSpecification::reset()
{
    deleteSubTasks();
    ComposedTaskSpecification::reset();
}
