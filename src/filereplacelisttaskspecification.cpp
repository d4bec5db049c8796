// Defines FileReplaceListTaskSpecification: paths cleared, directories created, entries installed, all undone on
// failure.
#include "filereplacelisttaskspecification.h"

#include "asyncrun.h"
#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "filereplacetaskspecification.h"
#include "installbatchfunc.h"
#include "productini.h"
#include "slowfileopspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>

namespace {

// "a" is a parent of "a/b", not of "ab".
bool isParentOf(const QString &ancestor, const QString &path)
{
    return path.size() > ancestor.size() + 1 && path.startsWith(ancestor) &&
           path.at(ancestor.size()) == QLatin1Char('/');
}

} // namespace

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(const QList<ReplaceEntry> *replacements,
                                                                   QList<DeleteEntry> *deletions, Configuration *config,
                                                                   QObject *parent, qreal weight)
    : ComposedTaskSpecification(2, parent, weight), m_Replacements(replacements), m_Deletions(deletions),
      m_Config(config)
{
}

void FileReplaceListTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

bool FileReplaceListTaskSpecification::namesAreContained()
{
    // Every name comes from the product ini; none may lead out of its directory.
    for (const ReplaceEntry &entry : *m_Replacements) {
        QStringList names{entry.fileName, entry.installedName()};
        if (entry.isPatch())
            names << entry.patchName;
        for (const QString &name : qAsConst(names)) {
            if (!ProductIni::isSafeRelativePath(name)) {
                emit message(QStringLiteral("Invalid file name %1").arg(name));
                return false;
            }
        }
    }
    return true;
}

bool FileReplaceListTaskSpecification::putAside(const QString &relativePath)
{
    const QString path = m_Config->m_installDir + QLatin1Char('/') + relativePath;
    const QString aside = SlowFileOpSpecification::savedCopyPath(path);
    if (std::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) != 0) {
        emit message(QStringLiteral("Could not rename '%1' to '%2'").arg(path, aside));
        return false;
    }
    qDebug() << "Put aside for a path of the other kind:" << path << "->" << aside;
    m_Journal.append(RollbackData::savedCopy(path, aside));
    return true;
}

bool FileReplaceListTaskSpecification::clearInstalledPaths()
{
    QSet<QString> installed;
    QSet<QString> parents;
    for (const ReplaceEntry &entry : *m_Replacements) {
        const QString name = entry.installedName();
        installed.insert(name);
        for (int slash = name.indexOf(QLatin1Char('/')); slash > 0; slash = name.indexOf(QLatin1Char('/'), slash + 1))
            parents.insert(name.left(slash));
    }
    QList<QString> deleted;
    if (m_Deletions) {
        for (const DeleteEntry &entry : qAsConst(*m_Deletions))
            deleted << QDir::cleanPath(entry.path);
    }
    const auto listedForDeletion = [&deleted](const QString &path) {
        return std::any_of(deleted.cbegin(), deleted.cend(),
                           [&path](const QString &d) { return d == path || isParentOf(d, path); });
    };

    // The release replaces a folder by a file or a file by a folder, and says so by deleting the
    // old one: the old entry is put aside (restorable) before anything is installed there.
    // Outermost first, so nothing inside a path that was put aside is looked at again.
    QStringList parentList = parents.values();
    std::sort(parentList.begin(), parentList.end());
    for (const QString &parent : qAsConst(parentList)) {
        const QFileInfo info(m_Config->m_installDir + QLatin1Char('/') + parent);
        if ((info.exists() || info.isSymLink()) && !info.isDir() && listedForDeletion(parent) && !putAside(parent))
            return false;
    }
    QStringList installedList = installed.values();
    std::sort(installedList.begin(), installedList.end());
    for (const QString &name : qAsConst(installedList)) {
        const QFileInfo info(m_Config->m_installDir + QLatin1Char('/') + name);
        if (info.isDir() && !info.isSymLink() && listedForDeletion(name) && !putAside(name))
            return false;
    }

    // What this step installs, and the folders holding it, are never deleted afterwards.
    if (m_Deletions) {
        for (int i = m_Deletions->size() - 1; i >= 0; --i) {
            const QString path = QDir::cleanPath(m_Deletions->at(i).path);
            if (installed.contains(path) || parents.contains(path)) {
                qDebug() << "Not deleting installed path" << path;
                m_Deletions->removeAt(i);
            }
        }
    }
    return true;
}

