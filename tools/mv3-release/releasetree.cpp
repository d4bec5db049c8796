// Defines ReleaseTree: the walk of a release folder, the name rules and the install manifest.
#include "releasetree.h"

#include "releasefiles.h"
#include "sha512.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUtf8(const std::string &text)
{
    // Each lead byte fixes the number of continuation bytes, whose low six bits are appended to
    // the code point. For example, 0xC3 0xA9 gives extra 1 and cp 0x03, then (0x03 << 6) | 0x29 =
    // 0xE9.
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        int extra;
        uint32_t cp;
        if (c < 0x80) {
            ++p;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // Fewer than extra bytes after the lead byte means a truncated sequence: a lone 0xC3 at
        // the end has end - p = 1 <= 1.
        if (end - p <= extra)
            return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // The minimum for each length refuses overlong forms: 0xC0 0x80 decodes to 0, below 0x80.
        // 0xED 0xA0 0x80 decodes to 0xD800, a surrogate, and 0xF4 0x90 0x80 0x80 decodes to
        // 0x110000, past the limit.
        static const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += extra + 1;
    }
    return true;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t';
}

std::vector<std::string> splitFields(const std::string &line)
{
    std::vector<std::string> fields;
    // Extraction skips any white space the stream's locale knows, so a trailing "\r" from a CRLF
    // line is dropped along with spaces and tabs.
    std::istringstream in(line);
    std::string field;
    while (in >> field)
        fields.push_back(field);
    return fields;
}

} // namespace

std::string ReleaseTree::nameProblem(const std::string &path)
{
    // The rules are checked in order, and only the first one broken is reported.
    if (path.empty())
        return "empty name";
    if (!isUtf8(path))
        return "not valid UTF-8";
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes of 0x80 and above pass this test, since isUtf8 has already checked them.
        if (u < 0x20 || u == 0x7F)
            return "contains a control character";
        switch (c) {
        case '\\': return "contains a backslash";
        case '=': return "contains \"=\"";
        case ',': return "contains \",\"";
        case ':': return "contains \":\"";
        default: break;
        }
    }
    size_t start = 0;
    // Using <= lets a trailing slash produce a final empty component. For example, "a/" gives "a"
    // and then "" at start 2, which is refused. "/a" and "a//b" are refused the same way, so
    // absolute paths never pass.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        const std::string component = path.substr(start, slash - start);
        if (component.empty())
            return "has an empty component";
        if (component == "." || component == "..")
            return "has a \".\" or \"..\" component";
        if (isSpace(component.front()) || isSpace(component.back()))
            return "has a component that starts or ends with white space";
        // After the last component, slash equals the size, so start becomes size + 1 and the loop
        // ends.
        start = slash + 1;
    }
    // Tested on the whole path, so only the last component's ending counts: "x_patch_/y" passes.
    const std::string patchEnding = "_patch_";
    if (path.size() >= patchEnding.size() &&
        path.compare(path.size() - patchEnding.size(), patchEnding.size(), patchEnding) == 0)
        return "ends with \"_patch_\", which marks patch lines";
    return std::string();
}

std::string ReleaseTree::argumentProblem(const std::string &argument)
{
    if (!isUtf8(argument))
        return "not valid UTF-8";
    for (const char c : argument) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            return "contains a control character";
        if (c == ',' || c == '"' || c == '\\')
            return std::string("contains \"") + c + "\"";
    }
    // A single ":" is allowed in an argument; only the pair is refused. An empty argument passes
    // every test here.
    if (argument.find("::") != std::string::npos)
        return "contains \"::\"";
    return std::string();
}

