// Declares UnbuiltStepTaskSpecification, which stands in for an update step that does not exist yet.
#pragma once

#include "taskspecification.h"

#include <QList>

class UpdatePlan;
struct InstallCommand;

// TODO: goes when the install-command and self-update steps exist. Until then a run that would need them ends failed
// with a plain explanation instead of reporting an update that never happened as done.
class UnbuiltStepTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    // plan null: the step is always needed; otherwise only when the plan has work that no
    // built step does (downloads, replacements, install commands; deletions have their step).
    UnbuiltStepTaskSpecification(const QString &text, const UpdatePlan *plan, QObject *parent, qreal weight);
    // Needed only when one of the command lists holds a command.
    UnbuiltStepTaskSpecification(const QString &text, const QList<InstallCommand> *commands,
                                 const QList<InstallCommand> *moreCommands, QObject *parent, qreal weight);

    void execute() override;

private:
    QString m_Text;
    const UpdatePlan *m_Plan = nullptr;
    const QList<InstallCommand> *m_Commands = nullptr;
    const QList<InstallCommand> *m_MoreCommands = nullptr;
};
