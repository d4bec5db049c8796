// Declares DirCreateTaskSpecification, which creates a directory with its missing parents.
#pragma once

#include "fastfileoptaskspecification.h"

class DirCreateTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    DirCreateTaskSpecification(const QString &path, RollbackDataList *journal, QObject *parent, qreal weight);

    // Journals DIR_CREATE for each directory made, outermost first.
    bool doOp() override;

private:
    bool createPath(const QString &path);
};
