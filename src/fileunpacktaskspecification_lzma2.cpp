// Defines FileUnpackTaskSpecification_lzma2: its failure text and its worker.
#include "fileunpacktaskspecification_lzma2.h"

#include "fileunpackfunc_lzma2.h"

// m_MaxSize starts at UINT64_MAX, so unless setMaxSize is called the worker sets no size limit;
// the failure text names source and target.
FileUnpackTaskSpecification_lzma2::FileUnpackTaskSpecification_lzma2(RollbackDataList *journal, const QString &source,
                                                                     const QString &target, QObject *parent,
                                                                     qreal weight)
    : SlowFileOpSpecification(journal, source, target,
                              QStringLiteral("Could not unpack '%1' to '%2'").arg(source, target), parent, weight)
{
}

ASyncFunc *FileUnpackTaskSpecification_lzma2::createFunc()
{
    // The limit is copied into the worker here, so setMaxSize only takes effect when it is called
    // before createFunc.
    return new FileUnpackFunc_lzma2(m_Source, m_Target, m_MaxSize);
}
