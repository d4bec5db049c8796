// Defines FileDeleteTaskSpecification: delete without following unsafe links, tidy emptied parents.
#include "filedeletetaskspecification.h"

#include "linksafety.h"
#include "testhooks.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

FileDeleteTaskSpecification::FileDeleteTaskSpecification(bool mustSucceed, const QString &path, bool recursive,
                                                         QObject *parent, qreal weight, const QString &boundary)
    : FastFileOpTaskSpecification(path, nullptr, parent, weight), m_MustSucceed(mustSucceed), m_Recursive(recursive),
      m_Boundary(boundary.isEmpty() ? QString() : QDir::cleanPath(QFileInfo(boundary).absoluteFilePath()))
{
}

bool FileDeleteTaskSpecification::insideBoundary() const
{
    if (m_Boundary.isEmpty())
        return true;
    const QString path = QDir::cleanPath(QFileInfo(m_Path).absoluteFilePath());
    const QString prefix = m_Boundary.endsWith(QLatin1Char('/')) ? m_Boundary : m_Boundary + QLatin1Char('/');
    if (!path.startsWith(prefix) || path.size() == prefix.size())
        return false;
    // A link among the parents leads outside the installation: follow it only to a folder that the
    // player moved away (nobody else can redirect it), as the plan compiler checked before.
    for (QString at = QFileInfo(path).path(); at.size() > m_Boundary.size(); at = QFileInfo(at).path()) {
        QString why;
        if (QFileInfo(at).isSymLink() && !LinkSafety::isSafeFolderLink(at, &why)) {
            qDebug() << "Will not delete through" << at << why;
            return false;
        }
    }
    return true;
}

bool FileDeleteTaskSpecification::removeDirectory()
{
    if (m_Recursive) {
        // Entries that are links are unlinked, never entered.
        const bool ok = QDir(m_Path).removeRecursively();
        qDebug() << "Recursively deleted directory" << m_Path << ok;
        if (ok)
            emit message(QStringLiteral("Recursively deleted directory '%1'").arg(m_Path));
        return ok;
    }
    const QFileInfo info(QDir::cleanPath(m_Path));
    const bool ok = info.dir().rmdir(info.fileName());
    qDebug() << "Deleted directory" << m_Path << ok;
    if (ok) {
        emit message(QStringLiteral("Deleted directory '%1'").arg(m_Path));
        removeEmptiedParents();
    }
    return ok;
}

void FileDeleteTaskSpecification::removeEmptiedParents()
{
    if (m_Boundary.isEmpty())
        return;
    QString at = QFileInfo(QDir::cleanPath(QFileInfo(m_Path).absoluteFilePath())).path();
    const QString prefix = m_Boundary.endsWith(QLatin1Char('/')) ? m_Boundary : m_Boundary + QLatin1Char('/');
    while (at.startsWith(prefix) && at.size() > prefix.size()) {
        const QFileInfo info(at);
        // rmdir removes only empty directories; a link is not one and stays.
        if (info.isSymLink() || !info.dir().rmdir(info.fileName()))
            break;
        at = info.path();
    }
}

bool FileDeleteTaskSpecification::doOp()
{
    TestHooks::step("delete");
    const QFileInfo info(m_Path);
    bool ok;
    if (!info.exists() && !info.isSymLink()) {
        qDebug() << "Nothing to delete at" << m_Path;
        return true;
    }
    if (!insideBoundary()) {
        qDebug() << "Refused to delete outside the installation" << m_Path;
        ok = false;
    } else if (info.isDir() && !info.isSymLink()) {
        ok = removeDirectory();
    } else {
        // A link to a directory lands here too: the link goes, its target stays.
        ok = QFile::remove(m_Path);
        qDebug() << "Deleted file" << m_Path << ok;
        if (ok)
            emit message(QStringLiteral("Deleted file '%1'").arg(m_Path));
    }
    if (ok)
        return true;
    emit message(QStringLiteral("Could not delete '%1'").arg(m_Path));
    return !m_MustSucceed;
}
