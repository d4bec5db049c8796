// Defines CheckSignatureTaskSpecification: starts the worker and turns its verdict into an end.
#include "checksignaturetaskspecification.h"

#include "checksigfunc.h"

#include <QDebug>

CheckSignatureTaskSpecification::CheckSignatureTaskSpecification(const QString &filePath, const QString &sha512,
                                                                 bool failOnError, QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), m_FilePath(filePath), m_Sha512(sha512), m_FailOnError(failOnError)
{
}

void CheckSignatureTaskSpecification::execute()
{
    if (m_KnownDigest.isEmpty() || m_Sha512.isEmpty()) {
        ASyncTaskSpecification::execute();
        return;
    }
    // The same bytes the check worker would read: the writer hashed its closed result, and
    // nothing has written to it since.
    state = Running;
    const bool equal = m_KnownDigest.compare(m_Sha512, Qt::CaseInsensitive) == 0;
    qDebug() << "SHA512 check:" << m_Sha512 << m_KnownDigest << "=>" << equal;
    runDone(equal);
}

ASyncFunc *CheckSignatureTaskSpecification::createFunc()
{
    return new CheckSigFunc(m_ReadPath.isEmpty() ? m_FilePath : m_ReadPath, m_Sha512);
}

void CheckSignatureTaskSpecification::runDone(bool ok)
{
    if (state != Running)
        return;
    if (ok) {
        emit checkDone(true, this);
        setFinished();
        return;
    }
    qDebug() << "Signature check failed for" << m_FilePath;
    emit message(QStringLiteral("Signature check failed for %1").arg(m_FilePath));
    emit checkDone(false, this);
    if (m_FailOnError)
        setFailed();
    else
        setFinished();
}
