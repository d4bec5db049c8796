// Defines ReleaseBuilder: scanning, packing, patching, the product inis, signing and the move into place.
#include "releasebuilder.h"

#include "buildprogress.h"
#include "container.h"
#include "ensemble.h"
#include "files.h"
#include "paralleljobs.h"
#include "publisherkeys.h"
#include "releasechecker.h"
#include "releasefiles.h"
#include "releaseini.h"
#include "sha512.h"
#include "streams.h"
#include "syncbatch.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How each kind of file is made: part of its cache key, so that other settings never reuse an entry.
const char kContainerForm[] = "container, one LZMA2 block, no preprocessing";
const char kGzipForm[] = "gzip level 9";
const char kPatchForm[] = "ensemble patch, executables transformed when smaller";
// Every file of the staged folder is written without a sync of its own: the folder is flushed
// once before it takes the version's name (see ReleaseBuilder::moveIntoPlace).
const mvpatch::Durability kStaged = mvpatch::Durability::kCallerFlushes;

QString q(const std::string &text)
{
    return QString::fromStdString(text);
}

std::string lineValue(const std::vector<std::string> &fields)
{
    std::string value;
    for (const std::string &field : fields)
        value += (value.empty() ? "" : "::") + field;
    return value;
}

// A private folder beside the result, so that the final rename stays on one file system.
bool makeSideFolder(const std::string &outDir, const std::string &stem, std::string &path, std::string &error)
{
    std::string pattern = outDir + "/." + stem + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        error = outDir + ": cannot create a folder (" + std::strerror(errno) + ")";
        return false;
    }
    path = buffer.data();
    return true;
}

std::string digestOf(const uint8_t *data, size_t length)
{
    Sha512::Stream hash;
    hash.add(data, length);
    return hash.hexDigest().toStdString();
}

// verified, when given, receives "PATCH+OLD>NEW", the digests of the patch and of the very bytes
// it was made from and checked against: the generator applies every patch it makes to the old
// bytes and compares the result with the new ones before it returns. Left empty for inputs whose
// pages the generator let go of, which a second reading would only bring back.
bool generatePatch(const std::string &oldPath, const std::string &newPath, const std::string &patchPath,
                   std::string &error, std::string *verified)
{
    mvpatch::MappedInputFile oldFile(oldPath, mvpatch::kReadInputsBelow), newFile(newPath, mvpatch::kReadInputsBelow);
    if (!oldFile.IsMapped() || !newFile.IsMapped()) {
        error = (oldFile.IsMapped() ? newPath : oldPath) + ": cannot read";
        return false;
    }
    mvpatch::ReadStream oldStream(oldFile.data(), oldFile.length());
    mvpatch::ReadStream newStream(newFile.data(), newFile.length());
    mvpatch::WriteStream patch;
    const bool large = oldFile.length() + newFile.length() >= mvpatch::kDropPagesFrom;
    if (!mvpatch::GenerateEnsemblePatch(&oldStream, &newStream, &patch, mvpatch::EnsembleElements::Best, nullptr,
                                        large ? mvpatch::DropMappedPages : nullptr)) {
        error = newPath + ": patch generation failed";
        return false;
    }
    if (verified && !large)
        *verified = digestOf(patch.Buffer(), patch.Length()) + "+" + digestOf(oldFile.data(), oldFile.length()) + ">" +
                    digestOf(newFile.data(), newFile.length());
    mvpatch::ReplacementFile output(patchPath, mvpatch::ReplacementFile::kKeepMode, kStaged);
    if (!output.Write(patch.Buffer(), patch.Length()) || !output.Commit()) {
        error = patchPath + ": cannot write";
        return false;
    }
    return true;
}

// Removes what it holds unless released; keeps a failed build from leaving folders behind.
struct FolderGuard {
    std::vector<std::string> paths;
    ~FolderGuard()
    {
        for (const std::string &path : paths)
            removeTree(path);
    }
};

} // namespace

ReleaseBuilder::ReleaseBuilder(const Options &options) : m_options(options)
{
    m_products[0].section = QStringLiteral("update");
    m_products[0].iniName = ReleaseIni::updaterIniName();
    m_products[1].section = QStringLiteral("client");
    m_products[1].iniName = ReleaseIni::clientIniName();
}

std::string ReleaseBuilder::versionDir() const
{
    return m_options.outDir + "/" + std::to_string(m_options.version);
}

