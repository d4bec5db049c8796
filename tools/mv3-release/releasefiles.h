// Declares the file steps of the publisher tool: plain copies, gzip packing, listing and removing folders.
#pragma once

#include "files.h"

#include <cstdint>
#include <string>
#include <vector>

// The largest file a container carries (its size field has 32 bits); a larger one is served
// gzip-compressed and never patched. A test build lowers it with MV3_TEST_MAX_CONTAINER_SIZE, read
// once, so that tests reach that path with small files.
uint64_t maxContainerFileSize();
// Why a file of that size is served gzip-compressed, for the build's summary.
std::string gzipReason(uint64_t size);

// Each writes through a temporary beside the destination and renames it into place, streaming in
// fixed-size pieces so that memory does not grow with the file. False with a reason on failure.
// durability: kCallerFlushes for a staged file that its caller flushes with the others.
bool copyReleaseFile(const std::string &from, const std::string &to, std::string &error,
                     mvpatch::Durability durability = mvpatch::Durability::kSynced);
// gzip at level 9 with no name and a zero time stamp, so equal input gives equal bytes.
bool gzipReleaseFile(const std::string &from, const std::string &to, std::string &error,
                     mvpatch::Durability durability = mvpatch::Durability::kSynced);
bool gunzipReleaseFile(const std::string &from, const std::string &to, std::string &error,
                       mvpatch::Durability durability = mvpatch::Durability::kSynced);
// Creates the folders above path.
bool makeParentFolders(const std::string &path, std::string &error);
// The names in a folder, "." and ".." left out, sorted by their bytes; false with a reason when
// the folder cannot be read.
bool listFolder(const std::string &path, std::vector<std::string> &names, std::string &error);
// Removes a folder with everything in it; links are removed, never followed.
void removeTree(const std::string &path);
