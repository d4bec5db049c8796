// Declares ReleaseBuilder: turns release folders into a signed, patched version folder.
#pragma once

#include "releasetree.h"

#include <QString>

#include <cstdint>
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
    };

    explicit ReleaseBuilder(const Options &options);

    // Builds into a private folder beside the result and renames it into place; on failure no
    // part of the version folder is left behind.
    bool run(std::string &error);
    // Files and bytes per product, per previous release what a player downloads against the whole
    // release, and the largest files of the version folder.
    std::string summary() const;
    std::string versionDir() const;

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

    bool scanTrees(std::string &error);
    bool hashTrees(std::string &error);
    bool checkPlainFiles(std::string &error);
    bool packAndPatch(const std::string &staging, std::string &error);
    bool writeInis(const std::string &staging, const std::string &scratch, std::string &error);
    bool loadKey(std::string &error);
    bool moveIntoPlace(const std::string &staging, std::string &error);

    Options m_options;
    Product m_products[2];
    std::vector<unsigned char> m_privateKey;
    std::vector<unsigned char> m_publicKey;
};
