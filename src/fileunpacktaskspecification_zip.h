// Declares FileUnpackTaskSpecification_zip, the task that decompresses a gzip file.
#pragma once

#include "slowfileopspecification.h"

class FileUnpackTaskSpecification_zip : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    // journal may be null: nothing is journalled.
    FileUnpackTaskSpecification_zip(RollbackDataList *journal, const QString &source, const QString &target,
                                    QObject *parent, qreal weight);

    ASyncFunc *createFunc() override;
};
