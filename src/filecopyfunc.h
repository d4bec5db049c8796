// Declares FileCopyFunc, the worker that copies one file.
#pragma once

#include "slowfileopfunc.h"

class FileCopyFunc : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileCopyFunc(const QString &source, const QString &target);

    // Fails when the destination exists, the source is missing, or on any read or write error; the
    // destination appears only once the whole copy is written.
    bool run() override;
};
