// Declares RelativePath, the test that a path from the product ini stays below its base directory.
#pragma once

#include <QString>

class RelativePath
{
public:
    // True for a non-empty relative path of plain names ("a/b.so"): no leading "/", no empty,
    // "." or ".." component, so joining it to a directory can never leave that directory.
    static bool isContained(const QString &path);
    // True when ancestor is a proper parent directory of path ("a" of "a/b", not of "ab").
    static bool isParentOf(const QString &ancestor, const QString &path);
};
