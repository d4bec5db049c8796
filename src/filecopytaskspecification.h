// Declares FileCopyTaskSpecification, a pool-thread copy that refuses or replaces an existing destination.
#pragma once

#include "slowfileopspecification.h"

class FileCopyTaskSpecification : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    // replaceExisting: an installed file is replaced (its previous content journalled) instead of
    // making the copy fail.
    FileCopyTaskSpecification(RollbackDataList *journal, const QString &source, const QString &destination,
                              QObject *parent, qreal weight, bool replaceExisting = false);

    ASyncFunc *createFunc() override;
    // By default a copy onto an existing file fails and leaves that file alone.
    bool overwritesTarget() const override { return m_ReplaceExisting; }

private:
    bool m_ReplaceExisting;
};
