// Defines ReleaseCache: entry names and headers, checked reading, atomic writing, shard records and pruning.
#include "releasecache.h"

#include "files.h"
#include "releasefiles.h"
#include "releasetree.h"
#include "sha512.h"
#include "syncbatch.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The first line of every entry's header; readHeader reports any file whose first line differs as
// "not a cache entry".
const char kMagic[] = "mv3-release cache entry";
// Raised when the entry layout changes; the tool's version is in every key as well.
const char kFormat[] = "1";
// open writes this marker at the cache root, and prune refuses to touch a folder that lacks it.
const char kTagName[] = "CACHEDIR.TAG";
// Appended to an entry's path to name its checked note: fetch reads the note, markChecked writes
// it, and pruneFolder deletes a note whose entry is gone.
const char kCheckedSuffix[] = ".checked";
// The marker backup tools know: what is below can be made again.
const char kTag[] = "Signature: 8a477f597d28d172789f06886806bc55\n"
                    "# mv3-release build cache: containers and patches that a build can make again.\n";
// Bounds a header read. readHeader fails with "truncated header" when its three lines do not end
// within these bytes, and readSmallFile reads no more than this.
const size_t kMaxHeader = 4096;
// One mebibyte. store reads a smaller file in one go, and a larger one is streamed in pieces of
// this size.
const size_t kPiece = 1 << 20;

// Copy buffers fit the entry, up to kPiece: most entries of a game are small, and zeroing a whole
// piece for each cost a rebuild more than copying them.
size_t pieceFor(uint64_t size)
{
    // Clamped to at least 1 so a buffer is never empty. Examples: size 0 gives 1, size 300 gives
    // 300, and a 5 MiB entry gives 1048576.
    return static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(size, 1), kPiece));
}

std::string keyPrefix()
{
    // Every key starts with the tool version and the entry format. When either changes, every key
    // changes, so its hashed path changes too and old entries are reported as Missing rather than
    // Damaged.
    return std::string("mv3-release ") + MV3_TOOLS_VERSION + " cache " + kFormat + "; ";
}

std::string hexOf(const QByteArray &bytes)
{
    // Qt's toHex writes lowercase digits, which is what isHex accepts.
    return bytes.toHex().toStdString();
}