bool ReleaseBuilder::run(std::string &error)
{
    if (m_options.version <= 0 || m_options.version > 0x7FFFFFFF) {
        error = "the version must be a number from 1 to 2147483647";
        return false;
    }
    struct stat status;
    if (::stat(m_options.outDir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        error = m_options.outDir + ": the output folder does not exist";
        return false;
    }
    const bool sharding = m_options.shards > 0;
    if (!sharding && ::lstat(versionDir().c_str(), &status) == 0 && !m_options.force) {
        error = versionDir() + " already exists (--force replaces it)";
        return false;
    }
    // A shard signs nothing: the machines of a build farm need not hold the key.
    if ((!sharding && !loadKey(error)) || !scanTrees(error) || !hashTrees(error) || !checkPlainFiles(error))
        return false;
    if (!m_options.cacheDir.empty()) {
        m_cache.reset(new ReleaseCache(m_options.cacheDir));
        if (!m_cache->open(error))
            return false;
        m_cacheBatch.reset(new SyncBatch());
    }
    planWorks();
    if (m_options.assembleShards > 0 &&
        !m_cache->checkShardRecords(m_options.version, m_options.assembleShards, inputsDigest(), error))
        return false;

    FolderGuard guard;
    std::string staging, scratch;
    if (sharding) {
        if (!makeSideFolder(m_options.outDir, std::to_string(m_options.version) + ".shard", scratch, error))
            return false;
        guard.paths.push_back(scratch);
        return runWorks(std::string(), scratch, error) &&
               m_cache->writeShardRecord(m_options.version, m_options.shard, m_options.shards, inputsDigest(), error);
    }
    if (!makeSideFolder(m_options.outDir, std::to_string(m_options.version) + ".building", staging, error))
        return false;
    guard.paths.push_back(staging);
    if (!makeSideFolder(m_options.outDir, std::to_string(m_options.version) + ".scratch", scratch, error))
        return false;
    guard.paths.push_back(scratch);
    // mkdtemp makes it private; the served folder must be readable by the web server.
    ::chmod(staging.c_str(), 0755);

    if (!runWorks(staging, scratch, error) || !writeInis(staging, scratch, error))
        return false;

    if (m_options.verify) {
        ReleaseChecker::Options check;
        check.versionDir = staging;
        check.publicKey = QByteArray(reinterpret_cast<const char *>(m_publicKey.data()), int(m_publicKey.size()));
        for (const Product &product : m_products) {
            for (const ReleaseTree &tree : product.previous) {
                if (!tree.root().empty())
                    check.oldTrees.push_back(tree.root());
            }
        }
        check.scratchDir = scratch;
        check.threads = m_options.threads;
        check.progress = m_options.progress == Options::Progress::Terminal;
        // What an earlier build's check restored from the very same bytes need not be restored again.
        for (const Work &work : m_works) {
            if (work.checked)
                check.proven.insert(provenText(work));
        }
        m_proven = check.proven.size();
        // Nor need a patch made here be applied again: the generator did, to the bytes the line
        // names by digest. The check still compares the served file's digest with its line, so
        // a patch written wrong, or made from other bytes than the line says, is applied as before.
        check.proven.insert(m_verified.begin(), m_verified.end());
        ReleaseChecker checker(check);
        if (!checker.run()) {
            error = "the built release does not pass the check:";
            for (const std::string &problem : checker.problems())
                error += "\n  " + problem;
            return false;
        }
        for (const Work &work : m_works) {
            // A patch not served was never checked.
            const bool served = work.kind != Work::Kind::Patch || work.patch->kept;
            const std::string key = m_cache && !work.checked && served ? keyOf(work) : std::string();
            if (!key.empty() && !work.outputs.front().sha512->empty()) {
                ReleaseCache::Result result;
                result.sha512 = *work.outputs.front().sha512;
                result.size = *work.outputs.front().size;
                m_cache->markChecked(key, result);
            }
        }
    }
    return moveIntoPlace(staging, error);
}

bool ReleaseBuilder::loadKey(std::string &error)
{
    std::string reason;
    if (!publisherkeys::init(reason) || !publisherkeys::readFile(m_options.keyPath, m_privateKey, reason)) {
        error = m_options.keyPath + ": cannot read the private key: " + reason;
        return false;
    }
    // A key that cannot sign is found now, before any work.
    const publisherkeys::Bytes probe = {'m', 'v', '3'};
    publisherkeys::Bytes signature;
    if (!publisherkeys::sign(m_privateKey, probe, signature, reason)) {
        error = m_options.keyPath + ": not a usable private key: " + reason;
        return false;
    }
    if (!publisherkeys::publicKeyOf(m_privateKey, m_publicKey, reason)) {
        error = m_options.keyPath + ": " + reason;
        return false;
    }
    if (!m_options.publicKeyPath.empty()) {
        publisherkeys::Bytes given;
        if (!publisherkeys::readFile(m_options.publicKeyPath, given, reason)) {
            error = m_options.publicKeyPath + ": " + reason;
            return false;
        }
        if (given != m_publicKey) {
            error = m_options.keyPath + " is not the private half of " + m_options.publicKeyPath;
            return false;
        }
    }
    return true;
}

bool ReleaseBuilder::scanTrees(std::string &error)
{
    const std::string *roots[2] = {&m_options.updaterDir, &m_options.clientDir};
    for (int i = 0; i < 2; ++i) {
        Product &product = m_products[i];
        if (!product.tree.scan(*roots[i], error) || !product.tree.readManifest(error))
            return false;
        if (product.tree.files().empty()) {
            error = *roots[i] + ": the release folder holds no files";
            return false;
        }
        for (const Previous &previous : m_options.previous) {
            product.previous.emplace_back();
            const std::string &root = i == 0 ? previous.updater : previous.client;
            if (!root.empty() && !product.previous.back().scan(root, error))
                return false;
        }
    }
    // The second phase installs both into one folder, and runs from one that holds the updater's.
    std::vector<std::pair<std::string, std::string>> installed;
    for (const Product &product : m_products) {
        for (const ReleaseFile &file : product.tree.files())
            installed.emplace_back(file.path, product.tree.root());
    }
    const std::vector<std::string> problems = ReleaseTree::installProblems(installed);
    if (problems.empty())
        return true;
    error = "the release cannot be installed:";
    for (const std::string &problem : problems)
        error += "\n  " + problem;
    return false;
}

bool ReleaseBuilder::hashTrees(std::string &error)
{
    std::set<std::string> newPaths;
    for (const Product &product : m_products) {
        for (const ReleaseFile &file : product.tree.files())
            newPaths.insert(file.path);
    }
    ParallelJobs jobs(m_options.threads, m_options.progress == Options::Progress::Terminal);
    // A release and the one before it are often hard links to one another (a copy made with
    // cp -al or rsync --link-dest): such a file is read and hashed once, its links take the digest.
    std::map<std::pair<uint64_t, uint64_t>, ReleaseFile *> hashed;
    std::vector<std::pair<ReleaseFile *, const ReleaseFile *>> links;
    auto hash = [&](ReleaseFile &file) {
        const auto first = hashed.emplace(std::make_pair(file.device, file.inode), &file);
        if (!first.second) {
            links.emplace_back(&file, first.first->second);
            return;
        }
        jobs.add("hash " + file.path, [&file](std::string &reason) {
            if (sha512File(file.absolutePath, file.sha512))
                return true;
            reason = file.absolutePath + ": cannot read";
            return false;
        });
    };
    for (Product &product : m_products) {
        for (ReleaseFile &file : product.tree.files())
            hash(file);
        // Old files matter only where the new release has the same path: patches and plain files.
        for (ReleaseTree &tree : product.previous) {
            for (ReleaseFile &file : tree.files()) {
                if (newPaths.count(file.path))
                    hash(file);
            }
        }
    }
    if (!jobs.run(true)) {
        error = jobs.errors().front();
        return false;
    }
    for (const auto &link : links)
        link.first->sha512 = link.second->sha512;
    return true;
}

bool ReleaseBuilder::checkPlainFiles(std::string &error)
{
    // A plain file (a command above all) keeps its content at its path from release to release; a
    // changed one ships under a new name.
    const Product &client = m_products[1];
    for (const std::string &path : client.tree.manifest().plain) {
        const ReleaseFile *file = client.tree.find(path);
        for (const Product &product : m_products) {
            for (const ReleaseTree &old : product.previous) {
                const ReleaseFile *before = old.find(path);
                if (before && before->sha512 != file->sha512) {
                    error = client.tree.root() + "/" + path + ": a plain file changed since " + old.root() +
                            "; ship the changed content under a new name";
                    return false;
                }
            }
        }
    }
    return true;
}

void ReleaseBuilder::planWorks()
{
    // Only while planning: one work per key.
    std::map<std::string, size_t> byKey;
    auto add = [&](Work work, const Work::Output &output) {
        const std::string key = keyOf(work);
        if (!key.empty()) {
            const auto found = byKey.find(key);
            if (found != byKey.end()) {
                m_works[found->second].outputs.push_back(output);
                return;
            }
            byKey.emplace(key, m_works.size());
        }
        work.outputs.push_back(output);
        m_works.push_back(std::move(work));
    };
    for (Product &product : m_products) {
        const std::vector<ReleaseFile> &files = product.tree.files();
        product.packed.assign(files.size(), Packed());
        const std::vector<std::string> &plain = product.tree.manifest().plain;
        for (size_t i = 0; i < files.size(); ++i) {
            const ReleaseFile &file = files[i];
            Packed &packed = product.packed[i];
            packed.plain = std::binary_search(plain.begin(), plain.end(), file.path);
            const bool gzip = !packed.plain && file.size > maxContainerFileSize();
            packed.key = file.path + (packed.plain ? "" : gzip ? ".gz" : "._lzma2_");
            Work work;
            work.kind = packed.plain ? Work::Kind::Copy : gzip ? Work::Kind::Gzip : Work::Kind::Container;
            work.file = &file;
            work.cost = file.size;
            add(std::move(work), {&product, &packed.key, &packed.sha512, &packed.size, &file, &packed});
            // A patch carries a result of any size a container holds, from an old file of any size.
            if (packed.plain || gzip || file.size == 0)
                continue;
            // Every distinct older content this path had in any earlier release, once.
            std::set<std::string> seen;
            for (const Product &source : m_products) {
                for (const ReleaseTree &old : source.previous) {
                    const ReleaseFile *before = old.find(file.path);
                    if (!before || before->sha512 == file.sha512 || before->size == 0 ||
                        !seen.insert(before->sha512).second)
                        continue;
                    Patch patch;
                    patch.file = i;
                    patch.key = file.path + "." + before->sha512.substr(0, 16) + "_patch_";
                    patch.oldSha512 = before->sha512;
                    patch.oldSize = before->size;
                    patch.oldPath = before->absolutePath;
                    product.patches.push_back(patch);
                }
            }
        }
    }
    // Only now that the lists stand still may outputs point into them.
    for (Product &product : m_products) {
        for (Patch &patch : product.patches) {
            const ReleaseFile &file = product.tree.files()[patch.file];
            Work work;
            work.kind = Work::Kind::Patch;
            work.file = &file;
            work.patch = &patch;
            // Patch generation costs far more per byte than packing: give it the front of the queue.
            work.cost = file.size * 8 + patch.oldSize * 8;
            add(std::move(work),
                {&product, &patch.key, &patch.sha512, &patch.size, &file, &product.packed[patch.file]});
        }
    }
}

std::string ReleaseBuilder::keyOf(const Work &work)
{
    const ReleaseFile &file = *work.file;
    switch (work.kind) {
    case Work::Kind::Copy: break;
    case Work::Kind::Gzip: return ReleaseCache::containerKey(kGzipForm, file.sha512, file.size);
    case Work::Kind::Container: return ReleaseCache::containerKey(kContainerForm, file.sha512, file.size);
    case Work::Kind::Patch:
        return ReleaseCache::patchKey(kPatchForm, work.patch->oldSha512, work.patch->oldSize, file.sha512, file.size);
    }
    return std::string();
}

std::string ReleaseBuilder::provenText(const Work &work)
{
    const std::string &served = *work.outputs.front().sha512;
    if (work.kind == Work::Kind::Patch)
        return served + "+" + work.patch->oldSha512 + ">" + work.file->sha512;
    return served + ">" + work.file->sha512;
}

std::string ReleaseBuilder::servedName(const Work::Output &output)
{
    return output.product->section.toStdString() + "/" + *output.name;
}

std::string ReleaseBuilder::labelOf(const Work &work)
{
    return (work.kind == Work::Kind::Patch ? "patch " : "pack ") + work.file->path;
}

std::vector<ReleaseBuilder::Work *> ReleaseBuilder::worksToRun()
{
    std::vector<Work *> order;
    for (Work &work : m_works)
        order.push_back(&work);
    // Dearest first, so that no long job starts last; ties by what they are made from, so that
    // every machine has one order.
    static const std::string none;
    std::stable_sort(order.begin(), order.end(), [](const Work *a, const Work *b) {
        if (a->cost != b->cost)
            return a->cost > b->cost;
        if (a->kind != b->kind)
            return a->kind < b->kind;
        const int content = a->file->sha512.compare(b->file->sha512);
        if (content != 0)
            return content < 0;
        const int old = (a->patch ? a->patch->oldSha512 : none).compare(b->patch ? b->patch->oldSha512 : none);
        return old != 0 ? old < 0 : a->file->path < b->file->path;
    });
    if (m_options.shards == 0)
        return order;
    // Dealt dearest first to the shard with the least work so far: balanced, and the same deal on
    // every machine. Copies cost no more than fetching them and are left to the assembly.
    std::vector<uint64_t> load(m_options.shards, 0);
    std::vector<Work *> share;
    for (Work *work : order) {
        if (work->kind == Work::Kind::Copy)
            continue;
        const size_t least = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        load[least] += work->cost + 1;
        if (least + 1 == m_options.shard)
            share.push_back(work);
    }
    return share;
}

std::string ReleaseBuilder::inputsDigest() const
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const Work &work : m_works) {
        const std::string key = keyOf(work) + "\n";
        hash.addData(key.data(), static_cast<int>(key.size()));
    }
    return hash.result().toHex().toStdString();
}

