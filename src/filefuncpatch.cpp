// Defines FileFuncPatch: the call into the patch engine and the meaning of its statuses.
#include "filefuncpatch.h"

#include "ensemble.h"

#include <QDebug>
#include <QFile>

FileFuncPatch::FileFuncPatch(const QString &source, const QString &patchFile, const QString &destination)
    : SlowFileOpFunc(source, patchFile, destination)
{
}

bool FileFuncPatch::run()
{
    // m_Auxiliary holds the patch file given to the constructor.
    return patchFile(m_Source, m_Auxiliary, m_Target);
}

bool FileFuncPatch::statusSucceeded(int status, const QString &source, const QString &patchFile,
                                    const QString &destination)
{
    // The status is logged with all three paths before it is interpreted, so every failure leaves
    // its inputs in the log.
    qDebug() << "ApplyEnsemblePatch status =" << status << source << patchFile << destination;
    // Only status 1 is success. Every other value returns false, whether or not it is listed; the
    // listed ones only add a log line.
    switch (status) {
    case 1: return true;
    case 5: qDebug() << "Not an ensemble patch"; break;
    case 6: qDebug() << "Wrong version patch"; break;
    case 7: qDebug() << "Corrupt patch"; break;
    case 20: qDebug() << "Stream error (likely out of memory or disk space)"; break;
    case 25: qDebug() << "Disassembly failed (could be because of memory issues)"; break;
    default: break;
    }
    return false;
}

bool FileFuncPatch::patchFile(const QString &source, const QString &patchFile, const QString &destination)
{
    // The paths reach the engine as UTF-8 std::strings, and its result is cast to int so that
    // statusSucceeded can switch on it.
    const int status =
        int(mvpatch::ApplyEnsemblePatch(source.toUtf8().toStdString(), patchFile.toUtf8().toStdString(),
                                        destination.toUtf8().toStdString(), mvpatch::kHeldRunsLimit, m_Durability));
    const bool ok = statusSucceeded(status, source, patchFile, destination);
    qDebug() << "Patch result" << ok;
    return ok;
}
