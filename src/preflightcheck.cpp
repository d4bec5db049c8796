// Defines PreflightCheck: the update's peak disk use per file system against free space, and write access.
#include "preflightcheck.h"

#include "updateplan.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <algorithm>
#include <functional>
#include <limits>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Entries of the replacement step that work at once; each may hold a copy of its old file.
constexpr int kParallelReplacements = 2;

quint64 addSaturated(quint64 a, quint64 b)
{
    // Sizes come from the product ini: a hostile one must not wrap the sum into something small.
    return b > std::numeric_limits<quint64>::max() - a ? std::numeric_limits<quint64>::max() : a + b;
}

quint64 roundToBlocks(quint64 bytes, quint64 blockSize)
{
    if (blockSize == 0 || bytes % blockSize == 0)
        return bytes;
    return addSaturated(bytes, blockSize - bytes % blockSize);
}

quint64 sizeOf(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() ? quint64(info.size()) : 0;
}

} // namespace

PreflightCheck::PreflightCheck(const QString &tempDir, const QString &installDir, bool clientUpdate)
    : m_TempDir(tempDir), m_InstallDir(installDir), m_ClientUpdate(clientUpdate), m_VolumeProbe(&volumeOf),
      m_WritableProbe(&isWritable)
{
}

bool PreflightCheck::volumeOf(const QString &path, Volume *volume)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat status;
    struct statvfs space;
    if (::stat(name.constData(), &status) != 0 || ::statvfs(name.constData(), &space) != 0)
        return false;
    volume->device = quint64(status.st_dev);
    // f_bavail, not f_bfree: the blocks kept for root are not the player's.
    volume->freeBytes = quint64(space.f_bavail) * quint64(space.f_frsize);
    volume->blockSize = space.f_frsize ? quint64(space.f_frsize) : 4096;
#ifdef MV3_TEST_HOOKS
    // Tests cannot fill a real disk; they say how much is free instead.
    bool set = false;
    const quint64 testFree = qEnvironmentVariable("MV3_TEST_FREE_BYTES").toULongLong(&set);
    if (set)
        volume->freeBytes = testFree;
#endif
    return true;
}

bool PreflightCheck::isWritable(const QString &path)
{
    return ::access(QFile::encodeName(path).constData(), W_OK) == 0;
}

QString PreflightCheck::bytesText(quint64 bytes)
{
    return QLocale().formattedDataSize(qint64(std::min<quint64>(bytes, quint64(std::numeric_limits<qint64>::max()))),
                                       1);
}

QStringList PreflightCheck::figures(quint64 needed, quint64 free)
{
    QString neededText = bytesText(needed), freeText = bytesText(free);
    // Rounded alike, the two figures would say nothing about what is missing.
    if (neededText == freeText) {
        neededText = QObject::tr("%1 bytes").arg(QLocale().toString(needed));
        freeText = QObject::tr("%1 bytes").arg(QLocale().toString(free));
    }
    return {neededText, freeText};
}

QString PreflightCheck::check(const UpdatePlan &plan)
{
    m_Writable.clear();
    const QString space = spaceProblem(plan);
    if (!space.isEmpty())
        return space;
    return firstUnwritable(plan);
}