bool ReleaseBuilder::make(Work &work, const std::string &dest, bool served, ReleaseCache::Result &result,
                          std::string &error)
{
    const std::string key = m_cache ? keyOf(work) : std::string();
    const bool cached = !key.empty();
    if (cached) {
        std::string why;
        switch (m_cache->fetch(key, served ? dest : std::string(), result, why)) {
        case ReleaseCache::Lookup::Reused:
            ++m_reused;
            work.checked = result.checked;
            return true;
        case ReleaseCache::Lookup::Damaged: {
            ++m_damaged;
            std::lock_guard<std::mutex> lock(m_notesMutex);
            m_notes.push_back("cache entry " + m_cache->entryPath(key) + " (" + labelOf(work) + "): " + why +
                              "; made anew");
            break;
        }
        case ReleaseCache::Lookup::Missing: break;
        }
    }
    result = ReleaseCache::Result();
    bool ok = true;
    const ReleaseFile &file = *work.file;
    switch (work.kind) {
    case Work::Kind::Copy: ok = copyReleaseFile(file.absolutePath, dest, error, kStaged); break;
    case Work::Kind::Gzip: ok = gzipReleaseFile(file.absolutePath, dest, error, kStaged); break;
    case Work::Kind::Container:
        if (!(ok = mvpatch::PackContainerFile(file.absolutePath, dest, false, kStaged)))
            error = file.absolutePath + ": cannot pack";
        break;
    case Work::Kind::Patch: {
        // A pair the generator refuses is simply served whole.
        std::string ignored, verified;
        if (!generatePatch(work.patch->oldPath, file.absolutePath, dest, ignored,
                           served && m_options.verify ? &verified : nullptr)) {
            ::unlink(dest.c_str());
            result.refused = true;
        } else if (!verified.empty()) {
            std::lock_guard<std::mutex> lock(m_notesMutex);
            m_verified.push_back(verified);
        }
        break;
    }
    }
    if (!ok)
        return false;
    if (cached) {
        ++m_made;
        return m_cache->store(key, dest, result, error, m_cacheBatch.get());
    }
    struct stat status;
    if (result.refused)
        return true;
    if (::stat(dest.c_str(), &status) != 0 || !sha512File(dest, result.sha512)) {
        error = dest + ": cannot read back";
        return false;
    }
    result.size = static_cast<uint64_t>(status.st_size);
    return true;
}

