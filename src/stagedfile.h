// Declares StagedFile: a new file written beside its target that waits to take the target's name.
#pragma once

#include <QString>

class RollbackDataList;

struct StagedFile {
    // The new content, under a name of its own in the target's folder.
    QString staging;
    QString target;
    // A second name of the target's previous content, kept for an undo; empty for a new file.
    QString savedCopy;
    // What the operation that wrote it reports when its result cannot be put in place.
    QString failureMessage;

    // Removes the staged file and the kept copy; the target itself was never touched.
    void discard() const;
    // Journals the move into place: undone, the new file goes and the kept copy comes back.
    void journalMove(RollbackDataList *journal) const;
};
