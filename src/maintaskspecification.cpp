// Defines MainTaskSpecification, the root task of one update that runs its steps one after another.
#include "maintaskspecification.h"

#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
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
    addSubTask(new DownloadFileListTaskSpecification(&plan.downloads, manager, config, this, 0.4));
    // TODO: the pre-install commands (0.1) take this slot. Both command lists are asked here, so
    // a release with commands stops before the installation changes.
    addSubTask(new UnbuiltStepTaskSpecification(
        QStringLiteral("Install commands are not built yet; the installation was not changed"),
        &plan.preInstallCommands, &plan.postInstallCommands, this, 0.1));
    if (config->m_clientUpdate) {
        // The replacement step also takes the deletions: it clears paths that change kind and
        // keeps the deletion step away from what it installs.
        addSubTask(new FileReplaceListTaskSpecification(&plan.replacements, &plan.deletions, config, this, 0.4));
        addSubTask(new FileDeleteListTaskSpecification(&plan.deletions, config, this, 0.05));
    } else {
        // TODO: the self-update step (0.4) takes this slot. Without it the temporary directory
        // holds no complete new updater, so none may be started from there.
        addSubTask(new UnbuiltStepTaskSpecification(
            QStringLiteral("The self-update step is not built yet; the new updater is not started"), nullptr, this,
            0.4));
    }
    // TODO: the post-install commands (0.1) take this slot.
    addSubTask(new UnbuiltStepTaskSpecification(QStringLiteral("Install commands are not built yet"),
                                                &plan.postInstallCommands, nullptr, this, 0.1));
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
