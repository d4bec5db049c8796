// Defines FileUnpackFunc_lzma2 on the engine's container reader.
#include "fileunpackfunc_lzma2.h"

#include "container.h"

#include <QDebug>

FileUnpackFunc_lzma2::FileUnpackFunc_lzma2(const QString &source, const QString &target)
    : SlowFileOpFunc(source, target)
{
}

bool FileUnpackFunc_lzma2::run()
{
    return unpackFile(m_Source, m_Target);
}

bool FileUnpackFunc_lzma2::unpackFile(const QString &source, const QString &target)
{
    const bool ok = mvpatch::UnpackContainerFile(source.toUtf8().toStdString(), target.toUtf8().toStdString());
    qDebug() << "unpackFile" << source << target << ok;
    return ok;
}
