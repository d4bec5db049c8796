// Declares FileFuncPatch, the worker that runs the patch engine on one old file.
#pragma once

#include "slowfileopfunc.h"

class FileFuncPatch : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileFuncPatch(const QString &source, const QString &patchFile, const QString &destination);

    bool run() override;
    bool patchFile(const QString &source, const QString &patchFile, const QString &destination);

    // The engine's status turned into the updater's verdict; logs the meaning of known failures.
    static bool statusSucceeded(int status, const QString &source, const QString &patchFile,
                                const QString &destination);
};
