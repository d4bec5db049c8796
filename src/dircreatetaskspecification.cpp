// Defines DirCreateTaskSpecification: create missing directories outermost first and journal each.
#include "dircreatetaskspecification.h"

#include "rollback.h"

#include <QDir>
#include <QFileInfo>

DirCreateTaskSpecification::DirCreateTaskSpecification(const QString &path, RollbackDataList *journal, QObject *parent,
                                                       qreal weight)
    : FastFileOpTaskSpecification(path, journal, parent, weight)
{
}

bool DirCreateTaskSpecification::doOp()
{
    return createPath(m_Path);
}

// Recurses up to the first existing ancestor and creates on the way back down, so DIR_CREATE
// entries are journaled outermost first: for a/b/c with only a present, a/b is made and journaled,
// then a/b/c. An existing directory counts as success but is not journaled, so a rollback never
// removes it.
bool DirCreateTaskSpecification::createPath(const QString &path)
{
    const QFileInfo info(path);
    if (info.exists()) {
        if (info.isDir())
            return true;
        emit message(QStringLiteral("Could not create dir '%1' because it already exists and is not a dir").arg(path));
        return false;
    }
    const QString cleaned = QDir::cleanPath(path);
    const QFileInfo cleanedInfo(cleaned);
    const QString parent = cleanedInfo.path();
    // Ends the recursion where no parent is left to create: a relative name without a directory
    // part, a root, or a path that is its own parent. The message names the task's whole path, not
    // this inner one.
    if (parent == QLatin1String(".") || QDir(cleaned).isRoot() || parent == cleaned) {
        emit message(QStringLiteral("Could not create dir %1").arg(m_Path));
        return false;
    }
    if (!QFileInfo::exists(parent) && !createPath(parent))
        return false;
    if (!QDir(parent).mkdir(cleanedInfo.fileName())) {
        emit message(QStringLiteral("unable to create dir %1").arg(path));
        return false;
    }
    // Journaled only after mkdir succeeded, so a rollback removes only directories this task made.
    addRollbackData(RollbackData(RollbackData::DIR_CREATE, path));
    return true;
}
