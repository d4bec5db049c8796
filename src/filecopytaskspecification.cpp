// Defines FileCopyTaskSpecification: the failure text and the copy worker.
#include "filecopytaskspecification.h"

#include "filecopyfunc.h"

// The failure text is built here from both paths, for example "Could not copy 'a' to 'b'".
FileCopyTaskSpecification::FileCopyTaskSpecification(RollbackDataList *journal, const QString &source,
                                                     const QString &destination, QObject *parent, qreal weight,
                                                     bool replaceExisting)
    : SlowFileOpSpecification(journal, source, destination,
                              QStringLiteral("Could not copy '%1' to '%2'").arg(source, destination), parent, weight),
      m_ReplaceExisting(replaceExisting)
{
}

ASyncFunc *FileCopyTaskSpecification::createFunc()
{
    // Each call makes a new worker from only the two paths; the replaceExisting flag is not passed
    // to it.
    return new FileCopyFunc(m_Source, m_Target);
}
