// Declares ReleaseBuilder: turns release folders into a signed, patched version folder.
#pragma once

#include "releasecache.h"
#include "releasetree.h"
#include "syncbatch.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ReleaseBuilder
{
public:
    struct Previous {
        std::string client;
        // May be empty: that release's updater folder was not given.
        std::string updater;
    };
    struct Options {
        long long version = 0;
        std::string clientDir;
        std::string updaterDir;
        std::vector<Previous> previous;
        std::string keyPath;
        // When given, the signatures must verify with it.
        std::string publicKeyPath;
        std::string outDir;
        bool force = false;
        unsigned threads = 0;
        // Terminal: a status line on standard error; lines: one line there per finished file.
        enum class Progress { None, Lines, Terminal } progress = Progress::None;
        // Check the staged folder as the updater would before it is moved into place.
        bool verify = true;
        // A build cache folder; empty for none.
        std::string cacheDir;
        // With shards set: make only share `shard` (1 to shards) of the containers and patches
        // into the cache and leave a record there; no version folder is written and no key is needed.
        unsigned shard = 0;
        unsigned shards = 0;
        // Build the version folder from the cache once all of this many shards have left their records.
        unsigned assembleShards = 0;
    };

    explicit ReleaseBuilder(const Options &options);

    // Builds into a private folder beside the result and renames it into place; on failure no
    // part of the version folder is left behind.
    bool run(std::string &error);
    // Files and bytes per product, per previous release what a player downloads against the whole
    // release, and the largest files of the version folder.
    std::string summary() const;
    std::string versionDir() const;
    // What a shard made and where it left its record.
    std::string shardReport() const;

private:
    struct Packed {
        std::string key;
        std::string sha512;
        uint64_t size = 0;
        bool plain = false;
        // Its pack and patch jobs still to end, for the progress shown.
        unsigned partsLeft = 1;
    };
    struct Patch {
        size_t file = 0;
        std::string key;
        std::string oldSha512;
        uint64_t oldSize = 0;
        std::string oldPath;
        std::string sha512;
        uint64_t size = 0;
        bool kept = false;
    };
    struct Product {
        QString section;
        QString iniName;
        ReleaseTree tree;
        // One per previous release; an empty root means it was not given.
        std::vector<ReleaseTree> previous;
        std::vector<Packed> packed;
        std::vector<Patch> patches;
    };

    // One container, gzip file, copy or patch: made once for every served file with the same bytes.
    // Kept small, as there is one per file: names and keys are derived when needed.
    struct Work {
        enum class Kind : uint8_t { Copy, Gzip, Container, Patch } kind = Kind::Copy;
        // From a cache entry that an earlier check found right.
        bool checked = false;
        const ReleaseFile *file = nullptr;
        // Patches only.
        const Patch *patch = nullptr;
        uint64_t cost = 0;
        struct Output {
            const Product *product;
            // Below the product's folder: the key of the packed file or of the patch.
            const std::string *name;
            std::string *sha512;
            uint64_t *size;
            const ReleaseFile *file;
            Packed *packed;
        };
        std::vector<Output> outputs;
    };

    bool scanTrees(std::string &error);
    bool hashTrees(std::string &error);
    bool checkPlainFiles(std::string &error);
    void planWorks();
    // The works of this run: all of them, or the share of one shard.
    std::vector<Work *> worksToRun();
    std::string inputsDigest() const;
    // The cache key of the work; empty for copies, which cost no more than a cache would.
    static std::string keyOf(const Work &work);
    static std::string labelOf(const Work &work);
    // Its path below the version folder.
    static std::string servedName(const Work::Output &output);
    // Makes the work's bytes at dest (from the cache where it holds them) and stores new ones there.
    // Unless served, an entry the cache holds already is only checked.
    bool make(Work &work, const std::string &dest, bool served, ReleaseCache::Result &result, std::string &error);
    bool runWorks(const std::string &staging, const std::string &scratch, std::string &error);
    bool writeInis(const std::string &staging, const std::string &scratch, std::string &error);
    // Packs a product ini into dest, through the cache when there is one.
    bool packIni(const std::string &iniPath, const std::string &dest, std::string &error);
    bool loadKey(std::string &error);
    bool signFile(const std::string &path, const std::string &signaturePath, std::string &error) const;
    bool moveIntoPlace(const std::string &staging, std::string &error);
    void syncOutputFolder() const;
    // "SERVED>RESULT" or "PATCH+OLD>NEW", as the check takes what it need not do again.
    static std::string provenText(const Work &work);

    Options m_options;
    Product m_products[2];
    std::vector<Work> m_works;
    std::unique_ptr<ReleaseCache> m_cache;
    // New cache entries, flushed together.
    std::unique_ptr<SyncBatch> m_cacheBatch;
    std::atomic<unsigned> m_reused{0}, m_made{0}, m_damaged{0};
    size_t m_proven = 0;
    std::mutex m_notesMutex;
    std::vector<std::string> m_notes;
    // Patches made by this build, as the check takes what it need not apply again.
    std::vector<std::string> m_verified;
    std::vector<unsigned char> m_privateKey;
    std::vector<unsigned char> m_publicKey;
};
