// Declares FileDeleteTaskSpecification, which deletes a file, a link or a directory.
#pragma once

#include "fastfileoptaskspecification.h"

class FileDeleteTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    // boundary is the installation directory: the path must lie inside it, without a link on the
    // way, and emptied parents are removed up to it but never it. Without a boundary no parent is
    // removed.
    FileDeleteTaskSpecification(bool mustSucceed, const QString &path, bool recursive, QObject *parent, qreal weight,
                                const QString &boundary = QString());

    // A link is removed as a link and removal never descends through one. A failure is reported
    // with "Could not delete '%1'" and only fails the task when it must succeed.
    bool doOp() override;

private:
    bool removeDirectory();
    void removeEmptiedParents();
    bool insideBoundary() const;

    bool m_MustSucceed;
    bool m_Recursive;
    QString m_Boundary;
};
