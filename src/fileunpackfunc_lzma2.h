// Declares FileUnpackFunc_lzma2, the worker that restores a file from the compressed container.
#pragma once

#include "slowfileopfunc.h"

class FileUnpackFunc_lzma2 : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileUnpackFunc_lzma2(const QString &source, const QString &target);

    bool run() override;
    // The destination is written only when the whole container checked out.
    bool unpackFile(const QString &source, const QString &target);
};
