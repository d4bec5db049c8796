// Defines FileRenameTaskSpecification: move a file to its new name, making its directory if missing.
#include "filerenametaskspecification.h"

#include "rollback.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

FileRenameTaskSpecification::FileRenameTaskSpecification(const QString &oldPath, const QString &newPath,
                                                         RollbackDataList *journal, QObject *parent, qreal weight)
    : FastFileOpTaskSpecification(newPath, journal, parent, weight), m_OldPath(oldPath)
{
}

bool FileRenameTaskSpecification::doOp()
{
    const QFileInfo target(m_Path);
    const QString holder = target.absolutePath();
    if (!QFileInfo::exists(holder)) {
        // Journalled so that undoing the rename does not leave the new directory behind.
        if (QDir().mkdir(holder))
            addRollbackData(RollbackData(RollbackData::DIR_CREATE, holder));
    }
    if (!QFile::rename(m_OldPath, m_Path)) {
        emit message(QStringLiteral("Could not rename '%1' to '%2'").arg(m_OldPath, m_Path));
        return false;
    }
    addRollbackData(RollbackData(RollbackData::FILE_RENAME, m_OldPath, m_Path));
    return true;
}