void FileReplaceListTaskSpecification::makeSubtasksAndStart()
{
    emit message(QStringLiteral("Starting file updates"));
    if (!namesAreContained() || !clearInstalledPaths()) {
        // Paths already put aside go back; no child ever started.
        state = Running;
        m_DoneReported = true;
        emit message(QStringLiteral("rolling back file updates"));
        m_Journal.rollbackAll(this);
        setFailed();
        return;
    }

    QSet<QString> seen;
    QStringList missing;
    for (const ReplaceEntry &entry : *m_Replacements) {
        const QString dir = QFileInfo(m_Config->m_installDir + QLatin1Char('/') + entry.installedName()).path();
        if (seen.contains(dir))
            continue;
        seen.insert(dir);
        if (!QFileInfo(dir).isDir())
            missing << dir;
    }
    std::sort(missing.begin(), missing.end());
    const int n = m_Replacements->size();
    const qreal entryShare = missing.isEmpty() ? 1.0 : 0.9;
    for (const QString &dir : qAsConst(missing))
        addSubTask(new DirCreateTaskSpecification(dir, &m_Journal, this, 0.1 / missing.size()));
    for (const ReplaceEntry &entry : *m_Replacements) {
        auto *replace = new FileReplaceTaskSpecification(entry, &m_Journal, m_Config, this, entryShare / n);
        replace->setBatch(&m_Staged);
        addSubTask(replace);
    }
    state = Running;
    startSubtasks();
}

void FileReplaceListTaskSpecification::discardStaged()
{
    for (const StagedFile &staged : qAsConst(m_Staged))
        staged.discard();
    m_Staged.clear();
}

void FileReplaceListTaskSpecification::undoStep()
{
    emit message(QStringLiteral("rolling back file updates"));
    // Staged files first: they may lie in folders that the journal removes.
    discardStaged();
    m_Journal.rollbackAll(this);
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    if (combinedState() != Finished) {
        undoStep();
        ComposedTaskSpecification::subtasksDone();
        return;
    }
    if (m_Staged.isEmpty()) {
        onBatchDone(true);
        return;
    }
    // Two syncs per file cost more than the rest of the installation together; one flush for
    // the whole step keeps the same guarantee (see InstallBatchFunc::run).
    emit message(QStringLiteral("Moving %1 new files into place").arg(m_Staged.size()));
    auto *func = new InstallBatchFunc(m_Staged);
    func->setSpent(spentDownloads());
    connect(func, &InstallBatchFunc::moved, this, &FileReplaceListTaskSpecification::onMoved, Qt::QueuedConnection);
    connect(func, &ASyncFunc::runResult, this, &FileReplaceListTaskSpecification::onBatchDone, Qt::QueuedConnection);
    connect(func, &ASyncFunc::message, this, &TaskSpecification::message, Qt::QueuedConnection);
    QThreadPool::globalInstance()->start(new ASyncRun(func), 0);
}

QStringList FileReplaceListTaskSpecification::spentDownloads() const
{
    QSet<QString> kept;
    if (m_LaterCommands) {
        for (const InstallCommand &command : *m_LaterCommands)
            kept.insert(QDir::cleanPath(command.command));
    }
    QSet<QString> seen;
    QStringList paths;
    for (const ReplaceEntry &entry : *m_Replacements) {
        // A plain file is installed under its own name, which may be one of the running
        // updater's files in that folder: only packed downloads and patches go.
        if (!entry.hasTargetName())
            continue;
        // Entries may share a download; the names were checked to stay inside the folder.
        const QString name = QDir::cleanPath(entry.isPatch() ? entry.patchName : entry.fileName);
        if (kept.contains(name) || seen.contains(name))
            continue;
        seen.insert(name);
        paths << m_Config->m_tempDir + QLatin1Char('/') + name;
    }
    return paths;
}

void FileReplaceListTaskSpecification::onMoved(int count)
{
    // Journalled in the order of the moves, so that an undo takes the last one back first.
    count = qBound(0, count, m_Staged.size());
    for (int i = 0; i < count; ++i)
        m_Staged.at(i).journalMove(&m_Journal);
    m_Staged = m_Staged.mid(count);
}

void FileReplaceListTaskSpecification::onBatchDone(bool ok)
{
    if (!ok) {
        undoStep();
        setFailed();
        return;
    }
    if (!m_Journal.commit())
        qDebug() << "Some kept previous contents could not be removed";
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceListTaskSpecification::reset()
{
    QThreadPool::globalInstance()->waitForDone();
    discardStaged();
    deleteSubTasks();
    m_Journal.rollbackAll(this);
    ComposedTaskSpecification::reset();
}
