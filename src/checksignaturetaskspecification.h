// Declares CheckSignatureTaskSpecification, the task that runs one digest or signature check.
#pragma once

#include "asynctaskspecification.h"

#include <QString>

class CheckSignatureTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    // An empty sha512 selects the RSA check; failOnError false ends Finished whatever the verdict.
    CheckSignatureTaskSpecification(const QString &filePath, const QString &sha512, bool failOnError, QObject *parent,
                                    qreal weight);

    // With m_KnownDigest set the verdict is given here, without a job on the pool.
    void execute() override;
    ASyncFunc *createFunc() override;
    void runDone(bool ok) override;

    QString m_FilePath;
    // Read instead of m_FilePath when set: a result that waits under another name.
    QString m_ReadPath;
    // SHA-512 of the file to check, taken by the worker that wrote it right after writing it.
    QString m_KnownDigest;
    QString m_Sha512;
    bool m_FailOnError;

signals:
    void checkDone(bool pass, CheckSignatureTaskSpecification *task);
};