bool ReleaseBuilder::runWorks(const std::string &staging, const std::string &scratch, std::string &error)
{
    const std::vector<Work *> order = worksToRun();
    // A shard makes its works into the cache only; a build serves them from the staged folder.
    const bool served = !staging.empty();
    for (Product &product : m_products) {
        for (Packed &packed : product.packed)
            packed.partsLeft = 0;
    }
    for (const Work *work : order) {
        for (const Work::Output &output : work->outputs)
            ++output.packed->partsLeft;
    }
    uint64_t files = 0, bytes = 0;
    for (const Product &product : m_products) {
        for (size_t i = 0; i < product.packed.size(); ++i) {
            if (product.packed[i].partsLeft > 0) {
                ++files;
                bytes += product.tree.files()[i].size;
            }
        }
    }
    const bool shown = m_options.progress != Options::Progress::None;
    BuildProgress progress(m_options.progress == Options::Progress::Terminal, BuildProgress::steadyClock(),
                           BuildProgress::standardError());
    ParallelJobs jobs(m_options.threads, false);
    for (size_t i = 0; i < order.size(); ++i) {
        Work &work = *order[i];
        // Small captures: one job per file, and nothing in it that grows with the release.
        jobs.add(work.kind == Work::Kind::Patch ? "patch" : "pack",
                 [this, &work, &progress, &staging, &scratch, i, served, shown](std::string &reason) {
                     const std::string dest =
                         served ? staging + "/" + servedName(work.outputs.front()) : scratch + "/" + std::to_string(i);
                     if (shown)
                         progress.working(labelOf(work));
                     if (!makeParentFolders(dest, reason))
                         return false;
                     ReleaseCache::Result result;
                     if (!make(work, dest, served, result, reason))
                         return false;
                     for (size_t k = 0; k < work.outputs.size(); ++k) {
                         const Work::Output &output = work.outputs[k];
                         if (served && k > 0 && !result.refused) {
                             const std::string copy = staging + "/" + servedName(output);
                             if (!makeParentFolders(copy, reason) || !copyReleaseFile(dest, copy, reason, kStaged))
                                 return false;
                         }
                         *output.sha512 = result.sha512;
                         *output.size = result.size;
                         if (shown)
                             progress.partDone(output.packed->partsLeft, output.file->path, output.file->size);
                     }
                     if (!served)
                         ::unlink(dest.c_str());
                     return true;
                 });
    }
    if (shown)
        progress.start(files, bytes);
    const bool ok = jobs.run(true);
    if (shown)
        progress.finish();
    for (const std::string &note : m_notes)
        std::fprintf(stderr, "mv3-release: %s\n", note.c_str());
    // Also after a failure: the entries made so far are whole and spare the next build their work.
    std::string flushError;
    const bool flushed = !m_cacheBatch || m_cacheBatch->flush(flushError);
    if (!ok) {
        error = jobs.errors().front();
        return false;
    }
    if (!flushed) {
        error = flushError;
        return false;
    }
    if (!served)
        return true;
    // A patch is worth serving only when it is smaller than the whole packed file.
    for (Product &product : m_products) {
        const std::string folder = staging + "/" + product.section.toStdString();
        for (Patch &patch : product.patches) {
            patch.kept = !patch.sha512.empty() && patch.size < product.packed[patch.file].size;
            if (!patch.kept)
                ::unlink((folder + "/" + patch.key).c_str());
        }
    }
    return true;
}

