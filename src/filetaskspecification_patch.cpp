// Defines FileTaskSpecification_patch: hands the three paths to a FileFuncPatch worker.
#include "filetaskspecification_patch.h"

#include "filefuncpatch.h"

#include <QDebug>

// The failure text names only the old file and the destination; the patch file reaches the base
// class as its auxiliary path, which createFunc later reads back as m_Auxiliary.
FileTaskSpecification_patch::FileTaskSpecification_patch(RollbackDataList *journal, const QString &source,
                                                         const QString &patchFile, const QString &destination,
                                                         QObject *parent, qreal weight)
    : SlowFileOpSpecification(journal, source, patchFile, destination,
                              QStringLiteral("Could not patch '%1' to '%2'").arg(source, destination), parent, weight)
{
    qDebug() << "FileTaskSpecification_patch"
             << "srcFile:" << source << "patchFile:" << patchFile << "dstFile:" << destination;
}

ASyncFunc *FileTaskSpecification_patch::createFunc()
{
    // Each call makes a new worker from the paths stored at construction, passed as old file,
    // patch, destination in that order.
    return new FileFuncPatch(m_Source, m_Auxiliary, m_Target);
}
