// Defines the file steps of the publisher tool on zlib, the engine's writer and POSIX folders.
#include "releasefiles.h"

#include "files.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const size_t kPiece = 1 << 20;

class InputFile
{
public:
    explicit InputFile(const std::string &path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~InputFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isOpen() const { return m_fd >= 0; }
    // Bytes read, 0 at the end, -1 on error.
    ssize_t read(uint8_t *buffer, size_t size)
    {
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, size);
            if (n >= 0 || errno != EINTR)
                return n;
        }
    }

private:
    int m_fd;
};

// The bytes of a gzip file, member after member. inflate itself rather than gzread: gzread ends
// quietly, as if at the end, when a stream cut short happens to end where one of its reads filled
// the buffer.
class GunzipReader
{
public:
    explicit GunzipReader(InputFile &input) : m_input(input), m_in(kPiece)
    {
        std::memset(&m_stream, 0, sizeof m_stream);
        m_ready = inflateInit2(&m_stream, 15 + 16) == Z_OK;
    }
    ~GunzipReader()
    {
        if (m_ready)
            inflateEnd(&m_stream);
    }
    bool isReady() const { return m_ready; }
    // Bytes decompressed, 0 at the end of the last member, -1 when the input cannot be read, is
    // no gzip data or ends before its last member does.
    ssize_t read(uint8_t *buffer, size_t size)
    {
        for (;;) {
            if (m_stream.avail_in == 0 && !m_inputEnded) {
                const ssize_t n = m_input.read(m_in.data(), m_in.size());
                if (n < 0)
                    return -1;
                m_inputEnded = n == 0;
                m_stream.next_in = m_in.data();
                m_stream.avail_in = static_cast<uInt>(n);
            }
            if (m_status == Z_STREAM_END) {
                if (m_stream.avail_in == 0)
                    return 0;
                // Another member follows, as in files joined with cat.
                inflateReset(&m_stream);
            }
            m_stream.next_out = buffer;
            m_stream.avail_out = static_cast<uInt>(size);
            m_status = inflate(&m_stream, Z_NO_FLUSH);
            const size_t produced = size - m_stream.avail_out;
            if ((m_status != Z_OK && m_status != Z_STREAM_END && m_status != Z_BUF_ERROR) ||
                (m_status == Z_BUF_ERROR && produced == 0 && m_inputEnded))
                return -1;
            if (produced > 0)
                return static_cast<ssize_t>(produced);
        }
    }

private:
    InputFile &m_input;
    std::vector<uint8_t> m_in;
    z_stream m_stream;
    bool m_ready = false;
    bool m_inputEnded = false;
    int m_status = Z_OK;
};

// Copies every piece that `read` yields (bytes, 0 at the end, -1 on error) into `output` and commits it.
template <typename Read>
bool pumpInto(mvpatch::ReplacementFile &output, Read read, const std::string &from, const std::string &to,
              const char *readError, std::string &error)
{
    std::vector<uint8_t> buffer(kPiece);
    for (;;) {
        const ssize_t n = read(buffer.data(), buffer.size());
        if (n < 0) {
            error = from + readError;
            return false;
        }
        if (n == 0)
            break;
        if (!output.Write(buffer.data(), static_cast<size_t>(n))) {
            error = to + ": write error";
            return false;
        }
    }
    if (!output.Commit()) {
        error = to + ": cannot write";
        return false;
    }
    return true;
}

} // namespace

uint64_t maxContainerFileSize()
{
    const uint64_t limit = 0xFFFFFFFFull;
#ifdef MV3_TEST_HOOKS
    static const uint64_t lowered = [limit] {
        const char *text = std::getenv("MV3_TEST_MAX_CONTAINER_SIZE");
        if (!text || *text < '0' || *text > '9')
            return limit;
        char *end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(text, &end, 10);
        // Only ever lower: a larger value would let a container declare a size it cannot hold.
        return *end == '\0' && errno == 0 && value < limit ? uint64_t(value) : limit;
    }();
    return lowered;
#else
    return limit;
#endif
}

std::string gzipReason(uint64_t size)
{
    return std::to_string(size) + " bytes, larger than a container holds (" + std::to_string(maxContainerFileSize()) +
           "), packed with gzip";
}

