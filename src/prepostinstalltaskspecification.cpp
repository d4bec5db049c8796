// Defines PrePostInstallTaskSpecification: creates the worker and hands a restart request to the window.
#include "prepostinstalltaskspecification.h"

#include "mainwindow.h"
#include "prepostinstallfunc.h"

PrePostInstallTaskSpecification::PrePostInstallTaskSpecification(const InstallCommand *command, Configuration *config,
                                                                 QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), command(command), config(config)
{
}

ASyncFunc *PrePostInstallTaskSpecification::createFunc()
{
    PrePostInstallFunc *func = new PrePostInstallFunc(command, config);
    if (MainWindow::s_instance)
        connect(func, &PrePostInstallFunc::reboot_with_confirmation, MainWindow::s_instance,
                &MainWindow::onRebootWithConfirmation, Qt::QueuedConnection);
    return func;
}

void PrePostInstallTaskSpecification::runDone(bool res)
{
    if (res)
        setFinished();
    else
        setFailed();
}
