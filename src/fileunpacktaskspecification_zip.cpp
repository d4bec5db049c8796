// Defines FileUnpackTaskSpecification_zip: its failure text and its worker.
#include "fileunpacktaskspecification_zip.h"

#include "fileunpackfunc_zip.h"

// Only source and target reach the base: unlike the patch task there is no auxiliary path, and the
// failure text says unzip.
FileUnpackTaskSpecification_zip::FileUnpackTaskSpecification_zip(RollbackDataList *journal, const QString &source,
                                                                 const QString &target, QObject *parent, qreal weight)
    : SlowFileOpSpecification(journal, source, target,
                              QStringLiteral("Could not unzip '%1' to '%2'").arg(source, target), parent, weight)
{
}

ASyncFunc *FileUnpackTaskSpecification_zip::createFunc()
{
    // Each call makes a fresh worker from the stored paths; that worker writes through a
    // temporary, so the target appears only after a clean decode.
    return new FileUnpackFunc_Zip(m_Source, m_Target);
}
