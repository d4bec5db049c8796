// Declares FileCopyTaskSpecification, a pool-thread copy that refuses to overwrite its destination.
#pragma once

#include "slowfileopspecification.h"

class FileCopyTaskSpecification : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileCopyTaskSpecification(RollbackDataList *journal, const QString &source, const QString &destination,
                              QObject *parent, qreal weight);

    ASyncFunc *createFunc() override;
    // A copy onto an existing file fails and leaves that file alone.
    bool overwritesTarget() const override { return false; }
};
