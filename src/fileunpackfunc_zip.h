// Declares FileUnpackFunc_Zip, the worker that decompresses a gzip file (plain input is copied).
#pragma once

#include "slowfileopfunc.h"

class FileUnpackFunc_Zip : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileUnpackFunc_Zip(const QString &source, const QString &target);

    // The destination appears only when the whole stream decoded cleanly.
    bool run() override;

    static const int kBufferSize = 16384;
};
