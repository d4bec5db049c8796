// Defines MainTaskSpecification, the root task of one update that runs its steps one after another.
#include "maintaskspecification.h"

#include "configuration.h"
#include "filedeletelisttaskspecification.h"
#include "inidownloadtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "unbuiltsteptaskspecification.h"

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager *manager, Configuration *config, QObject *parent,
                                             qreal weight)
    : ComposedTaskSpecification(1, parent, weight), manager(manager), config(config)
{
}

void MainTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting update process for ") +
                 QLatin1String(config->m_clientUpdate ? "client" : "updater"));
    makeSubtasksAndStart();
}

void MainTaskSpecification::makeSubtasksAndStart()
{
    addSubTask(new IniDownloadTaskSpecification(manager, config, this, 0.1));
    addSubTask(new MakeDownloadReplaceListTaskSpecification(config, &plan, this, 0.05));
    // TODO: the download list (0.4) and the pre-install commands (0.1) come here, and the
    // post-install commands (0.1) last.
    if (config->m_clientUpdate) {
        // TODO: the replacement step (0.4) takes this slot.
        addSubTask(new UnbuiltStepTaskSpecification(
            QStringLiteral("Installing the update is not built yet; the installation was not changed"), &plan, this,
            0.4));
        addSubTask(new FileDeleteListTaskSpecification(&plan.deletions, config, this, 0.05));
    } else {
        // TODO: the self-update step (0.4) takes this slot. Without it the temporary directory
        // holds no complete new updater, so none may be started from there.
        addSubTask(new UnbuiltStepTaskSpecification(
            QStringLiteral("The self-update step is not built yet; the new updater is not started"), nullptr, this,
            0.4));
    }
    state = Running;
    startSubtasks();
}

void MainTaskSpecification::reset()
{
    deleteSubTasks();
    plan.clear();
    // With no children left this only clears the run flags and the base.
    ComposedTaskSpecification::reset();
}
