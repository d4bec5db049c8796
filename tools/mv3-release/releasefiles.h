// Declares the file steps of the publisher tool: plain copies, gzip packing, listing and removing folders.
#pragma once

#include <string>
#include <vector>

// Each writes through a temporary beside the destination and renames it into place, streaming in
// fixed-size pieces so that memory does not grow with the file. False with a reason on failure.
bool copyReleaseFile(const std::string &from, const std::string &to, std::string &error);
// gzip at level 9 with no name and a zero time stamp, so equal input gives equal bytes.
bool gzipReleaseFile(const std::string &from, const std::string &to, std::string &error);
bool gunzipReleaseFile(const std::string &from, const std::string &to, std::string &error);
// Creates the folders above path.
bool makeParentFolders(const std::string &path, std::string &error);
// The names in a folder, "." and ".." left out, sorted by their bytes; false with a reason when
// the folder cannot be read.
bool listFolder(const std::string &path, std::vector<std::string> &names, std::string &error);
// Removes a folder with everything in it; links are removed, never followed.
void removeTree(const std::string &path);
