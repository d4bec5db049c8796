// Defines StagedFile's clean-up of a result that will not be put in place.
#include "stagedfile.h"

#include "rollback.h"

#include <QFile>

void StagedFile::discard() const
{
    QFile::remove(staging);
    if (!savedCopy.isEmpty())
        QFile::remove(savedCopy);
}

void StagedFile::journalMove(RollbackDataList *journal) const
{
    if (!savedCopy.isEmpty())
        journal->append(RollbackData::savedCopy(target, savedCopy));
    journal->append(RollbackData(RollbackData::FILE_CREATE, target));
}
