// Declares SlowFileOpFunc, the worker base of single-file operations.
#pragma once

#include "asyncfunc.h"
#include "files.h"

#include <QString>

class SlowFileOpFunc : public ASyncFunc
{
    Q_OBJECT
public:
    SlowFileOpFunc(const QString &source, const QString &target);
    SlowFileOpFunc(const QString &source, const QString &auxiliary, const QString &target);

    // kCallerSyncs when the target is a staged name that its step flushes with all the others.
    void setDurability(mvpatch::Durability durability) { m_Durability = durability; }
    // The written target is read back and hashed in the same job; resultDigest() carries it.
    void setHashResult(bool hash) { m_HashResult = hash; }
    void afterRun(bool ok) override;

signals:
    // SHA-512 of the target as written, in lower-case hexadecimal.
    void resultDigest(QString digest);

protected:
    QString m_Source;
    QString m_Auxiliary;
    QString m_Target;
    mvpatch::Durability m_Durability = mvpatch::Durability::kSynced;
    bool m_HashResult = false;
};