bool ReleaseBuilder::writeInis(const std::string &staging, const std::string &scratch, std::string &error)
{
    std::set<std::string> newPaths;
    for (const Product &product : m_products) {
        for (const ReleaseFile &file : product.tree.files())
            newPaths.insert(file.path);
    }
    for (const Product &product : m_products) {
        ReleaseIni ini;
        // The first phase only builds the new updater in the temporary folder; the second installs
        // it with the client, from the same files on the server (which it finds there already).
        for (const Product &source : m_products) {
            if (&source != &product && product.iniName != ReleaseIni::clientIniName())
                continue;
            const std::vector<ReleaseFile> &files = source.tree.files();
            for (size_t i = 0; i < files.size(); ++i) {
                const ReleaseFile &file = files[i];
                const Packed &packed = source.packed[i];
                if (packed.plain)
                    ini.add(source.section, q(packed.key), q(lineValue({file.sha512, std::to_string(file.size)})));
                else
                    ini.add(source.section, q(packed.key),
                            q(lineValue({packed.sha512, std::to_string(packed.size), file.sha512,
                                         std::to_string(file.size), file.path})));
            }
            for (const Patch &patch : source.patches) {
                if (!patch.kept)
                    continue;
                ini.add(source.section, q(patch.key),
                        q(lineValue({patch.sha512, std::to_string(patch.size), patch.oldSha512,
                                     std::to_string(patch.oldSize), files[patch.file].path})));
            }
        }
        // Only the client phase deletes; it takes what any earlier release of either product had.
        if (product.iniName == ReleaseIni::clientIniName()) {
            std::set<std::string> gone;
            for (const Product &source : m_products) {
                for (const ReleaseTree &old : source.previous) {
                    for (const ReleaseFile &file : old.files()) {
                        if (newPaths.count(file.path))
                            continue;
                        const auto after = newPaths.lower_bound(file.path + "/");
                        if (after != newPaths.end() && after->compare(0, file.path.size() + 1, file.path + "/") == 0)
                            continue;
                        gone.insert(file.path);
                    }
                }
            }
            for (const std::string &path : gone)
                ini.add(QStringLiteral("delete"), q(path), QStringLiteral("1"));
        }
        const ReleaseManifest &manifest = product.tree.manifest();
        for (const auto &list : {std::make_pair(QStringLiteral("preinstall"), &manifest.preinstall),
                                 std::make_pair(QStringLiteral("postinstall"), &manifest.postinstall)}) {
            for (const ReleaseCommand &command : *list.second) {
                QStringList value{QStringLiteral("linux64")};
                if (!command.arguments.empty() || command.optional)
                    value << q(lineValue(command.arguments));
                if (command.optional)
                    value << QStringLiteral("optional");
                ini.add(list.first, q(command.command), value.size() == 1 ? QVariant(value.first()) : QVariant(value));
            }
        }

        const std::string iniPath = scratch + "/" + product.iniName.toStdString();
        QString reason;
        if (!ini.write(q(iniPath), reason)) {
            error = reason.toStdString();
            return false;
        }
        // The lines and the bytes signed go before the ini is packed: with a file list of a game's
        // size they weigh as much as the packer itself.
        ini = ReleaseIni();
        if (!signFile(iniPath, staging + "/" + product.iniName.toStdString() + ".sig", error))
            return false;
        if (!packIni(iniPath, staging + "/" + product.iniName.toStdString() + "._lzma2_", error))
            return false;
    }
    return true;
}

