// Defines LinkSafety: a walk from "/" that resolves links one at a time and checks who can change each step.
#include "linksafety.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The kernel's own limit on links in one path resolution.
const int kMaxLinks = 40;

bool ownedByUserOrRoot(const struct stat &st)
{
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

// Anybody but the owner could rename or replace what the folder holds.
bool writableByOthers(const struct stat &st)
{
    if (!(st.st_mode & (S_IWGRP | S_IWOTH)))
        return false;
    // In a sticky folder of root only an entry's owner may rename or remove it.
    return !((st.st_mode & S_ISVTX) && st.st_uid == 0);
}

bool checkFolder(const QString &path, const struct stat &st, QString *why)
{
    if (!ownedByUserOrRoot(st)) {
        *why = QStringLiteral("%1 belongs to another user").arg(path);
        return false;
    }
    if (writableByOthers(st)) {
        *why = QStringLiteral("%1 can be changed by other users").arg(path);
        return false;
    }
    return true;
}

QStringList components(const QString &path)
{
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

QString parentOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

} // namespace

bool LinkSafety::isSafeFolderLink(const QString &linkPath, QString *why)
{
    struct stat st;
    if (::lstat("/", &st) != 0 || !checkFolder(QStringLiteral("/"), st, why))
        return false;
    QStringList todo = components(linkPath);
    QString current = QStringLiteral("/");
    int links = 0;
    while (!todo.isEmpty()) {
        const QString name = todo.takeFirst();
        if (name == QLatin1String("."))
            continue;
        if (name == QLatin1String("..")) {
            // Every folder above current was checked on the way down to it.
            current = parentOf(current);
            continue;
        }
        const QString next = current == QLatin1String("/") ? current + name : current + QLatin1Char('/') + name;
        const QByteArray encoded = QFile::encodeName(next);
        if (::lstat(encoded.constData(), &st) != 0) {
            *why = QStringLiteral("%1 does not exist").arg(next);
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            if (!ownedByUserOrRoot(st)) {
                *why = QStringLiteral("%1 belongs to another user").arg(next);
                return false;
            }
            if (++links > kMaxLinks) {
                *why = QStringLiteral("%1 leads through too many links").arg(linkPath);
                return false;
            }
            QByteArray target(PATH_MAX, '\0');
            const ssize_t length = ::readlink(encoded.constData(), target.data(), size_t(target.size()));
            if (length <= 0 || length >= target.size()) {
                *why = QStringLiteral("%1 cannot be read").arg(next);
                return false;
            }
            const QString resolved = QFile::decodeName(target.left(int(length)));
            if (resolved.startsWith(QLatin1Char('/')))
                current = QStringLiteral("/");
            todo = components(resolved) + todo;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            *why = QStringLiteral("%1 is not a folder").arg(next);
            return false;
        }
        if (!checkFolder(next, st, why))
            return false;
        current = next;
    }
    return true;
}
