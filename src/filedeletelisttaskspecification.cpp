// Defines FileDeleteListTaskSpecification: one non-fatal deletion per plan entry, inside the installation.
#include "filedeletelisttaskspecification.h"

#include "configuration.h"
#include "filedeletetaskspecification.h"

#include <QDir>

// A null deletions pointer is accepted and later treated as an empty list.
FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(const QList<DeleteEntry> *deletions,
                                                                 const Configuration *config, QObject *parent,
                                                                 qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Deletions(deletions), m_Config(config)
{
}

void FileDeleteListTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting deleting files"));
    makeSubtasksAndStart();
}

void FileDeleteListTaskSpecification::makeSubtasksAndStart()
{
    const QString installDir = m_Config->m_installDir;
    // A null or empty list adds no subtask, so startSubtasks runs with none, and the loop never
    // reaches the 1.0 / count division with count zero.
    const int count = m_Deletions ? m_Deletions->size() : 0;
    for (int i = 0; i < count; ++i) {
        const DeleteEntry &entry = m_Deletions->at(i);
        // Each deletion is non-fatal (mustSucceed false) and weighted equally, e.g. four entries
        // get 0.25 each. The install directory is both the base of the relative path and the
        // boundary, so nothing outside it is deleted and emptied parents stop below it.
        addSubTask(new FileDeleteTaskSpecification(false, QDir(installDir).filePath(entry.path), entry.recursive, this,
                                                   1.0 / count, installDir));
    }
    startSubtasks();
}

void FileDeleteListTaskSpecification::reset()
{
    // Subtasks are rebuilt from the current list on every start, so a reset drops them rather than
    // reusing entries the list may no longer hold.
    deleteSubTasks();
    // With no children left this only clears the run flags and the base.
    ComposedTaskSpecification::reset();
}
