// Defines RelativePath: containment and ancestry of the product ini's relative paths.
#include "relativepath.h"

#include <QStringList>

// Splitting on "/" gives an empty part for a leading, trailing or doubled slash, so "/a", "a/" and
// "a//b" fail the empty check below.
bool RelativePath::isContained(const QString &path)
{
    if (path.isEmpty() || path.contains(QChar(0)))
        return false;
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

bool RelativePath::isParentOf(const QString &ancestor, const QString &path)
{
    // The length test keeps at() in range and needs a name after the slash: "a" is a parent of
    // "a/b" (3 > 2), but not of "a/" (2 > 2 fails).
    return path.size() > ancestor.size() + 1 && path.startsWith(ancestor) &&
           path.at(ancestor.size()) == QLatin1Char('/');
}
