// Defines the update plan's comparisons and debug output.
#include "updateplan.h"

#include <QDebug>

bool DownloadEntry::operator==(const DownloadEntry &o) const
{
    // All four fields must match; QString comparison is case-sensitive, so the same digest written
    // in upper and lower case compares unequal.
    return section == o.section && fileName == o.fileName && sha512 == o.sha512 && size == o.size;
}

bool ReplaceEntry::operator==(const ReplaceEntry &o) const
{
    // Every field counts, so the same file planned once with a patch and once without compares
    // unequal.
    return section == o.section && fileName == o.fileName && sha512 == o.sha512 && size == o.size &&
           targetName == o.targetName && patchName == o.patchName && downloadSha512 == o.downloadSha512;
}

bool DeleteEntry::operator==(const DeleteEntry &o) const
{
    return path == o.path && recursive == o.recursive;
}

bool InstallCommand::operator==(const InstallCommand &o) const
{
    // The listed flag and both digests count as well, not only what is run.
    return command == o.command && arguments == o.arguments && required == o.required && listed == o.listed &&
           sha512 == o.sha512 && packedSha512 == o.packedSha512;
}

void UpdatePlan::clear()
{
    downloads.clear();
    replacements.clear();
    deletions.clear();
    preInstallCommands.clear();
    postInstallCommands.clear();
}

// True only when all five lists are empty; a plan holding only deletions or only commands is not
// empty.
bool UpdatePlan::isEmpty() const
{
    return downloads.isEmpty() && replacements.isEmpty() && deletions.isEmpty() && preInstallCommands.isEmpty() &&
           postInstallCommands.isEmpty();
}

QDebug operator<<(QDebug debug, const DownloadEntry &e)
{
    // The saver restores the stream's spacing when it goes out of scope, so nospace() does not
    // carry over to later output on the same QDebug.
    QDebugStateSaver saver(debug);
    debug.nospace() << "DownloadEntry(" << e.section << ", " << e.fileName << ", " << e.sha512 << ", " << e.size << ')';
    return debug;
}

QDebug operator<<(QDebug debug, const ReplaceEntry &e)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "ReplaceEntry(" << e.section << ", " << e.fileName << ", " << e.sha512 << ", " << e.size << ", "
                    << e.targetName << ", " << e.patchName << ", " << e.downloadSha512 << ')';
    return debug;
}

QDebug operator<<(QDebug debug, const DeleteEntry &e)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "DeleteEntry(" << e.path << ", " << e.recursive << ')';
    return debug;
}

QDebug operator<<(QDebug debug, const InstallCommand &e)
{
    QDebugStateSaver saver(debug);
    // Only command, arguments and required are printed; listed and both digests are left out of
    // the output.
    debug.nospace() << "InstallCommand(" << e.command << ", " << e.arguments << ", " << e.required << ')';
    return debug;
}