bool copyReleaseFile(const std::string &from, const std::string &to, std::string &error, mvpatch::Durability durability)
{
    InputFile input(from);
    mvpatch::ReplacementFile output(to, mvpatch::ReplacementFile::kKeepMode, durability);
    if (!input.isOpen() || !output.IsOpen()) {
        error = (input.isOpen() ? to : from) + ": " + std::strerror(errno);
        return false;
    }
    return pumpInto(
        output, [&input](uint8_t *buffer, size_t size) { return input.read(buffer, size); }, from, to, ": read error",
        error);
}

bool gzipReleaseFile(const std::string &from, const std::string &to, std::string &error, mvpatch::Durability durability)
{
    InputFile input(from);
    mvpatch::ReplacementFile output(to, mvpatch::ReplacementFile::kKeepMode, durability);
    if (!input.isOpen() || !output.IsOpen()) {
        error = (input.isOpen() ? to : from) + ": cannot open";
        return false;
    }
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    // 15 + 16: a gzip wrapper with zlib's minimal header (no name, time stamp 0).
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        error = "zlib: cannot start compression";
        return false;
    }
    std::unique_ptr<z_stream, int (*)(z_stream *)> guard(&stream, deflateEnd);
    std::vector<uint8_t> in(kPiece), out(kPiece);
    int flush = Z_NO_FLUSH;
    while (flush != Z_FINISH) {
        const ssize_t n = input.read(in.data(), in.size());
        if (n < 0) {
            error = from + ": read error";
            return false;
        }
        flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = in.data();
        stream.avail_in = static_cast<uInt>(n);
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            if (deflate(&stream, flush) == Z_STREAM_ERROR) {
                error = "zlib: compression failed";
                return false;
            }
            if (!output.Write(out.data(), out.size() - stream.avail_out)) {
                error = to + ": write error";
                return false;
            }
        } while (stream.avail_out == 0);
    }
    if (!output.Commit()) {
        error = to + ": cannot write";
        return false;
    }
    return true;
}

bool gunzipReleaseFile(const std::string &from, const std::string &to, std::string &error,
                       mvpatch::Durability durability)
{
    InputFile input(from);
    mvpatch::ReplacementFile output(to, mvpatch::ReplacementFile::kKeepMode, durability);
    if (!input.isOpen() || !output.IsOpen()) {
        error = (input.isOpen() ? to : from) + ": " + std::strerror(errno);
        return false;
    }
    GunzipReader reader(input);
    if (!reader.isReady()) {
        error = "zlib: cannot start decompression";
        return false;
    }
    return pumpInto(
        output, [&reader](uint8_t *buffer, size_t size) { return reader.read(buffer, size); }, from, to,
        ": corrupt gzip data", error);
}

namespace {

// Makes folder and what it lacks above it, from the deepest folder that exists down: a new
// folder deep in a tree costs a mkdir or two, not one per level from the root.
bool makeFolders(const std::string &folder, std::string &error)
{
    if (::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST)
        return true;
    const size_t slash = folder.rfind('/');
    if (errno == ENOENT && slash != std::string::npos && slash > 0) {
        if (!makeFolders(folder.substr(0, slash), error))
            return false;
        if (::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST)
            return true;
    }
    error = folder + ": " + std::strerror(errno);
    return false;
}

} // namespace

bool makeParentFolders(const std::string &path, std::string &error)
{
    // Most files go to a folder that an earlier one made: one look instead of a mkdir.
    const size_t last = path.rfind('/');
    if (last == std::string::npos || last == 0)
        return true;
    struct stat status;
    const std::string folder = path.substr(0, last);
    if (::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        return true;
    return makeFolders(folder, error);
}

bool listFolder(const std::string &path, std::vector<std::string> &names, std::string &error)
{
    names.clear();
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) {
        error = path + ": cannot read folder (" + std::strerror(errno) + ")";
        return false;
    }
    errno = 0;
    while (const dirent *entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    if (errno != 0) {
        error = path + ": cannot read folder (" + std::strerror(errno) + ")";
        return false;
    }
    std::sort(names.begin(), names.end());
    return true;
}

void removeTree(const std::string &path)
{
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0)
        return;
    if (S_ISDIR(status.st_mode)) {
        // What cannot be listed stays; rmdir then fails and leaves the folder, as it must.
        std::vector<std::string> names;
        std::string ignored;
        listFolder(path, names, ignored);
        for (const std::string &name : names)
            removeTree(path + "/" + name);
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}
