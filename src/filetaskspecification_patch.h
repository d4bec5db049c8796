// Declares FileTaskSpecification_patch, the task that applies an ensemble patch to an old file.
#pragma once

#include "slowfileopspecification.h"

class FileTaskSpecification_patch : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileTaskSpecification_patch(RollbackDataList *journal, const QString &source, const QString &patchFile,
                                const QString &destination, QObject *parent, qreal weight);

    ASyncFunc *createFunc() override;
};
