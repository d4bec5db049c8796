// Tests the committed golden files: every file in a must-* folder has that folder's outcome.
#include "capturelog.h"
#include "container.h"
#include "diff.h"
#include "ensemble.h"
#include "log.h"
#include "testfiles.h"
#include "toolpaths.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <ostream>
#include <cctype>
#include <string>
#include <vector>

namespace {

// Each outcome function reads old.bin from this directory, and every successful output is compared
// with new.bin from here.
const std::string kGolden = ToolPaths::goldenDir();

// Returns the entry names of dir in sorted order, so files run in a fixed order; a directory that
// cannot be opened gives an empty list, which the test rejects.
std::vector<std::string> filesIn(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (const dirent *entry = ::readdir(d)) {
            // Any name starting with a dot is dropped, which covers ".", ".." and hidden files
            // alike.
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Applies or unpacks one golden file into `out`; true when the engine reports success.
using Outcome = bool (*)(const std::string &input, const std::string &out);

// Only PATCH_OK counts as success, so every other status is treated as a refusal.
bool applyEnsemble(const std::string &patch, const std::string &out)
{
    return mvpatch::ApplyEnsemblePatch(kGolden + "/old.bin", patch, out) == mvpatch::PATCH_OK;
}

// Applies a difference patch to old.bin in memory, with the header flag set, and writes out only
// after success, so a refused patch leaves no output file.
bool applyDifference(const std::string &patch, const std::string &out)
{
    const Bytes oldBytes = readFile(kGolden + "/old.bin");
    const Bytes patchBytes = readFile(patch);
    mvpatch::ReadStream oldStream(oldBytes.data(), oldBytes.size());
    mvpatch::ReadStream patchStream(patchBytes.data(), patchBytes.size());
    mvpatch::WriteStream result;
    if (!mvpatch::ApplyDiff(&oldStream, &patchStream, &result, true))
        return false;
    writeFile(out, Bytes(result.Buffer(), result.Buffer() + result.Length()));
    return true;
}

bool unpackContainer(const std::string &container, const std::string &out)
{
    return mvpatch::UnpackContainerFile(container, out);
}

// One golden folder: the engine call for its files and the outcome every one of them must have.
struct Folder {
    const char *path; // below the golden directory
    Outcome run;
    bool succeeds;
    // The ensemble patch tells why through its status instead.
    bool logsReason;
};

// Lets gtest print a parameter by its folder path in failure messages.
void PrintTo(const Folder &folder, std::ostream *out)
{
    *out << folder.path;
}

class GoldenFiles : public ::testing::TestWithParam<Folder>
{
protected:
    // Collects the engine's log messages, so a failure can print them and a refusal can be checked
    // for a reason.
    CaptureLog log_;
};

TEST_P(GoldenFiles, EveryFileHasItsFolderOutcome)
{
    const Folder folder = GetParam();
    const std::string dir = kGolden + "/" + folder.path;
    const std::vector<std::string> names = filesIn(dir);
    // A missing or empty folder would pass without testing anything.
    ASSERT_FALSE(names.empty()) << dir;
    const Bytes expected = readFile(kGolden + "/new.bin");
    // An empty new.bin would let an empty output pass as a successful one.
    ASSERT_FALSE(expected.empty());
    for (const std::string &name : names) {
        SCOPED_TRACE(std::string(folder.path) + "/" + name);
        // A TempDir object is made for each file, so each file gets its own output path.
        TempDir tmp;
        const std::string out = tmp.file("out");
        // Cleared for each file, so the reason check sees only that file's messages.
        log_.messages.clear();
        const bool ok = folder.run(dir + "/" + name, out);
        EXPECT_EQ(ok, folder.succeeds) << log_.joined();
        if (folder.succeeds) {
            EXPECT_EQ(readFile(out), expected);
        } else {
            // A refused file must leave no output behind, not even a partial one.
            EXPECT_FALSE(fileExists(out));
            if (folder.logsReason) {
                EXPECT_FALSE(log_.messages.empty()) << "a refused file says why";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, GoldenFiles,
                         ::testing::Values(Folder{"ensemble/must-apply", applyEnsemble, true, false},
                                           Folder{"ensemble/must-fail", applyEnsemble, false, false},
                                           Folder{"difference/must-apply", applyDifference, true, true},
                                           Folder{"difference/must-fail", applyDifference, false, true},
                                           Folder{"container/must-unpack", unpackContainer, true, true},
                                           Folder{"container/must-fail", unpackContainer, false, true}),
                         [](const ::testing::TestParamInfo<Folder> &info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "ensemble/must-apply" becomes "ensemble_must_apply".
                             std::string name = info.param.path;
                             std::replace_if(
                                 name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                             return name;
                         });

} // namespace
