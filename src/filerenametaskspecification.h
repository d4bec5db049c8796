// Declares FileRenameTaskSpecification, which renames a file and journals the rename.
#pragma once

#include "fastfileoptaskspecification.h"

class FileRenameTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    // The base path is the new name.
    FileRenameTaskSpecification(const QString &oldPath, const QString &newPath, RollbackDataList *journal,
                                QObject *parent, qreal weight);

    bool doOp() override;

private:
    QString m_OldPath;
};
