// Defines UnbuiltStepTaskSpecification: finish when there is nothing to do, else fail with its text.
#include "unbuiltsteptaskspecification.h"

#include "updateplan.h"

#include <QDebug>

UnbuiltStepTaskSpecification::UnbuiltStepTaskSpecification(const QString &text, const UpdatePlan *plan, QObject *parent,
                                                           qreal weight)
    : TaskSpecification(parent, weight), m_Text(text), m_Plan(plan)
{
}

UnbuiltStepTaskSpecification::UnbuiltStepTaskSpecification(const QString &text, const QList<InstallCommand> *commands,
                                                           const QList<InstallCommand> *moreCommands, QObject *parent,
                                                           qreal weight)
    : TaskSpecification(parent, weight), m_Text(text), m_Commands(commands), m_MoreCommands(moreCommands)
{
}

// Whether work is needed is judged when the step runs, so the plan and lists are read as they
// stand then. The command form has nothing to do only when m_Commands is set and empty and
// m_MoreCommands is null or empty. The plan form has nothing to do only when all four plan lists
// are empty. If neither pointer is set, both flags are false and the step fails.
void UnbuiltStepTaskSpecification::execute()
{
    state = Running;
    const bool noCommands = m_Commands && m_Commands->isEmpty() && (!m_MoreCommands || m_MoreCommands->isEmpty());
    const bool planNeedsNothing = m_Plan && m_Plan->downloads.isEmpty() && m_Plan->replacements.isEmpty() &&
                                  m_Plan->preInstallCommands.isEmpty() && m_Plan->postInstallCommands.isEmpty();
    if (planNeedsNothing || noCommands) {
        setFinished();
        return;
    }
    qDebug() << "Unbuilt step:" << m_Text;
    // The text goes out as a message before the failure, so listeners receive the reason along
    // with the failed state.
    emit message(m_Text);
    setFailed();
}
