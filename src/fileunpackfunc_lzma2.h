// Declares FileUnpackFunc_lzma2, the worker that restores a file from the compressed container.
#pragma once

#include "slowfileopfunc.h"

#include <cstdint>

class FileUnpackFunc_lzma2 : public SlowFileOpFunc
{
    Q_OBJECT
public:
    // Content larger than maxSize is refused without being written out.
    FileUnpackFunc_lzma2(const QString &source, const QString &target, quint64 maxSize = UINT64_MAX);

    bool run() override;
    // The destination is written only when the whole container checked out.
    bool unpackFile(const QString &source, const QString &target);

private:
    quint64 m_MaxSize;
};
