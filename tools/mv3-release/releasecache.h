// Declares ReleaseCache: the containers and patches of earlier builds, found again by what they were made from.
#pragma once

#include <cstdint>
#include <string>

class SyncBatch;

// A folder of entries, each the bytes one build step made, named after the step's key: the input
// digests, the settings and this tool's version. An entry is one file (a header naming its key,
// digest and size, then the bytes), written beside its place and renamed in, so that builds on
// several machines may share the folder. Every entry is checked against its header before use.
// With a SyncBatch, new entries take their names when the batch is flushed.
class ReleaseCache
{
public:
    // What a step made: bytes with their digest and size, or a refusal (a pair the patch
    // generator does not take), which is worth remembering as much as bytes are.
    struct Result {
        bool refused = false;
        std::string sha512;
        uint64_t size = 0;
        // A build's check restored these very bytes (or applied them) and found the right result.
        bool checked = false;
    };
    enum class Lookup { Missing, Reused, Damaged };

    explicit ReleaseCache(const std::string &dir) : m_dir(dir) {}

    // Creates the folder when missing and marks it as a cache.
    bool open(std::string &error);
    const std::string &dir() const { return m_dir; }

    // form names the packing (format and settings); content is the input's SHA-512.
    static std::string containerKey(const std::string &form, const std::string &content, uint64_t size);
    static std::string patchKey(const std::string &form, const std::string &oldContent, uint64_t oldSize,
                                const std::string &newContent, uint64_t newSize);
    std::string entryPath(const std::string &key) const;

    // Writes the bytes of key's entry to target (or, with an empty target, only checks them) and
    // marks the entry used. Damaged: the entry is truncated, corrupt or not for this key; why says
    // how. Nothing is written to target unless the entry is whole. target is a staged file: it is
    // not synced, its caller flushes it with the others.
    Lookup fetch(const std::string &key, const std::string &target, Result &result, std::string &why) const;
    // Stores the file at path (nothing for a refusal) as key's entry and fills in its digest and size.
    // Without a batch the entry is synced on its own; with one it is added to the batch.
    bool store(const std::string &key, const std::string &path, Result &result, std::string &error,
               SyncBatch *batch = nullptr) const;

    // Notes beside key's entry that a check found these bytes right; a missing or stale note
    // only costs the next build the check again.
    void markChecked(const std::string &key, const Result &result) const;

    // A shard's record that it made every entry of its share of the build with this inputs text.
    bool writeShardRecord(long long version, unsigned shard, unsigned shards, const std::string &inputs,
                          std::string &error) const;
    // Whether all shards of the build left their record for the same inputs; error names the first that did not.
    bool checkShardRecords(long long version, unsigned shards, const std::string &inputs, std::string &error) const;

    // Removes the entries and records of the cache at dir not used for keepDays days, and what
    // interrupted writers left; report gets one line per removal and a total.
    static bool prune(const std::string &dir, unsigned keepDays, std::string &report, std::string &error);

private:
    std::string shardRecordPath(long long version, unsigned shard, unsigned shards) const;

    std::string m_dir;
};
