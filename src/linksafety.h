// Declares LinkSafety, which decides whether a link inside the installation may be followed.
#pragma once

#include <QString>

class LinkSafety
{
public:
    // True when the folder link at linkPath may be installed through: the link, every link met on
    // the way to its target and every folder walked from "/" to the target (the target included)
    // belong to the running user or to root, and no folder can be changed by anybody else
    // (writable by group or others, unless it is root's and sticky, as "/tmp" is). Otherwise
    // false, and *why names the path at fault.
    static bool isSafeFolderLink(const QString &linkPath, QString *why);
};