bool ReleaseBuilder::packIni(const std::string &iniPath, const std::string &dest, std::string &error)
{
    const std::string name = iniPath.substr(iniPath.rfind('/') + 1);
    if (!m_cache) {
        if (mvpatch::PackContainerFile(iniPath, dest, false, kStaged))
            return true;
        error = name + ": cannot pack";
        return false;
    }
    // A game's file list takes seconds to pack at level 9, as long as the rest of a rebuild of the
    // same release; its entry is keyed by content like any container's.
    struct stat status;
    std::string content, why;
    if (::stat(iniPath.c_str(), &status) != 0 || !sha512File(iniPath, content)) {
        error = name + ": cannot read back";
        return false;
    }
    const std::string key = ReleaseCache::containerKey(kContainerForm, content, static_cast<uint64_t>(status.st_size));
    ReleaseCache::Result result;
    switch (m_cache->fetch(key, dest, result, why)) {
    case ReleaseCache::Lookup::Reused: ++m_reused; return true;
    case ReleaseCache::Lookup::Damaged:
        ++m_damaged;
        std::fprintf(stderr, "mv3-release: cache entry %s (%s): %s; made anew\n", m_cache->entryPath(key).c_str(),
                     name.c_str(), why.c_str());
        break;
    case ReleaseCache::Lookup::Missing: break;
    }
    result = ReleaseCache::Result();
    if (!mvpatch::PackContainerFile(iniPath, dest, false, kStaged)) {
        error = name + ": cannot pack";
        return false;
    }
    ++m_made;
    return m_cache->store(key, dest, result, error, m_cacheBatch.get());
}

