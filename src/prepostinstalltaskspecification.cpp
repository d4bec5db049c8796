// Defines PrePostInstallTaskSpecification: creates the worker and hands a restart request to the window.
#include "prepostinstalltaskspecification.h"

#include "prepostinstallfunc.h"

// Stays null until the window registers, and QPointer turns null again if the window is destroyed;
// createFunc then makes no connection.
QPointer<QObject> PrePostInstallTaskSpecification::s_restartHandler;

PrePostInstallTaskSpecification::PrePostInstallTaskSpecification(const InstallCommand *command, Configuration *config,
                                                                 QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), command(command), config(config)
{
}

ASyncFunc *PrePostInstallTaskSpecification::createFunc()
{
    PrePostInstallFunc *func = new PrePostInstallFunc(command, config);
    // Each worker gets a Stop of its own, kept here so cancel() on the main thread can reach it.
    m_stop = std::make_shared<PrePostInstallFunc::Stop>();
    func->setStop(m_stop);
    if (s_restartHandler)
        connect(func, SIGNAL(reboot_with_confirmation()), s_restartHandler, SLOT(onRebootWithConfirmation()),
                Qt::QueuedConnection);
    return func;
}

void PrePostInstallTaskSpecification::runDone(bool res)
{
    if (res)
        setFinished();
    else
        setFailed();
}

void PrePostInstallTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    // m_stop is null until createFunc() has run, and a command is stopped only while the task is
    // running.
    if (state == Running && m_stop)
        m_stop->request();
}