std::vector<std::string> ReleaseTree::installProblems(const std::vector<std::pair<std::string, std::string>> &paths)
{
    std::vector<std::string> problems;
    // Maps each path to the first source that installs it.
    std::map<std::string, std::string> files;
    for (const auto &entry : paths) {
        // Matches only the top-level name: "sub/update.ini" passes.
        if (entry.first == "update.ini")
            problems.push_back("\"update.ini\" from " + entry.second +
                               " would overwrite the player's settings beside the updater");
        // insert keeps the first source. The same path from the same source again is not a
        // problem; from another source, each later repeat is reported.
        const auto inserted = files.insert(entry);
        if (!inserted.second && inserted.first->second != entry.second)
            problems.push_back("\"" + entry.first + "\" is installed twice, from " + inserted.first->second +
                               " and from " + entry.second);
    }
    // A file "a" and a path "a/b" cannot both exist, whichever of them is installed first.
    for (const auto &file : files) {
        // Each slash marks a folder prefix to look up. For example, with files "a" and "a/b/c",
        // the prefixes of "a/b/c" are "a" and "a/b", and "a" gives one problem. Because every path
        // is visited, install order does not matter.
        for (size_t slash = file.first.find('/'); slash != std::string::npos; slash = file.first.find('/', slash + 1)) {
            const auto above = files.find(file.first.substr(0, slash));
            if (above != files.end())
                problems.push_back("\"" + file.first + "\" from " + file.second + " needs a folder where \"" +
                                   above->first + "\" from " + above->second + " is a file");
        }
    }
    return problems;
}

bool ReleaseTree::scan(const std::string &root, std::string &error)
{
    // Everything is reset before the root is checked, so a failed scan leaves no files from an
    // earlier scan.
    m_root = root;
    m_files.clear();
    m_index.clear();
    m_manifest = ReleaseManifest();
    struct stat status;
    // stat follows links, so the root itself may be a link to a folder, unlike the entries below
    // it, which walk() checks with lstat.
    if (::stat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        error = root + ": not a readable folder";
        return false;
    }
    if (!walk(std::string(), error))
        return false;
    // The walk's depth-first order is not path order. Root names "a" (a folder holding "b") and
    // "a-c" walk as "a/b" then "a-c", but "-" (0x2D) sorts before "/" (0x2F). std::string compares
    // bytes as unsigned.
    std::sort(m_files.begin(), m_files.end(),
              [](const ReleaseFile &a, const ReleaseFile &b) { return a.path < b.path; });
    // The index is built after sorting, so each position is final.
    for (size_t i = 0; i < m_files.size(); ++i)
        m_index[m_files[i].path] = i;
    return true;
}

bool ReleaseTree::walk(const std::string &relative, std::string &error)
{
    const std::string folder = relative.empty() ? m_root : m_root + "/" + relative;
    std::vector<std::string> names;
    if (!listFolder(folder, names, error))
        return false;
    for (const std::string &name : names) {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        const std::string absolute = m_root + "/" + path;
        // The manifest is skipped only at the top; a file of that name in a subfolder is a release
        // file.
        if (relative.empty() && name == manifestName())
            continue;
        // The relative path is checked before lstat, so a refused name fails even when the entry
        // is not a regular file.
        const std::string problem = nameProblem(path);
        if (!problem.empty()) {
            error = absolute + ": file name refused: " + problem;
            return false;
        }
        struct stat status;
        // lstat reports a link as a link instead of following it.
        if (::lstat(absolute.c_str(), &status) != 0) {
            error = absolute + ": " + std::strerror(errno);
            return false;
        }
        if (S_ISLNK(status.st_mode)) {
            error = absolute + ": symbolic links are refused in a release folder";
            return false;
        }
        if (S_ISDIR(status.st_mode)) {
            if (!walk(path, error))
                return false;
        } else if (S_ISREG(status.st_mode)) {
            if (::access(absolute.c_str(), R_OK) != 0) {
                error = absolute + ": not readable";
                return false;
            }
            ReleaseFile file;
            file.path = path;
            file.absolutePath = absolute;
            file.size = static_cast<uint64_t>(status.st_size);
            // Device and inode are kept so that hard-linked files can be recognised.
            file.device = static_cast<uint64_t>(status.st_dev);
            file.inode = static_cast<uint64_t>(status.st_ino);
            m_files.push_back(file);
        } else {
            error = absolute + ": not a regular file or folder";
            return false;
        }
    }
    return true;
}

