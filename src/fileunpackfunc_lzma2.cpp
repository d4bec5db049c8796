// Defines FileUnpackFunc_lzma2 on the engine's container reader.
#include "fileunpackfunc_lzma2.h"

#include "container.h"

#include <QDebug>

FileUnpackFunc_lzma2::FileUnpackFunc_lzma2(const QString &source, const QString &target, quint64 maxSize)
    : SlowFileOpFunc(source, target), m_MaxSize(maxSize)
{
}

bool FileUnpackFunc_lzma2::run()
{
    return unpackFile(m_Source, m_Target);
}

bool FileUnpackFunc_lzma2::unpackFile(const QString &source, const QString &target)
{
    bool overLimit = false;
    // Both paths reach the container reader as UTF-8 bytes; m_MaxSize and m_Durability pass
    // straight through, and the reader sets overLimit when the content would exceed the limit.
    const bool ok = mvpatch::UnpackContainerFile(source.toUtf8().toStdString(), target.toUtf8().toStdString(),
                                                 m_MaxSize, &overLimit, m_Durability);
    qDebug() << "unpackFile" << source << target << ok;
    // The message only says why; the result returned is still the reader's own ok, so an
    // over-limit refusal fails through that value.
    if (overLimit)
        emit message(QStringLiteral("%1 unpacks to more than the limit of %2 bytes").arg(source).arg(m_MaxSize));
    return ok;
}
