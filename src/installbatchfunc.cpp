// Defines InstallBatchFunc: one flush for a whole step's files instead of two syncs per file.
#include "installbatchfunc.h"

#include "testhooks.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int openFolder(const QString &folder)
{
    return ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

InstallBatchFunc::InstallBatchFunc(const QList<StagedFile> &staged) : m_Staged(staged)
{
    QSet<QString> seen;
    for (const StagedFile &file : staged) {
        const QString folder = QFileInfo(file.target).absolutePath();
        if (!seen.contains(folder)) {
            seen.insert(folder);
            m_Folders << folder;
        }
    }
}

// Why this order keeps every file wholly old or wholly new through a crash or a power loss at
// any instant. Until flush() returns, no target has been touched: a crash leaves every one old,
// and the staged names are leftovers that the next run's plan deletes. After it, every staged
// byte, name and new folder is on disk. Each rename then swaps one name atomically, so a target
// that a crash finds renamed holds its whole new content and any other its old one; the next
// run's plan finds the old ones by their digests and installs them again. The folder syncs only
// make the renames durable before the step reports success.
bool InstallBatchFunc::run()
{
    // Removed before the flush, the downloads' pages are dropped unwritten: after it, the flush
    // would have written them and the removal would free their blocks again, which costs more
    // than installing. Every staged file has been checked, so nothing reads them any more; should
    // the step still fail, the next run fetches them again.
    for (const QString &path : qAsConst(m_Spent)) {
        if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
            qDebug() << "Could not remove the download" << path << "errno" << errno;
    }
    TestHooks::step("downloads removed");
    if (!flush()) {
        emit moved(0);
        return false;
    }
    TestHooks::step("files flushed");
    int count = 0;
    for (const StagedFile &file : qAsConst(m_Staged)) {
        if (std::rename(QFile::encodeName(file.staging).constData(), QFile::encodeName(file.target).constData()) != 0) {
            qDebug() << "Could not move" << file.staging << "to" << file.target << "errno" << errno;
            emit message(file.failureMessage);
            break;
        }
        ++count;
        TestHooks::step("staged file moved");
    }
    syncFolders();
    TestHooks::step("folders synced");
    emit moved(count);
    return count == m_Staged.size();
}

bool InstallBatchFunc::flush()
{
    // One flush per file system that holds a staged file; usually the installation's only one.
    QSet<dev_t> flushed;
    for (const QString &folder : qAsConst(m_Folders)) {
        const int fd = openFolder(folder);
        struct stat status;
        bool ok = fd >= 0 && ::fstat(fd, &status) == 0;
        const bool done = ok && flushed.contains(status.st_dev);
        ok = ok && (done || ::syncfs(fd) == 0);
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        if (!ok) {
            // The staged files may not be whole on disk: none may take its target's name.
            emit message(
                QStringLiteral("Could not flush the new files in %1 to disk (errno %2)").arg(folder).arg(error));
            return false;
        }
        flushed.insert(status.st_dev);
    }
    return true;
}

void InstallBatchFunc::syncFolders()
{
    // A folder that cannot be synced is no reason to fail: its renames are done and become
    // durable with the file system's next commit.
    for (const QString &folder : qAsConst(m_Folders)) {
        const int fd = openFolder(folder);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
}