bool isHex(const std::string &text, size_t length)
{
    // Only lowercase digits pass, so a digest written in uppercase is rejected.
    if (text.size() != length)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool parseSize(const std::string &text, uint64_t &size)
{
    // At most 19 digits keeps the value below 10^19, which fits in uint64_t, so the multiply below
    // cannot overflow; an empty string is rejected.
    if (text.empty() || text.size() > 19)
        return false;
    size = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        size = size * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

class Descriptor
{
public:
    // Takes ownership of fd and closes it on scope exit. A failed open (negative fd) is stored as
    // is and never closed.
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

ssize_t readSome(int fd, uint8_t *buffer, size_t size)
{
    for (;;) {
        // Retries only when a signal interrupts the read. A short read is possible, 0 means end of
        // file, and -1 leaves errno set for the caller's message.
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// "mv3-release cache entry\n<key>\n<digest> <size>\n" or "...\nrefused 0\n".
std::string header(const std::string &key, const ReleaseCache::Result &result)
{
    // Example: a 3-byte result gives the magic line, the key line, then the 128 hex digits, a
    // space and "3", each line ending in a newline.
    return std::string(kMagic) + "\n" + key + "\n" + (result.refused ? std::string("refused") : result.sha512) + " " +
           std::to_string(result.size) + "\n";
}

// Small files only: a record is one line or two.
bool readSmallFile(const std::string &path, std::string &text)
{
    // O_NOFOLLOW makes a symlink at path fail to open. Only one read is made, so longer or
    // cut-short content comes back partial and fails the callers' exact comparisons.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0)
        return false;
    std::vector<uint8_t> buffer(kMaxHeader);
    const ssize_t n = readSome(file.get(), buffer.data(), buffer.size());
    if (n < 0)
        return false;
    text.assign(reinterpret_cast<const char *>(buffer.data()), static_cast<size_t>(n));
    return true;
}

std::string checkedNote(const ReleaseCache::Result &result)
{
    // The note repeats the digest and size, so a note left for other bytes under the same entry
    // name never matches.
    return "checked " + result.sha512 + " " + std::to_string(result.size) + "\n";
}

// Reads and checks the header of an entry; offset gets the length of the header.
bool readHeader(int fd, const std::string &key, ReleaseCache::Result &result, size_t &offset, std::string &why)
{
    std::vector<uint8_t> buffer(kMaxHeader);
    size_t filled = 0;
    // Loops until the buffer is full or the file ends, so short reads cannot split the header. The
    // descriptor may end up past the header, inside the payload.
    while (filled < buffer.size()) {
        const ssize_t n = readSome(fd, buffer.data() + filled, buffer.size() - filled);
        if (n < 0) {
            why = std::string("cannot read (") + std::strerror(errno) + ")";
            return false;
        }
        if (n == 0)
            break;
        filled += static_cast<size_t>(n);
    }
    const std::string text(reinterpret_cast<const char *>(buffer.data()), filled);
    std::vector<std::string> lines;
    size_t start = 0;
    // Splits off exactly three newline-ended lines; the text after them is payload and is not
    // parsed.
    while (lines.size() < 3) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            why = "truncated header";
            return false;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // offset counts the three lines with their newlines; the payload starts here in the file.
    offset = start;
    if (lines[0] != kMagic) {
        why = "not a cache entry";
        return false;
    }
    if (lines[1] != key) {
        why = "made for another key or another tool version";
        return false;
    }
    // The third line is "<digest> <size>". The digest must be 128 lowercase hex digits, or
    // "refused" with size 0. So "refused 0" passes and "refused 5" fails.
    const size_t space = lines[2].find(' ');
    const std::string digest = lines[2].substr(0, space);
    if (space == std::string::npos || !parseSize(lines[2].substr(space + 1), result.size) ||
        (digest != "refused" && !isHex(digest, 128)) || (digest == "refused" && result.size != 0)) {
        why = "unreadable digest line";
        return false;
    }
    result.refused = digest == "refused";
    result.sha512 = result.refused ? std::string() : digest;
    return true;
}

bool makeFolder(const std::string &path, std::string &error)
{
    // The stat that follows turns an existing non-folder of that name into an error instead of
    // using it.
    if (!makeParentFolders(path + "/", error))
        return false;
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        error = path + ": not a folder";
        return false;
    }
    return true;
}

} // namespace

bool ReleaseCache::open(std::string &error)
{
    // Both subfolders come first. The tag is written only when absent, so repeated opens by
    // several builds leave it alone.
    if (!makeFolder(m_dir + "/entries", error) || !makeFolder(m_dir + "/shards", error))
        return false;
    const std::string tag = m_dir + "/" + kTagName;
    if (::access(tag.c_str(), F_OK) == 0)
        return true;
    // The length excludes the string's terminating NUL.
    const size_t length = sizeof kTag - 1;
    if (mvpatch::WriteWholeFile(tag, reinterpret_cast<const uint8_t *>(kTag), length, 0644) != length) {
        error = tag + ": cannot write";
        return false;
    }
    return true;
}

std::string ReleaseCache::containerKey(const std::string &form, const std::string &content, uint64_t size)
{
    // Example: prefix + form + "; content <sha512> 1234". The same bytes packed with another form
    // give another key, and so another entry.
    return keyPrefix() + form + "; content " + content + " " + std::to_string(size);
}

std::string ReleaseCache::patchKey(const std::string &form, const std::string &oldContent, uint64_t oldSize,
                                   const std::string &newContent, uint64_t newSize)
{
    // Both the old and the new content are in the key, so a patch entry serves exactly one pair of
    // files.
    return keyPrefix() + form + "; from " + oldContent + " " + std::to_string(oldSize) + "; to " + newContent + " " +
           std::to_string(newSize);
}

std::string ReleaseCache::entryPath(const std::string &key) const
{
    // SHA-256 gives 64 hex digits. The first 2 name the folder and the other 62 name the file,
    // which is why isEntryName checks for 62.
    const std::string name =
        hexOf(QCryptographicHash::hash(QByteArray::fromStdString(key), QCryptographicHash::Sha256));
    // 256 folders keep each one short on any file system.
    return m_dir + "/entries/" + name.substr(0, 2) + "/" + name.substr(2);
}

ReleaseCache::Lookup ReleaseCache::fetch(const std::string &key, const std::string &target, Result &result,
                                         std::string &why) const
{
    const std::string path = entryPath(key);
    Descriptor entry(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (entry.get() < 0) {
        // Only an absent file counts as Missing; any other open failure, such as no permission, is
        // Damaged.
        if (errno == ENOENT)
            return Lookup::Missing;
        why = std::string("cannot open (") + std::strerror(errno) + ")";
        return Lookup::Damaged;
    }
    struct stat status;
    size_t offset = 0;
    // fstat on the opened descriptor checks the very file that will be read.
    if (::fstat(entry.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        why = "not a regular file";
        return Lookup::Damaged;
    }
    if (!readHeader(entry.get(), key, result, offset, why))
        return Lookup::Damaged;
    // Checked before any hashing. Example: a 200-byte header naming size 1000 needs a 1200-byte
    // file, so a truncated copy fails here at once.
    if (static_cast<uint64_t>(status.st_size) != offset + result.size) {
        why = "holds " + std::to_string(static_cast<uint64_t>(status.st_size) - offset) + " bytes, its header says " +
              std::to_string(result.size);
        return Lookup::Damaged;
    }
    if (!result.refused) {
        // readHeader may have read past the header, so the descriptor is moved back to the start
        // of the payload.
        if (::lseek(entry.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
            why = std::string("cannot read (") + std::strerror(errno) + ")";
            return Lookup::Damaged;
        }
        // Without a target the bytes are only checked.
        std::unique_ptr<mvpatch::ReplacementFile> output;
        if (!target.empty())
            output.reset(new mvpatch::ReplacementFile(target, mvpatch::ReplacementFile::kKeepMode,
                                                      mvpatch::Durability::kCallerFlushes));
        if (output && !output->IsOpen()) {
            why = target + ": " + std::strerror(errno);
            return Lookup::Damaged;
        }
        Sha512::Stream hash;
        std::vector<uint8_t> buffer(pieceFor(result.size));
        // Every byte is hashed, and written to target when there is one. The target is committed
        // only after the digest matches.
        for (;;) {
            const ssize_t n = readSome(entry.get(), buffer.data(), buffer.size());
            if (n < 0) {
                why = std::string("cannot read (") + std::strerror(errno) + ")";
                return Lookup::Damaged;
            }
            if (n == 0)
                break;
            hash.add(buffer.data(), static_cast<size_t>(n));
            if (output && !output->Write(buffer.data(), static_cast<size_t>(n))) {
                why = target + ": write error (" + std::strerror(errno) + ")";
                return Lookup::Damaged;
            }
        }
        if (hash.hexDigest().toStdString() != result.sha512) {
            why = "its bytes do not have the SHA-512 its header names";
            return Lookup::Damaged;
        }
        if (output && !output->Commit()) {
            why = target + ": cannot write";
            return Lookup::Damaged;
        }
    }
    std::string note;
    // checked is set only for stored bytes whose note exists and names exactly this digest and
    // size; a refusal is never marked checked.
    result.checked = !result.refused && readSmallFile(path + kCheckedSuffix, note) && note == checkedNote(result);
    // Used now: pruning goes by the time of last use.
    ::futimens(entry.get(), nullptr);
    return Lookup::Reused;
}

void ReleaseCache::markChecked(const std::string &key, const Result &result) const
{
    // Not synced: a crash may leave a note short or empty, which never matches and only costs the
    // next build the check again.
    const std::string note = checkedNote(result);
    // Durability kCallerFlushes is used, and nothing here flushes it.
    mvpatch::ReplacementFile output(entryPath(key) + kCheckedSuffix, 0644, mvpatch::Durability::kCallerFlushes);
    // Commits only after the whole note was written, so a failed write leaves no note.
    if (output.Write(reinterpret_cast<const uint8_t *>(note.data()), note.size()))
        static_cast<void>(output.Commit());
}

bool ReleaseCache::store(const std::string &key, const std::string &path, Result &result, std::string &error,
                         SyncBatch *batch) const
{
    const std::string target = entryPath(key);
    // In a batch the entry is written whole under a name of its own and takes its name only after
    // the batch's flush (see SyncBatch::flushPending).
    const std::string written = batch ? SyncBatch::temporaryFor(target) : target;
    // Creates the entry's two-digit folder below entries when it is missing.
    if (!makeParentFolders(target, error))
        return false;
    // A refusal opens nothing; a Descriptor holding -1 closes nothing.
    Descriptor input(result.refused ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (!result.refused && (input.get() < 0 || ::fstat(input.get(), &status) != 0)) {
        error = path + ": cannot read (" + std::strerror(errno) + ")";
        return false;
    }
    // The header comes first and holds the digest. A file shorter than a piece is read once,
    // whole (and a byte beyond, to see that it did not grow); a longer one is read once for the
    // digest and once more into the entry, both from the page cache.
    const uint64_t size = result.refused ? 0 : static_cast<uint64_t>(status.st_size);
    // Example: a 300-byte file gets a 301-byte buffer and reads until EOF or 301 bytes. 300 bytes
    // read matches fstat; if the file grew, 301 bytes read fails as "changed".
    const bool whole = !result.refused && size < kPiece;
    std::vector<uint8_t> buffer(pieceFor(size) + (whole ? 1 : 0));
    uint64_t copied = 0;
    if (whole) {
        // Keeps reading while the last read returned bytes and the buffer has room; the final read
        // returning 0 adds nothing to copied.
        for (ssize_t n = 1; n > 0 && copied < buffer.size(); copied += static_cast<uint64_t>(n)) {
            n = readSome(input.get(), buffer.data() + copied, buffer.size() - static_cast<size_t>(copied));
            if (n < 0) {
                error = path + ": cannot read (" + std::strerror(errno) + ")";
                return false;
            }
        }
        if (copied != size) {
            error = path + ": changed while it was stored";
            return false;
        }
        Sha512::Stream hash;
        hash.add(buffer.data(), static_cast<size_t>(size));
        result.sha512 = hash.hexDigest().toStdString();
        result.size = size;
    } else if (!result.refused) {
        // A file of at least one piece is hashed in a separate pass first, because the header that
        // holds its digest must be written before its bytes.
        if (!sha512File(path, result.sha512)) {
            error = path + ": cannot read";
            return false;
        }
        result.size = size;
    }
    mvpatch::ReplacementFile output(written, 0644,
                                    batch ? mvpatch::Durability::kCallerFlushes : mvpatch::Durability::kSynced);
    const std::string head = header(key, result);
    // Writes the header, then whatever the buffer already holds: the whole file when whole, and
    // nothing (copied is 0) for a refusal or a long file.
    if (!output.IsOpen() || !output.Write(reinterpret_cast<const uint8_t *>(head.data()), head.size()) ||
        !output.Write(buffer.data(), static_cast<size_t>(copied))) {
        error = target + ": cannot write (" + std::strerror(errno) + ")";
        return false;
    }
    // A long file is copied after the header in pieces of kPiece, counting into copied.
    while (!result.refused && !whole) {
        const ssize_t n = readSome(input.get(), buffer.data(), buffer.size());
        if (n < 0) {
            error = path + ": cannot read (" + std::strerror(errno) + ")";
            return false;
        }
        if (n == 0)
            break;
        if (!output.Write(buffer.data(), static_cast<size_t>(n))) {
            error = target + ": cannot write (" + std::strerror(errno) + ")";
            return false;
        }
        copied += static_cast<uint64_t>(n);
    }
    // Catches a length change between fstat and the copy, for both the whole and the piecewise
    // paths.
    if (copied != result.size) {
        error = path + ": changed while it was stored";
        return false;
    }
    // The argument is true only without a batch, matching the header's rule that only an entry
    // stored alone is synced on its own.
    if (!output.Commit(!batch)) {
        error = target + ": cannot write (" + std::strerror(errno) + ")";
        return false;
    }
    // With a batch, the entry sits under its temporary name until the batch renames it to target;
    // add can still fail here.
    return !batch || batch->add(written, target, error);
}

std::string ReleaseCache::shardRecordPath(long long version, unsigned shard, unsigned shards) const
{
    // Example: version 42, shard 3 of 8 gives shards/42/3-of-8 below the cache folder.
    return m_dir + "/shards/" + std::to_string(version) + "/" + std::to_string(shard) + "-of-" + std::to_string(shards);
}

namespace {

std::string shardRecord(const std::string &inputs)
{
    // The record holds only the SHA-256 of the inputs text, so any change in those inputs makes it
    // differ from what checkShardRecords expects.
    return std::string("mv3-release shard record\ninputs ") +
           hexOf(QCryptographicHash::hash(QByteArray::fromStdString(inputs), QCryptographicHash::Sha256)) + "\n";
}

} // namespace

bool ReleaseCache::writeShardRecord(long long version, unsigned shard, unsigned shards, const std::string &inputs,
                                    std::string &error) const
{
    const std::string path = shardRecordPath(version, shard, shards);
    const std::string text = shardRecord(inputs);
    if (!makeParentFolders(path, error))
        return false;
    // WriteWholeFile's returned count must equal the text length, or the record counts as not
    // written.
    if (mvpatch::WriteWholeFile(path, reinterpret_cast<const uint8_t *>(text.data()), text.size(), 0644) !=
        text.size()) {
        error = path + ": cannot write (" + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

bool ReleaseCache::checkShardRecords(long long version, unsigned shards, const std::string &inputs,
                                     std::string &error) const
{
    const std::string expected = shardRecord(inputs);
    std::string problems;
    // Every shard from 1 to shards is checked, and a line is gathered for each problem rather than
    // stopping at the first.
    for (unsigned shard = 1; shard <= shards; ++shard) {
        const std::string path = shardRecordPath(version, shard, shards);
        std::string text;
        const std::string name = "shard " + std::to_string(shard) + "/" + std::to_string(shards);
        // An unreadable record counts as unfinished; a readable one with other text counts as a
        // build from other inputs.
        if (!readSmallFile(path, text))
            problems += "\n  " + name + " did not finish: " + path + " is missing";
        else if (text != expected)
            problems += "\n  " + name + " was built from other release folders or settings (" + path + ")";
    }
    if (problems.empty())
        return true;
    error = "cannot assemble version " + std::to_string(version) + ":" + problems;
    return false;
}

namespace {

struct PruneCount {
    uint64_t removed = 0, removedBytes = 0, kept = 0, keptBytes = 0;
};

// An entry's name, or what an interrupted write of one left beside it.
bool isOwnName(const std::string &name, bool (*isEntry)(const std::string &))
{
    // Interrupted writers leave "<name>.part-…". Only the part before ".part-" is tested, so
    // leftovers of our own entries are pruned too.
    const size_t part = name.find(".part-");
    return isEntry(part == std::string::npos ? name : name.substr(0, part));
}

bool isEntryName(const std::string &name)
{
    // 62 is the 64 SHA-256 hex digits less the two used for the folder name (see entryPath).
    return isHex(name, 62);
}

bool isCheckedNote(const std::string &name)
{
    // A note's name must be an entry name followed by ".checked".
    const size_t length = sizeof kCheckedSuffix - 1;
    return name.size() > length && name.compare(name.size() - length, length, kCheckedSuffix) == 0 &&
           isEntryName(name.substr(0, name.size() - length));
}

bool isRecordName(const std::string &name)
{
    const size_t of = name.find("-of-");
    uint64_t number;
    // Both sides must be decimal, as in "3-of-8"; the number parsed is discarded.
    return of != std::string::npos && parseSize(name.substr(0, of), number) && parseSize(name.substr(of + 4), number);
}

bool isNumber(const std::string &name)
{
    uint64_t number;
    return parseSize(name, number);
}

// Removes the files of folder that are ours and were last used before cutoff.
bool pruneFolder(const std::string &root, const std::string &folder, bool (*isEntry)(const std::string &),
                 time_t cutoff, PruneCount &count, std::string &report, std::string &error)
{
    std::vector<std::string> names;
    if (!listFolder(root + "/" + folder, names, error))
        return false;
    // now is used only to report how many days ago a removed file was last used.
    const time_t now = std::time(nullptr);
    for (const std::string &name : names) {
        const std::string relative = folder + "/" + name;
        struct stat status;
        // A check's note goes with its entry.
        if (isCheckedNote(name)) {
            // A note is removed only when its entry no longer exists; otherwise it stays whatever
            // its age.
            const std::string entry = root + "/" + relative.substr(0, relative.size() - (sizeof kCheckedSuffix - 1));
            if (::lstat(entry.c_str(), &status) != 0)
                ::unlink((root + "/" + relative).c_str());
            continue;
        }
        // Skips names a build does not write, files that vanished, and anything not a regular
        // file; lstat keeps symlinks from being followed.
        if (!isOwnName(name, isEntry) || ::lstat((root + "/" + relative).c_str(), &status) != 0 ||
            !S_ISREG(status.st_mode))
            continue;
        const uint64_t size = static_cast<uint64_t>(status.st_size);
        // fetch touches st_mtime on use. Example: with keepDays 30, an entry used 10 days ago is
        // newer than the cutoff and is kept.
        if (status.st_mtime >= cutoff) {
            ++count.kept;
            count.keptBytes += size;
            continue;
        }
        // A failed removal ends the whole prune with an error, and the total line is not added to
        // the report.
        if (::unlink((root + "/" + relative).c_str()) != 0) {
            error = root + "/" + relative + ": cannot remove (" + std::strerror(errno) + ")";
            return false;
        }
        ++count.removed;
        count.removedBytes += size;
        // Days are rounded down, so a file last used 47 hours ago shows 1 day.
        report += "removed " + relative + " (" + std::to_string(size) + " bytes, last used " +
                  std::to_string((now - status.st_mtime) / 86400) + " days ago)\n";
    }
    return true;
}

} // namespace

bool ReleaseCache::prune(const std::string &dir, unsigned keepDays, std::string &report, std::string &error)
{
    // Only a folder a build made is pruned, and in it only the names a build writes.
    struct stat status;
    // Both the tag and the entries folder must exist before anything is removed.
    if (::stat((dir + "/" + kTagName).c_str(), &status) != 0 || ::stat((dir + "/entries").c_str(), &status) != 0) {
        error = dir + ": not a build cache (no " + kTagName + " and entries folder in it)";
        return false;
    }
    // Example: keepDays 7 sets the cutoff to 604800 seconds before now. With keepDays 0, anything
    // last used before this second is removed.
    const time_t cutoff = std::time(nullptr) - static_cast<time_t>(keepDays) * 86400;
    PruneCount count;
    for (const char *kind : {"entries", "shards"}) {
        std::vector<std::string> folders;
        if (::stat((dir + "/" + kind).c_str(), &status) != 0)
            continue;
        if (!listFolder(dir + "/" + kind, folders, error))
            return false;
        const bool entries = std::string(kind) == "entries";
        for (const std::string &folder : folders) {
            // Only two-hex-digit folders under entries and decimal version folders under shards
            // are entered.
            if (entries ? !isHex(folder, 2) : !isNumber(folder))
                continue;
            const std::string relative = std::string(kind) + "/" + folder;
            if (!pruneFolder(dir, relative, entries ? isEntryName : isRecordName, cutoff, count, report, error))
                return false;
            // A version's records go with their folder; an entry folder stays for the next build.
            if (!entries)
                ::rmdir((dir + "/" + relative).c_str());
        }
    }
    report += "removed " + std::to_string(count.removed) + " files (" + std::to_string(count.removedBytes) +
              " bytes) not used for " + std::to_string(keepDays) + " days; kept " + std::to_string(count.kept) + " (" +
              std::to_string(count.keptBytes) + " bytes)\n";
    return true;
}
