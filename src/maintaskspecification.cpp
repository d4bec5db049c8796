// Defines MainTaskSpecification, the root task of one update that runs its steps one after another.
#include "maintaskspecification.h"

#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "inidownloadtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "prepostinstalllisttaskspecification.h"
#include "updateselfunziptaskspecification.h"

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
    addSubTask(new PrePostInstallListTaskSpecification(&plan.preInstallCommands, config, this, 0.1));
    if (config->m_clientUpdate) {
        // The replacement step also takes the deletions: it clears paths that change kind and
        // keeps the deletion step away from what it installs.
        auto *replace = new FileReplaceListTaskSpecification(&plan.replacements, &plan.deletions, config, this, 0.4);
        replace->setLaterCommands(&plan.postInstallCommands);
        addSubTask(replace);
        addSubTask(new FileDeleteListTaskSpecification(&plan.deletions, config, this, 0.05));
    } else {
        addSubTask(new UpdateSelfUnzipTaskSpecification(&plan.replacements, config, this, 0.4));
    }
    auto *postInstall = new PrePostInstallListTaskSpecification(&plan.postInstallCommands, config, this, 0.1);
    if (config->m_clientUpdate) {
        // Nothing undoes the installed files after this point: say what the installation holds.
        // Connected ahead of the base, so the text comes before the update's end.
        connect(postInstall, &TaskSpecification::canceled, this, [this](TaskSpecification *task) {
            if (task->state == Failed)
                emit message(QStringLiteral("The files of version %1 are installed, but a post-install command "
                                            "failed; the installation was not rolled back")
                                 .arg(config->m_version));
        });
    }
    addSubTask(postInstall);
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