const ReleaseFile *ReleaseTree::find(const std::string &path) const
{
    const auto it = m_index.find(path);
    // The pointer addresses m_files, so it holds only until the next scan() changes that vector.
    return it == m_index.end() ? nullptr : &m_files[it->second];
}

bool ReleaseTree::readManifest(std::string &error)
{
    const std::string path = m_root + "/" + manifestName();
    struct stat status;
    // When lstat fails, there is no manifest: m_manifest stays as scan() left it, and the call
    // succeeds. scan() must run first, since find() uses its index.
    if (::lstat(path.c_str(), &status) != 0)
        return true;
    // lstat refuses a link in the manifest's place; the limit is 1048576 bytes.
    if (!S_ISREG(status.st_mode) || status.st_size > 1024 * 1024) {
        error = path + ": the manifest must be a regular file of at most 1 MiB";
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot read the manifest";
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        const std::vector<std::string> fields = splitFields(line);
        // fields[0] is never empty, since extraction yields non-empty words. "#" comments only as
        // the first character of the first field, so "plain x # note" has four fields and is an
        // error.
        if (fields.empty() || fields[0][0] == '#')
            continue;
        const std::string &kind = fields[0];
        // A plain line needs exactly two fields, and the path must match a scanned file's relative
        // path exactly.
        if (kind == "plain" && fields.size() == 2) {
            if (!find(fields[1])) {
                error = where + "\"" + fields[1] + "\" is not a file of the release";
                return false;
            }
            m_manifest.plain.push_back(fields[1]);
        } else if ((kind == "preinstall" || kind == "postinstall") && fields.size() >= 3 &&
                   (fields[2] == "required" || fields[2] == "optional")) {
            ReleaseCommand command;
            command.command = fields[1];
            command.optional = fields[2] == "optional";
            command.arguments.assign(fields.begin() + 3, fields.end());
            if (!find(command.command)) {
                error = where + "command \"" + command.command + "\" is not a file of the release";
                return false;
            }
            for (const std::string &argument : command.arguments) {
                const std::string problem = argumentProblem(argument);
                if (!problem.empty()) {
                    error = where + "argument \"" + argument + "\" refused: " + problem;
                    return false;
                }
            }
            // Repeats are checked within one list only, so a command may appear in both preinstall
            // and postinstall.
            auto &list = kind == "preinstall" ? m_manifest.preinstall : m_manifest.postinstall;
            for (const ReleaseCommand &other : list) {
                if (other.command == command.command) {
                    error = where + "command \"" + command.command + "\" is listed twice in " + kind;
                    return false;
                }
            }
            list.push_back(command);
            // Every command is also shipped unchanged, so it joins the plain paths.
            m_manifest.plain.push_back(command.command);
        } else {
            error = where + "expected \"plain PATH\" or \"preinstall|postinstall COMMAND required|optional "
                            "[ARGUMENT...]\"";
            return false;
        }
    }
    // Sorting and then removing neighbours drops repeats, such as a command that is also listed as
    // plain.
    std::sort(m_manifest.plain.begin(), m_manifest.plain.end());
    m_manifest.plain.erase(std::unique(m_manifest.plain.begin(), m_manifest.plain.end()), m_manifest.plain.end());
    return true;
}

bool sha512File(const std::string &path, std::string &hex)
{
    QString digest;
    // The path's bytes are turned into a QString with Qt's local file-name decoding before
    // hashing; any result other than Ok fails.
    if (Sha512::hashFile(QFile::decodeName(QByteArray::fromStdString(path)), digest) != Sha512::Ok)
        return false;
    hex = digest.toStdString();
    return true;
}
