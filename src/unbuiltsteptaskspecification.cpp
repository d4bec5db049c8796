// Defines UnbuiltStepTaskSpecification: finish when there is nothing to do, else fail with its text.
#include "unbuiltsteptaskspecification.h"

#include "updateplan.h"

#include <QDebug>

UnbuiltStepTaskSpecification::UnbuiltStepTaskSpecification(const QString &text, const UpdatePlan *plan, QObject *parent,
                                                           qreal weight)
    : TaskSpecification(parent, weight), m_Text(text), m_Plan(plan)
{
}

void UnbuiltStepTaskSpecification::execute()
{
    state = Running;
    if (m_Plan && m_Plan->downloads.isEmpty() && m_Plan->replacements.isEmpty() &&
        m_Plan->preInstallCommands.isEmpty() && m_Plan->postInstallCommands.isEmpty()) {
        setFinished();
        return;
    }
    qDebug() << "Unbuilt step:" << m_Text;
    emit message(m_Text);
    setFailed();
}
