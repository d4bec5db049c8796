// Defines CheckSigFunc: the streamed SHA-512 check and the RSASSA-PSS check.
#include "checksigfunc.h"

#include "crypto.h"
#include "sha512.h"

#include <QDebug>
#include <QFile>

CheckSigFunc::CheckSigFunc(const QString &filePath, const QString &sha512) : m_FilePath(filePath), m_Sha512(sha512) {}

bool CheckSigFunc::run()
{
    return m_Sha512.isEmpty() ? checkRSA() : checkSHA512();
}

bool CheckSigFunc::readFileContents(const QString &path, QByteArray &data)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        emit message(QStringLiteral("Could not open file %1 for reading").arg(path));
        return false;
    }
    const qint64 size = file.size();
    // The cap is checked before resize, which takes an int; it also bounds how much of the file is
    // held in memory at once.
    if (size < 0 || size > kMaxSignedFileSize) {
        emit message(QStringLiteral("could not read file %1 correctly").arg(path));
        return false;
    }
    data.resize(int(size));
    // A short read, such as from a file that shrank after size() was taken, fails instead of
    // verifying part of the content.
    if (file.read(data.data(), size) != size) {
        emit message(QStringLiteral("could not read file %1 correctly").arg(path));
        return false;
    }
    file.close();
    return true;
}

bool CheckSigFunc::checkSHA512()
{
    QString computed;
    switch (Sha512::hashFile(m_FilePath, computed)) {
    case Sha512::OpenFailed:
        emit message(QStringLiteral("Could not open file %1 for reading").arg(m_FilePath));
        return false;
    case Sha512::ReadFailed:
        emit message(QStringLiteral("could not read file %1 correctly").arg(m_FilePath));
        return false;
    case Sha512::Ok: break;
    }
    // Compared without regard to case, so an expected digest written in upper-case hex still
    // matches.
    const bool equal = computed.compare(m_Sha512, Qt::CaseInsensitive) == 0;
    qDebug() << "SHA512 check:" << m_Sha512 << computed << "=>" << equal;
    return equal;
}

bool CheckSigFunc::checkRSA()
{
    QByteArray content;
    if (!readFileContents(m_FilePath, content)) {
        qDebug() << "RSA check failed, could not read" << m_FilePath;
        return false;
    }
    // The signature is the whole .sig file, read under the same size cap as the content.
    const QString sigPath = m_FilePath + QStringLiteral(".sig");
    QByteArray signature;
    if (!readFileContents(sigPath, signature)) {
        qDebug() << "RSA check failed, could not read" << sigPath;
        return false;
    }
    bool valid = false;
    // A crypt_exception rethrown by verifyWithBuildKey, for instance for a signature the key
    // cannot use, counts as a failed check rather than escaping run().
    try {
        valid = verifyWithBuildKey(
            reinterpret_cast<const unsigned char *>(content.constData()), (unsigned long)content.size(),
            reinterpret_cast<const unsigned char *>(signature.constData()), (unsigned long)signature.size());
    } catch (const crypt_exception &e) {
        qDebug() << "RSA check failed, caught exception" << e.what();
        return false;
    }
    qDebug() << "RSA check" << valid;
    return valid;
}