bool ReleaseBuilder::signFile(const std::string &path, const std::string &signaturePath, std::string &error) const
{
    std::string why;
    publisherkeys::Bytes data, signature;
    if (!publisherkeys::readFile(path, data, why) || !publisherkeys::sign(m_privateKey, data, signature, why) ||
        !publisherkeys::writeFile(signaturePath, signature, false, why)) {
        error = path.substr(path.rfind('/') + 1) + ": " + why;
        return false;
    }
    return true;
}

// The staged files were written without syncs of their own. One flush of the file system makes
// them all durable before the folder takes the version's name, so that a crash at any instant
// leaves either the previous version folder (and a private folder that is not served) or the new
// one whole; the sync of the output folder then makes the new name durable.
bool ReleaseBuilder::moveIntoPlace(const std::string &staging, std::string &error)
{
    const std::string target = versionDir();
    if (m_cacheBatch && !m_cacheBatch->flush(error))
        return false;
    const int stagingFd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool flushed = stagingFd >= 0 && ::syncfs(stagingFd) == 0;
    const int flushErrno = errno;
    if (stagingFd >= 0)
        ::close(stagingFd);
    if (!flushed) {
        error = staging + ": cannot flush the built files to disk (" + std::strerror(flushErrno) + ")";
        return false;
    }
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        syncOutputFolder();
        return true;
    }
    if (errno != EEXIST || !m_options.force) {
        error = target + ": cannot move the built folder into place (" + std::strerror(errno) + ")";
        return false;
    }
    // The old folder is swapped out in one step, so the server never sees a mix of both.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        error = target + ": cannot replace the existing folder (" + std::strerror(errno) + ")";
        return false;
    }
    syncOutputFolder();
    removeTree(staging);
    return true;
}

