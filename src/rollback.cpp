// Defines the undo of journalled file, rename and directory changes.
#include "rollback.h"

#include "testhooks.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>

#include <utility>

RollbackData::RollbackData(int op, const QString &oldPath, const QString &newPath)
    : m_Path(newPath), m_OldPath(oldPath), m_Op(op)
{
    if (op != FILE_RENAME)
        qFatal("ASSERT: \"op==FILE_RENAME\" in RollbackData");
}

RollbackData::RollbackData(int op, const QString &path) : m_Path(path), m_Op(op)
{
    // An entry from this constructor has an empty m_OldPath, so a rename made here would have
    // nothing to rename back to.
    if (op == FILE_RENAME)
        qFatal("ASSERT: \"op!=FILE_RENAME\" in RollbackData");
}

RollbackData RollbackData::savedCopy(const QString &original, const QString &copy)
{
    RollbackData data(FILE_RENAME, original, copy);
    data.m_SavedCopy = true;
    return data;
}

bool RollbackData::rollback(QObject *reportTo) const
{
    switch (m_Op) {
    case FILE_RENAME:
        // QFile::rename refuses an existing destination, so anything later created at m_OldPath
        // must already be undone; rollbackAll's newest-first order provides that.
        if (!QFile::rename(m_Path, m_OldPath)) {
            message(reportTo, QStringLiteral("warning: rollback rename %1 to %2 failed").arg(m_OldPath, m_Path));
            return false;
        }
        return true;
    case FILE_CREATE:
        if (!QFile::remove(m_Path)) {
            message(reportTo, QStringLiteral("warning: rollback create file %1 failed").arg(m_Path));
            return false;
        }
        return true;
    case DIR_CREATE: {
        // cleanPath drops a trailing slash, so "a/b/" gives parent "a" and name "b"; rmdir removes
        // only an empty directory, so newer entries inside it must be undone first.
        const QFileInfo info(QDir::cleanPath(m_Path));
        if (!info.dir().rmdir(info.fileName())) {
            message(reportTo, QStringLiteral("warning: rollback create dir %1 failed").arg(m_Path));
            return false;
        }
        return true;
    }
    default: qFatal("Should not reach here");
    }
    return false;
}

void RollbackData::message(QObject *target, const QString &text)
{
    if (!target)
        return;
    // Finds the member named "message" that takes one QString; a target without one only gets the
    // debug line.
    if (!QMetaObject::invokeMethod(target, "message", Q_ARG(QString, text)))
        qDebug() << "Warning: message signal was not found in RollbackData::message";
}

bool RollbackDataList::rollbackAll(QObject *reportTo)
{
    bool ok = true;
    while (!isEmpty()) {
        // A failed undo is only recorded, and that entry is dropped anyway, so older entries are
        // still undone.
        if (!takeLast().rollback(reportTo))
            ok = false;
    }
    return ok;
}

bool RollbackDataList::commit()
{
    bool ok = true;
    for (const RollbackData &data : std::as_const(*this)) {
        // Only saved copies are deleted here; created files and directories are the changes that
        // stand.
        if (!data.m_SavedCopy)
            continue;
        const QFileInfo info(data.m_Path);
        // A dangling link reports exists() as false but still has to be removed, so isSymLink() is
        // tested too.
        if (!info.exists() && !info.isSymLink())
            continue;
        // A directory put aside for a file of the same name goes with its content; links inside
        // it are removed as links, never followed.
        const bool removed =
            info.isDir() && !info.isSymLink() ? QDir(data.m_Path).removeRecursively() : QFile::remove(data.m_Path);
        TestHooks::step("saved copy removed");
        if (!removed) {
            qDebug() << "Could not delete saved copy" << data.m_Path;
            ok = false;
        }
    }
    // Cleared even after a failed deletion, so rollbackAll afterwards undoes nothing.
    clear();
    return ok;
}
