// Defines MakeDownloadReplaceListTaskSpecification: starts the compiler and hands its plan over.
#include "makedownloadreplacelisttaskspecification.h"

#include "makedownloadreplacelistfunc.h"

#include <QDebug>

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(Configuration *config,
                                                                                   UpdatePlan *plan, QObject *parent,
                                                                                   qreal weight)
    : ASyncTaskSpecification(parent, weight), m_config(config), m_plan(plan)
{
}

ASyncFunc *MakeDownloadReplaceListTaskSpecification::createFunc()
{
    // The worker writes into this task's own m_result rather than into m_plan, so a run that fails
    // leaves the main task's plan exactly as it was.
    return new MakeDownloadReplaceListFunc(m_config, &m_result);
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool res)
{
    if (res) {
        // Only these five lists are taken over from the worker's result, and only when res is
        // true.
        m_plan->downloads = m_result.downloads;
        m_plan->replacements = m_result.replacements;
        m_plan->deletions = m_result.deletions;
        m_plan->preInstallCommands = m_result.preInstallCommands;
        m_plan->postInstallCommands = m_result.postInstallCommands;
        qDebug() << "Plan:" << m_plan->downloads.size() << "downloads," << m_plan->replacements.size()
                 << "replacements," << m_plan->deletions.size() << "deletions," << m_plan->preInstallCommands.size()
                 << "pre-install and" << m_plan->postInstallCommands.size() << "post-install commands";
        // Each entry is logged through its own QDebug stream operator, one line per planned
        // action.
        for (const DownloadEntry &entry : qAsConst(m_plan->downloads))
            qDebug() << entry;
        for (const ReplaceEntry &entry : qAsConst(m_plan->replacements))
            qDebug() << entry;
        for (const DeleteEntry &entry : qAsConst(m_plan->deletions))
            qDebug() << entry;
        // Joining the two lists makes a temporary list, so pre-install commands are logged first
        // and post-install commands after them, in one loop.
        for (const InstallCommand &entry : qAsConst(m_plan->preInstallCommands) + m_plan->postInstallCommands)
            qDebug() << entry;
    }
    // The base class is called for success and failure alike, and only after the copy, so when it
    // learns the result the plan already holds it.
    ASyncTaskSpecification::runDone(res);
}
