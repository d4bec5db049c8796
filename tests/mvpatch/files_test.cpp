// Tests the engine's file writer: permissions, links, refusal to replace and the syncs it makes.
#include "container.h"
#include "ensemble.h"
#include "files.h"
#include "synccalls.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

namespace {

// What sits at the destination before the writer runs: nothing, a regular file with mode 0640, a
// symlink to a file outside the output folder, or a symlink to a path that does not exist.
enum class Existing { Nothing, File0640, LinkToVictim, DanglingLink };

// One row of the parameterized writer test: the starting state at the destination, the mode and
// replace flag handed to the writer, and what the test then expects to find.
struct WriterCase {
    const char *name;
    Existing existing;
    int mode;     // ReplacementFile::kKeepMode or the bits asked for
    bool replace; // Commit(replace)
    bool committed;
    // Rows that refuse over a link give 0 here, but the value is never compared: when nothing is
    // committed and no file was there, the test only checks that the link is still a link.
    int expectedMode; // -1: the default for a new file (0666 less the umask)
};

// The rows with replace false show that Commit(false) refuses anything already at the path, even a
// dangling link, yet still creates the file when the path is empty.
const WriterCase kWriterCases[] = {
    {"NewFileGetsDefaultMode", Existing::Nothing, mvpatch::ReplacementFile::kKeepMode, true, true, -1},
    {"NewSecretIsPrivate", Existing::Nothing, 0600, true, true, 0600},
    {"ExistingFileKeepsItsMode", Existing::File0640, mvpatch::ReplacementFile::kKeepMode, true, true, 0640},
    {"ExplicitModeWins", Existing::File0640, 0755, true, true, 0755},
    {"LinkIsReplacedNotFollowed", Existing::LinkToVictim, 0600, true, true, 0600},
    {"RefusesExistingFile", Existing::File0640, 0600, false, false, 0640},
    {"RefusesLink", Existing::LinkToVictim, 0600, false, false, 0},
    {"RefusesDanglingLink", Existing::DanglingLink, 0600, false, false, 0},
    {"CreatesWhenNothingIsThere", Existing::Nothing, 0600, false, true, 0600},
};

// Lets gtest print a failing parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const WriterCase &c, std::ostream *os)
{
    *os << c.name;
}

class ReplacementFileTest : public ::testing::TestWithParam<WriterCase>
{
};

// Uses lstat, so a symlink reports its own mode rather than its target's; -2 marks a failed lstat
// and differs from every mode the rows can expect.
int modeOf(const std::string &path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -2;
}

// Skips every name that starts with '.', which drops "." and "..". A folder that cannot be opened
// counts as empty (0).
size_t entryCount(const std::string &path)
{
    size_t count = 0;
    if (DIR *dir = ::opendir(path.c_str())) {
        while (const dirent *entry = ::readdir(dir))
            count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

// Each case builds a victim file in a sibling folder, prepares the destination, writes "new" and
// commits, then checks the outcome, the victim, leftover temporaries and the final mode.
TEST_P(ReplacementFileTest, WritesOnlyTheDestinationWithTheRightMode)
{
    const WriterCase &c = GetParam();
    TempDir dir;
    const std::string victimDir = dir.file("victim");
    // The victim lives outside "out", so a writer that followed the link would change a file the
    // test can detect.
    ASSERT_EQ(::mkdir(victimDir.c_str(), 0700), 0);
    const std::string victim = victimDir + "/secret";
    writeFile(victim, {'v'});
    const std::string dest = dir.file("out/key");
    ASSERT_EQ(::mkdir(dir.file("out").c_str(), 0700), 0);
    switch (c.existing) {
    case Existing::Nothing: break;
    case Existing::File0640:
        writeFile(dest, {'o', 'l', 'd'});
        ASSERT_EQ(::chmod(dest.c_str(), 0640), 0);
        break;
    case Existing::LinkToVictim: ASSERT_EQ(::symlink(victim.c_str(), dest.c_str()), 0); break;
    case Existing::DanglingLink: ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dest.c_str()), 0); break;
    }
    // A permissive umask must not widen a mode that was asked for; the default follows the umask.
    const mode_t defaultMask = 022;
    // An explicit mode runs under umask 0, so a correct result cannot depend on the umask. The
    // default case runs under 022, so the expected mode is 0666 & ~022 = 0644.
    const mode_t oldMask = ::umask(c.expectedMode == -1 ? defaultMask : 0);
    bool committed = false;
    {
        // The writer lives in its own scope, so its destructor has run before the umask is
        // restored and before anything is checked.
        mvpatch::ReplacementFile file(dest, c.mode);
        ASSERT_TRUE(file.IsOpen());
        const uint8_t bytes[] = {'n', 'e', 'w'};
        ASSERT_TRUE(file.Write(bytes, sizeof bytes));
        committed = file.Commit(c.replace);
    }
    ::umask(oldMask);

    EXPECT_EQ(committed, c.committed);
    // This must hold in every row, including LinkIsReplacedNotFollowed, where the link itself is
    // replaced by a regular file.
    EXPECT_EQ(readFile(victim), Bytes{'v'}) << "the link's target was written";
    // "out" ends with no entries only when it started empty and nothing was committed. Every other
    // row leaves exactly the destination, so an extra entry means a temporary was left behind.
    EXPECT_EQ(entryCount(dir.file("out")), c.existing == Existing::Nothing && !c.committed ? 0u : 1u)
        << "a temporary was left behind";
    if (c.committed) {
        EXPECT_EQ(readFile(dest), (Bytes{'n', 'e', 'w'}));
        EXPECT_EQ(modeOf(dest), c.expectedMode == -1 ? 0666 & ~static_cast<int>(defaultMask) : c.expectedMode);
    } else if (c.existing == Existing::File0640) {
        EXPECT_EQ(readFile(dest), (Bytes{'o', 'l', 'd'}));
        EXPECT_EQ(modeOf(dest), 0640);
    } else {
        struct stat status;
        ASSERT_EQ(::lstat(dest.c_str(), &status), 0);
        EXPECT_TRUE(S_ISLNK(status.st_mode));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplacementFileTest, ::testing::ValuesIn(kWriterCases),
                         [](const ::testing::TestParamInfo<WriterCase> &info) { return std::string(info.param.name); });

// A writer destroyed without Commit must remove its temporary, leaving the folder empty. One aimed
// at a missing folder reports that it is not open, and Commit on it fails.
TEST(ReplacementFile, AbandonedWriteLeavesNothing)
{
    TempDir dir;
    {
        mvpatch::ReplacementFile file(dir.file("never"), 0600);
        ASSERT_TRUE(file.IsOpen());
        const uint8_t byte = 1;
        ASSERT_TRUE(file.Write(&byte, 1));
    }
    EXPECT_EQ(entryCount(dir.path()), 0u);
    // A folder that does not exist cannot hold the temporary.
    mvpatch::ReplacementFile missing(dir.file("no/such"), 0600);
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_FALSE(missing.Commit());
}

// The three entry points that write a destination file, each tested with every durability setting
// it is given below.
enum class Writer { ReplacementFile, ContainerUnpack, EnsembleApply };

// Expected file and folder sync counts for one writer and durability setting.
struct SyncCase {
    const char *name;
    Writer writer;
    mvpatch::Durability durability;
    int fileSyncs;
    int folderSyncs;
};

// The default stays safe on its own for the tools; only a caller that flushes a batch itself
// goes without.
const SyncCase kSyncCases[] = {
    {"WriterSyncsFileAndFolder", Writer::ReplacementFile, mvpatch::Durability::kSynced, 1, 1},
    {"WriterLeavesSyncsToCaller", Writer::ReplacementFile, mvpatch::Durability::kCallerSyncs, 0, 0},
    {"UnpackSyncsFileAndFolder", Writer::ContainerUnpack, mvpatch::Durability::kSynced, 1, 1},
    {"UnpackLeavesSyncsToCaller", Writer::ContainerUnpack, mvpatch::Durability::kCallerSyncs, 0, 0},
    {"ApplySyncsFileAndFolder", Writer::EnsembleApply, mvpatch::Durability::kSynced, 1, 1},
    {"ApplyLeavesSyncsToCaller", Writer::EnsembleApply, mvpatch::Durability::kCallerSyncs, 0, 0},
    {"WriterLeavesFlushToCaller", Writer::ReplacementFile, mvpatch::Durability::kCallerFlushes, 0, 0},
    {"UnpackLeavesFlushToCaller", Writer::ContainerUnpack, mvpatch::Durability::kCallerFlushes, 0, 0},
};

void PrintTo(const SyncCase &c, std::ostream *os)
{
    *os << c.name;
}

class SyncTest : public ::testing::TestWithParam<SyncCase>
{
};

// All inputs (the old and new files, the packed container and the patch) are built before counting
// starts, so only syncs made while writing the destination are counted.
TEST_P(SyncTest, CommitSyncsAsAsked)
{
    const SyncCase &c = GetParam();
    TempDir dir;
    const Bytes oldBytes = compressibleBytes(20000, 3), newBytes = compressibleBytes(24000, 4);
    ASSERT_EQ(::mkdir(dir.file("out").c_str(), 0700), 0);
    const std::string dest = dir.file("out/new");
    writeFile(dir.file("old"), oldBytes);
    writeFile(dir.file("new"), newBytes);
    ASSERT_TRUE(mvpatch::PackContainerFile(dir.file("new"), dir.file("packed"), false));
    mvpatch::ReadStream oldStream(oldBytes.data(), oldBytes.size()), newStream(newBytes.data(), newBytes.size());
    mvpatch::WriteStream patch;
    ASSERT_TRUE(mvpatch::GenerateEnsemblePatch(&oldStream, &newStream, &patch));
    writeFile(dir.file("patch"), Bytes(patch.Buffer(), patch.Buffer() + patch.Length()));

    // The shared counter records sync calls between start and stop for the "out" folder. It is
    // stopped before any assertion, so a failing ASSERT cannot leave it running.
    SyncCalls &calls = SyncCalls::instance();
    calls.start(dir.file("out"));
    bool written = false;
    switch (c.writer) {
    case Writer::ReplacementFile: {
        mvpatch::ReplacementFile file(dest, mvpatch::ReplacementFile::kKeepMode, c.durability);
        // Commit is called with no argument, so the sync counts come from the durability passed to
        // the constructor.
        written = file.Write(newBytes.data(), newBytes.size()) && file.Commit();
        break;
    }
    case Writer::ContainerUnpack:
        written = mvpatch::UnpackContainerFile(dir.file("packed"), dest, UINT64_MAX, nullptr, c.durability);
        break;
    case Writer::EnsembleApply:
        written = mvpatch::ApplyEnsemblePatch(dir.file("old"), dir.file("patch"), dest, mvpatch::kHeldRunsLimit,
                                              c.durability) == mvpatch::PATCH_OK;
        break;
    }
    calls.stop();

    ASSERT_TRUE(written);
    EXPECT_EQ(readFile(dest), newBytes);
    // Exactly one entry must remain in "out", the destination, whichever writer ran.
    EXPECT_EQ(entryCount(dir.file("out")), 1u) << "a temporary was left behind";
    EXPECT_EQ(calls.files.load(), c.fileSyncs);
    EXPECT_EQ(calls.folders.load(), c.folderSyncs);
    // No row expects a filesystem-wide sync; durability comes only from file and folder syncs.
    EXPECT_EQ(calls.fileSystems.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncTest, ::testing::ValuesIn(kSyncCases),
                         [](const ::testing::TestParamInfo<SyncCase> &info) { return std::string(info.param.name); });

// Short files may be read instead of mapped: the same bytes either way, and dropping the pages of
// read bytes must leave them as they are (there is no file behind them to read back from).
TEST(MappedInputFile, ReadOrMappedGivesTheFilesBytesAndKeepsThemWhenPagesAreDropped)
{
    // The pairs sit on both sides of the read threshold: 5000 bytes is tried with limits of 5001
    // and 5000, and 1 byte with 0 and 2, so both paths give the same bytes.
    TempDir dir;
    const struct {
        size_t length;
        size_t readBelow;
    } cases[] = {{1, 0},
                 {1, 2},
                 {5000, 5001},
                 {5000, 5000},
                 {300000, mvpatch::kReadInputsBelow},
                 {100000, mvpatch::kReadInputsBelow}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes, read below " + std::to_string(c.readBelow));
        // Seeding with the length gives each case different contents.
        const Bytes bytes = randomBytes(c.length, unsigned(c.length));
        writeFile(dir.file("input"), bytes);
        mvpatch::MappedInputFile file(dir.file("input"), c.readBelow);
        ASSERT_TRUE(file.IsMapped());
        ASSERT_EQ(file.length(), c.length);
        // Dropping the pages of the whole range must not change the bytes that are then compared.
        file.DropPages(file.data(), file.length());
        EXPECT_TRUE(Bytes(file.data(), file.data() + file.length()) == bytes);
    }
    // An empty file reports that it is not mapped but is still a regular file, so the two states
    // can be told apart.
    writeFile(dir.file("empty"), Bytes());
    mvpatch::MappedInputFile empty(dir.file("empty"), mvpatch::kReadInputsBelow);
    EXPECT_FALSE(empty.IsMapped());
    EXPECT_TRUE(empty.IsRegularFile());
}

} // namespace