QString PreflightCheck::spaceProblem(const UpdatePlan &plan)
{
    Volume temp, install;
    if (!m_VolumeProbe(m_TempDir, &temp) || !m_VolumeProbe(m_InstallDir, &install)) {
        // Nothing to compare against; the writes themselves will say what fails.
        qDebug() << "Free space unknown for" << m_TempDir << "or" << m_InstallDir;
        m_TempNeeds = m_InstallNeeds = 0;
        return QString();
    }

    QHash<QString, quint64> downloadSizes;
    quint64 tempNeeds = 0;
    for (const DownloadEntry &entry : plan.downloads) {
        downloadSizes.insert(entry.fileName, entry.size);
        tempNeeds = addSaturated(tempNeeds, roundToBlocks(entry.size, temp.blockSize));
    }

    // The new files: a client update stages them beside their installed names, the first phase
    // builds them in the temporary folder. A replaced file's previous content stays under a second
    // hard link until the step ends; its blocks are taken already and are not counted again.
    quint64 newFiles = 0;
    QList<quint64> oldCopies;
    const quint64 newBlock = m_ClientUpdate ? install.blockSize : temp.blockSize;
    for (const ReplaceEntry &entry : plan.replacements) {
        quint64 size = entry.size;
        if (!entry.hasTargetName())
            size = downloadSizes.contains(entry.fileName) ? downloadSizes.value(entry.fileName)
                                                          : sizeOf(m_TempDir + QLatin1Char('/') + entry.fileName);
        newFiles = addSaturated(newFiles, roundToBlocks(size, newBlock));
        // A patch works on a copy of the installed file in the temporary folder.
        if (entry.hasTargetName() && entry.isPatch())
            oldCopies << roundToBlocks(sizeOf(m_InstallDir + QLatin1Char('/') + entry.installedName()), temp.blockSize);
    }
    if (m_ClientUpdate) {
        // The replacement step removes each copy when its entry is done.
        std::sort(oldCopies.begin(), oldCopies.end(), std::greater<quint64>());
        oldCopies = oldCopies.mid(0, kParallelReplacements);
    }
    for (quint64 size : qAsConst(oldCopies))
        tempNeeds = addSaturated(tempNeeds, size);
    quint64 installNeeds = 0;
    if (m_ClientUpdate)
        installNeeds = newFiles;
    else
        tempNeeds = addSaturated(tempNeeds, newFiles);
    m_TempNeeds = tempNeeds;
    m_InstallNeeds = installNeeds;
    qDebug() << "Disk space: the update needs" << tempNeeds << "bytes in" << m_TempDir << "(" << temp.freeBytes
             << "free) and" << installNeeds << "in" << m_InstallDir << "(" << install.freeBytes << "free)"
             << (temp.device == install.device ? "on one file system" : "on two file systems");

    if (temp.device == install.device) {
        const quint64 both = addSaturated(tempNeeds, installNeeds);
        if (both <= install.freeBytes)
            return QString();
        const QStringList shown = figures(both, install.freeBytes);
        return QObject::tr("Not enough disk space in %1 and %2 (one file system): the update needs %3 there, but "
                           "only %4 is free.")
            .arg(m_InstallDir, m_TempDir, shown.at(0), shown.at(1));
    }
    const QString text = QObject::tr("Not enough disk space in %1: the update needs %2 there, but only %3 is free.");
    if (tempNeeds > temp.freeBytes) {
        const QStringList shown = figures(tempNeeds, temp.freeBytes);
        return text.arg(m_TempDir, shown.at(0), shown.at(1));
    }
    if (installNeeds > install.freeBytes) {
        const QStringList shown = figures(installNeeds, install.freeBytes);
        return text.arg(m_InstallDir, shown.at(0), shown.at(1));
    }
    return QString();
}

bool PreflightCheck::writable(const QString &path)
{
    const auto known = m_Writable.constFind(path);
    if (known != m_Writable.constEnd())
        return known.value();
    const bool result = m_WritableProbe(path);
    m_Writable.insert(path, result);
    return result;
}

QString PreflightCheck::blockerOf(const QString &path)
{
    const QFileInfo info(path);
    const QString parent = info.path();
    if (info.exists() || info.isSymLink()) {
        // A link is replaced itself, so what it points to need not be writable.
        if (!info.isSymLink() && !writable(path))
            return path;
        return writable(parent) ? QString() : parent;
    }
    // Missing folders are made in the nearest one that exists.
    QString folder = parent;
    while (!QFileInfo(folder).exists()) {
        const QString above = QFileInfo(folder).path();
        if (above == folder)
            return folder;
        folder = above;
    }
    return writable(folder) ? QString() : folder;
}

QString PreflightCheck::firstUnwritable(const UpdatePlan &plan)
{
    QStringList paths;
    const QString &newRoot = m_ClientUpdate ? m_InstallDir : m_TempDir;
    for (const ReplaceEntry &entry : plan.replacements)
        paths << newRoot + QLatin1Char('/') + entry.installedName();
    if (m_ClientUpdate) {
        for (const DeleteEntry &entry : plan.deletions)
            paths << m_InstallDir + QLatin1Char('/') + entry.path;
    }
    for (const DownloadEntry &entry : plan.downloads)
        paths << m_TempDir + QLatin1Char('/') + entry.fileName;
    for (const QString &path : qAsConst(paths)) {
        const QString blocker = blockerOf(path);
        if (!blocker.isEmpty()) {
            qDebug() << "Not writable for the player:" << blocker << "needed for" << path;
            return QObject::tr("The update cannot change %1: there is no permission to write there.").arg(blocker);
        }
    }
    return QString();
}