void ReleaseBuilder::syncOutputFolder() const
{
    // Failing here is no reason to fail the build: the rename is done and becomes durable with
    // the file system's next commit.
    const int fd = ::open(m_options.outDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::string ReleaseBuilder::shardReport() const
{
    return "shard " + std::to_string(m_options.shard) + "/" + std::to_string(m_options.shards) + ": " +
           std::to_string(m_reused) + " cache entries reused, " + std::to_string(m_made) + " made\n";
}

std::string ReleaseBuilder::summary() const
{
    char line[256];
    std::string text;
    std::snprintf(line, sizeof line, "%-8s %8s %14s %14s %8s\n", "product", "files", "bytes", "packed bytes",
                  "patches");
    text += line;
    for (const Product &product : m_products) {
        uint64_t bytes = 0, packed = 0;
        int patches = 0;
        for (size_t i = 0; i < product.tree.files().size(); ++i) {
            bytes += product.tree.files()[i].size;
            packed += product.packed[i].size;
        }
        for (const Patch &patch : product.patches)
            patches += patch.kept;
        std::snprintf(line, sizeof line, "%-8s %8zu %14llu %14llu %8d\n", product.section.toStdString().c_str(),
                      product.tree.files().size(), static_cast<unsigned long long>(bytes),
                      static_cast<unsigned long long>(packed), patches);
        text += line;
    }
    // How each file is served, and why a file goes out gzip-compressed.
    int container = 0, gzip = 0, plain = 0, patched = 0;
    std::string gzipped;
    for (const Product &product : m_products) {
        for (size_t i = 0; i < product.tree.files().size(); ++i) {
            const uint64_t size = product.tree.files()[i].size;
            if (product.packed[i].plain) {
                ++plain;
            } else if (size > maxContainerFileSize()) {
                ++gzip;
                gzipped +=
                    product.section.toStdString() + "/" + product.tree.files()[i].path + ": " + gzipReason(size) + "\n";
            } else {
                ++container;
            }
        }
        for (const Patch &patch : product.patches)
            patched += patch.kept;
    }
    std::snprintf(line, sizeof line, "\nserved as: %d container, %d gzip, %d plain, %d patch\n", container, gzip, plain,
                  patched);
    text += line + gzipped;
    uint64_t full = 0;
    for (const Product &product : m_products) {
        for (const Packed &packed : product.packed)
            full += packed.size;
    }
    if (!m_options.previous.empty())
        text += "\nchanged files  download bytes   changed whole    full release   share  update from\n";
    for (size_t p = 0; p < m_options.previous.size(); ++p) {
        uint64_t download = 0, whole = 0;
        int changed = 0;
        for (const Product &product : m_products) {
            const ReleaseTree &old = product.previous[p];
            if (old.root().empty())
                continue;
            for (size_t i = 0; i < product.tree.files().size(); ++i) {
                const ReleaseFile &file = product.tree.files()[i];
                const ReleaseFile *before = old.find(file.path);
                if (before && before->sha512 == file.sha512)
                    continue;
                ++changed;
                uint64_t cost = product.packed[i].size;
                whole += cost;
                for (const Patch &patch : product.patches) {
                    if (patch.kept && patch.file == i && before && patch.oldSha512 == before->sha512)
                        cost = patch.size;
                }
                download += cost;
            }
        }
        // The folder as given: the releases' folders often differ only above their last name.
        std::snprintf(line, sizeof line, "%13d %15llu %15llu %15llu %6.1f%%  ", changed,
                      static_cast<unsigned long long>(download), static_cast<unsigned long long>(whole),
                      static_cast<unsigned long long>(full), full ? 100.0 * double(download) / double(full) : 0.0);
        text += line + m_options.previous[p].client + "\n";
    }
    // The few files that weigh most on the server, kept in order while walking all of them.
    const size_t kLargest = 5;
    std::vector<std::pair<uint64_t, std::string>> largest;
    auto consider = [&](uint64_t size, const QString &section, const std::string &key) {
        if (largest.size() == kLargest && size <= largest.back().first)
            return;
        const auto at = std::find_if(largest.begin(), largest.end(), [size](const auto &e) { return e.first < size; });
        largest.insert(at, {size, section.toStdString() + "/" + key});
        if (largest.size() > kLargest)
            largest.pop_back();
    };
    for (const Product &product : m_products) {
        for (const Packed &packed : product.packed)
            consider(packed.size, product.section, packed.key);
        for (const Patch &patch : product.patches) {
            if (patch.kept)
                consider(patch.size, product.section, patch.key);
        }
    }
    std::snprintf(line, sizeof line, "\n%16s  %s\n", "bytes", "largest files of the update");
    text += line;
    for (const auto &entry : largest) {
        std::snprintf(line, sizeof line, "%16llu  ", static_cast<unsigned long long>(entry.first));
        text += line + entry.second + "\n";
    }
    if (m_cache)
        text += "\ncache " + m_cache->dir() + ": " + std::to_string(m_reused) + " entries reused, " +
                std::to_string(m_made) + " made (" + std::to_string(m_damaged) + " in place of damaged ones); " +
                std::to_string(m_proven) + " found right by an earlier check\n";
    return text;
}
