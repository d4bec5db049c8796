// Defines SlowFileOpFunc's constructors and the digest of its result; run() belongs to the concrete operations.
#include "slowfileopfunc.h"

#include "sha512.h"

SlowFileOpFunc::SlowFileOpFunc(const QString &source, const QString &target) : m_Source(source), m_Target(target) {}

SlowFileOpFunc::SlowFileOpFunc(const QString &source, const QString &auxiliary, const QString &target)
    : m_Source(source), m_Auxiliary(auxiliary), m_Target(target)
{
}

void SlowFileOpFunc::afterRun(bool ok)
{
    // Read back while its pages are fresh: the check that follows then needs no job of its own.
    // Without a digest (a read failed) the check reads the file itself and reports why.
    QString digest;
    if (ok && m_HashResult && Sha512::hashFile(m_Target, digest) == Sha512::Ok)
        emit resultDigest(digest);
}
