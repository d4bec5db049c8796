// Declares UpdatePlan and its entries: the five lists compiled from the product ini.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class QDebug;

// Every path below is relative: download and patch names to the temporary directory, installed
// names and delete paths to the installation directory. Compilation has checked each of them:
// never empty, never absolute, no "", "." or ".." component, no backslash and no NUL, and no
// installed path below a folder link that anybody but the player or root could redirect.

// One file to fetch from <section>/<fileName> below the version folder into the temporary
// directory as <fileName>.
struct DownloadEntry {
    QString section;
    // The file-line key, or the patch-line key when a patch was chosen.
    QString fileName;
    // Expected SHA-512 (hex, any case); empty means the file is checked by its ".sig" instead.
    QString sha512;
    quint64 size = 0;

    bool operator==(const DownloadEntry &other) const;
};

// One installed file to add, replace or patch.
struct ReplaceEntry {
    QString section;
    // The file-line key: the whole (possibly packed) download in the temporary directory.
    QString fileName;
    // Digest and size of the installed result; empty and 0 for a two-field line.
    QString sha512;
    quint64 size = 0;
    // Installed path of a five-field line; empty for a two-field line.
    QString targetName;
    // The patch file in the temporary directory when a patch was chosen; else empty.
    QString patchName;
    // Field 1 of the line, the digest of the whole download. A two-field line installs the
    // download unchanged, so this is what its installed file is checked against.
    QString downloadSha512;

    // Path relative to the installation directory.
    QString installedName() const { return targetName.isEmpty() ? fileName : targetName; }
    // The download is packed and must be unpacked.
    bool hasTargetName() const { return !targetName.isEmpty(); }
    bool isPatch() const { return !patchName.isEmpty(); }
    // Digest the installed file has once this entry is done: the result's for a five-field
    // line, the download's for a two-field line (which is installed unchanged).
    QString finalSha512(const QString &downloadSha512) const { return hasTargetName() ? sha512 : downloadSha512; }

    bool operator==(const ReplaceEntry &other) const;
};

// One installed path that exists and is to be deleted.
struct DeleteEntry {
    QString path;
    // Code 2: a directory with all its contents.
    bool recursive = false;

    bool operator==(const DeleteEntry &other) const;
};

// One program of the temporary directory to run before or after the installation changes.
struct InstallCommand {
    // File name relative to the temporary directory; compilation makes sure it is there or
    // planned for download.
    QString command;
    // "__MV3_DIR__" already replaced by the installation directory.
    QStringList arguments;
    bool required = true;
    // Set when a file line of the product ini names the command: only such a command runs, and
    // only once its file has passed the check against these digests.
    bool listed = false;
    // Digest of the program as it runs (field 3 of a five-field line, field 1 of a two-field one).
    QString sha512;
    // Field 1 of a five-field line: the temporary directory may hold the command packed, and it is
    // then unpacked to unpackedName() before it runs. Empty for a two-field line.
    QString packedSha512;

    // Where a packed command is unpacked, relative to the temporary directory.
    QString unpackedName() const { return command + QStringLiteral("_unpacked_"); }

    bool operator==(const InstallCommand &other) const;
};

// Owned by the main task; filled as a whole on the main thread when compilation succeeds and
// only read afterwards.
class UpdatePlan
{
public:
    void clear();
    bool isEmpty() const;

    QList<DownloadEntry> downloads;
    QList<ReplaceEntry> replacements;
    QList<DeleteEntry> deletions;
    QList<InstallCommand> preInstallCommands;
    QList<InstallCommand> postInstallCommands;
};

QDebug operator<<(QDebug debug, const DownloadEntry &entry);
QDebug operator<<(QDebug debug, const ReplaceEntry &entry);
QDebug operator<<(QDebug debug, const DeleteEntry &entry);
QDebug operator<<(QDebug debug, const InstallCommand &entry);
