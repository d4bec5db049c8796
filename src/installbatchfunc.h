// Declares InstallBatchFunc: staged files flushed to disk together, then moved into place.
#pragma once

#include "asyncfunc.h"
#include "stagedfile.h"

#include <QList>

class InstallBatchFunc : public ASyncFunc
{
    Q_OBJECT
public:
    explicit InstallBatchFunc(const QList<StagedFile> &staged);
    // Files that served the step (its downloads) and go before the flush.
    void setSpent(const QStringList &paths) { m_Spent = paths; }

    // True when every staged file took its target's name.
    bool run() override;

signals:
    // Before the end: how many staged files, from the first, took their target's name.
    void moved(int count);

private:
    bool flush();
    void syncFolders();

    QList<StagedFile> m_Staged;
    QStringList m_Folders;
    QStringList m_Spent;
};
