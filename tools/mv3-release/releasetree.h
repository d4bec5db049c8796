// Declares ReleaseTree: the files of one release folder, their digests and its install manifest.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// One regular file of a release, by its path relative to the release folder ("bin/mv3client").
struct ReleaseFile {
    std::string path;
    std::string absolutePath;
    uint64_t size = 0;
    // Where the content lies: files of two trees on one inode (hard links) are hashed once.
    uint64_t device = 0;
    uint64_t inode = 0;
    // Lower-case hexadecimal SHA-512, filled by the builder once the tree is scanned.
    std::string sha512;
};

// One command of the manifest, run by the updater before or after it changes the installation.
struct ReleaseCommand {
    std::string command;
    std::vector<std::string> arguments;
    bool optional = false;
};

// The manifest "mv3-release.manifest" at the top of a release folder (never shipped itself):
//   preinstall  COMMAND required|optional [ARGUMENT...]
//   postinstall COMMAND required|optional [ARGUMENT...]
//   plain       PATH
// Blank lines and lines starting with "#" are skipped; fields are separated by spaces or tabs.
struct ReleaseManifest {
    std::vector<ReleaseCommand> preinstall;
    std::vector<ReleaseCommand> postinstall;
    // Paths shipped unchanged (two-field lines): every command, and the "plain" lines.
    std::vector<std::string> plain;
};

class ReleaseTree
{
public:
    static const char *manifestName() { return "mv3-release.manifest"; }

    // Walks root: regular files only, sorted by path bytes. A symbolic link, a special file, a
    // name the product ini cannot carry or an unreadable folder fails with a reason in error.
    bool scan(const std::string &root, std::string &error);
    // Reads the manifest when there is one; its commands and plain paths must be files of the tree.
    bool readManifest(std::string &error);

    const std::string &root() const { return m_root; }
    std::vector<ReleaseFile> &files() { return m_files; }
    const std::vector<ReleaseFile> &files() const { return m_files; }
    const ReleaseManifest &manifest() const { return m_manifest; }
    const ReleaseFile *find(const std::string &path) const;

    // Why a relative path cannot be a release file name; empty when it can. Refused: invalid
    // UTF-8, control characters, "\", "=", ",", ":", a component that is empty, "." or "..",
    // or starts or ends with white space, and the endings the product ini reserves ("_patch_").
    static std::string nameProblem(const std::string &path);
    // Why a manifest argument cannot be carried in an install line; empty when it can.
    static std::string argumentProblem(const std::string &argument);
    // Why these paths, each with what installs it, cannot all be installed into one folder: a path
    // installed twice, a path that needs a folder where another one is a file (the second phase
    // installs client and updater together, and runs from a folder holding the updater's files),
    // and "update.ini", the player's settings beside the updater. One text per problem.
    static std::vector<std::string> installProblems(const std::vector<std::pair<std::string, std::string>> &paths);

private:
    bool walk(const std::string &relative, std::string &error);

    std::string m_root;
    std::vector<ReleaseFile> m_files;
    std::map<std::string, size_t> m_index;
    ReleaseManifest m_manifest;
};

// SHA-512 of a regular file, computed as the updater computes it; false when it cannot be read.
bool sha512File(const std::string &path, std::string &hex);
