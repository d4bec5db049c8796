// Tests of the mvpatch command-line tool, run as a real child process.
#include "elffixture.h"
#include "machofixture.h"
#include "pefixture.h"
#include "testfiles.h"
#include "toolpaths.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One run of the tool: its exit code, or -1 when the shell could not start or the child did not
// exit normally.
struct Result {
    int status;
    std::string output; // standard output and standard error together
};

Result runTool(const std::string &args)
{
    // Runs through the shell with standard error joined to standard output, so both land in output
    // in the order written; args is pasted in as is, and the shell splits it into words.
    const std::string command = std::string(ToolPaths::mvpatchTool()) + " " + args + " 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    Result result{-1, {}};
    if (!pipe)
        return result;
    std::array<char, 4096> buffer;
    size_t n;
    // Reads until the child closes its output, so the whole output is collected before pclose
    // waits for the exit.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.output.append(buffer.data(), n);
    const int raw = ::pclose(pipe);
    // A child ended by a signal reports -1, a status no test expects.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

TEST(MvpatchTool, PackUnpackAndCrc)
{
    TempDir dir;
    const Bytes input = compressibleBytes(100000);
    writeFile(dir.file("a"), input);
    // Pack then unpack must give back the input byte for byte.
    EXPECT_EQ(runTool("pack " + dir.file("a") + " " + dir.file("a.pk")).status, 0);
    EXPECT_EQ(runTool("unpack " + dir.file("a.pk") + " " + dir.file("b")).status, 0);
    EXPECT_EQ(readFile(dir.file("b")), input);

    writeFile(dir.file("abc"), {'a', 'b', 'c'});
    const Result crc = runTool("crc " + dir.file("abc"));
    EXPECT_EQ(crc.status, 0);
    // The whole output is the checksum as eight lowercase hex digits and a newline; an empty file
    // prints ffffffff.
    EXPECT_EQ(crc.output, "cadbbe3d\n");
    writeFile(dir.file("empty"), {});
    EXPECT_EQ(runTool("crc " + dir.file("empty")).output, "ffffffff\n");
}

TEST(MvpatchTool, DisasmDescribesAnExecutableAndRefusesOtherFiles)
{
    // Stripped as shipped: the scans of debug sections name addresses outside every segment,
    // which fails disassembly by the rules.
    TempDir dir;
    const std::string stripped = dir.file("stripped");
    // Strips a copy of the tool binary under test into the temporary directory; without strip the
    // test is skipped, not failed.
    if (std::system(("strip -o '" + stripped + "' '" + ToolPaths::mvpatchTool() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "strip is not available";
    const Result program = runTool("disasm " + stripped);
    EXPECT_EQ(program.status, 0) << program.output;
    // The stripped tool must be described as ELF_64_X64, so this expectation holds only where the
    // tool is built as that kind.
    EXPECT_NE(program.output.find("kind: ELF_64_X64\n"), std::string::npos) << program.output;
    EXPECT_NE(program.output.find("  rel32 "), std::string::npos) << program.output;
    EXPECT_NE(program.output.find("labels: "), std::string::npos) << program.output;
    EXPECT_NE(program.output.find("reassembly: identical\n"), std::string::npos) << program.output;

    writeFile(dir.file("text"), compressibleBytes(1000));
    const Result text = runTool("disasm " + dir.file("text"));
    // A file that is not an executable exits 1 and prints only its kind line.
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.output, "kind: UNKNOWN\n");
}

// Takes the fixture by value, so the caller's fixture is untouched; the code is added to the
// image, the whole file is mapped, and a section entry is built from the code's position and size.
Bytes elfWithCode(ElfFixture f, const Bytes &code)
{
    const uint64_t at = f.add(code);
    f.mapWholeFile();
    f.sections.push_back({1, at, at, code.size()});
    return f.build();
}

TEST(MvpatchTool, DisasmNamesEveryKind)
{
    PeFixture pe32 = PeFixture::pe32(), pe64 = PeFixture::pe32Plus();
    // For x86 the bytes are a call with a zero rel32 displacement followed by a nop, the smallest
    // code holding one reference.
    pe32.sections.push_back({".text", 0x1000, {0xE8, 0, 0, 0, 0, 0x90}});
    pe64.sections.push_back({".text", 0x1000, {0xE8, 0, 0, 0, 0, 0x90}});
    const struct {
        Bytes file;
        const char *kind;
        const char *reference;
    } cases[] = {
        {elfWithCode(ElfFixture::x86(), {0xE8, 0, 0, 0, 0, 0x90}), "EXE_ELF_32_X86", "  rel32 "},
        {elfWithCode(ElfFixture::x64(), {0xE8, 0, 0, 0, 0, 0x90}), "ELF_64_X64", "  rel32 "},
        {elfWithCode(ElfFixture::arm(), {0x00, 0xF0, 0x02, 0xF8, 0x00, 0x00, 0x00, 0x00}), "ELF_32_ARM",
         "  rel32-arm "},
        {pe32.build(), "WIN_32_X86", "  rel32 "},
        {pe64.build(), "WIN_32_X64", "  rel32 "},
        {MachoFixture::withCode(false, {0xE8, 0, 0, 0, 0, 0x90}, 0x1000).build(), "MACHO_X86", "  rel32 "},
        {MachoFixture::withCode(true, {0xE8, 0, 0, 0, 0, 0x90}, 0x100000000).build(), "MACHO_X64", "  rel32 "},
    };
    TempDir dir;
    // Every case is written over the same file name; each must exit 0 and print its kind line, its
    // reference line and identical reassembly.
    for (const auto &c : cases) {
        writeFile(dir.file("program"), c.file);
        const Result result = runTool("disasm " + dir.file("program"));
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find(std::string("kind: ") + c.kind + "\n"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find(c.reference), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("reassembly: identical\n"), std::string::npos) << result.output;
    }
}

// Each recognised architecture of a fat file is described on its own; one that does not
// disassemble fails the command after the others are shown.
TEST(MvpatchTool, DisasmWalksTheArchitecturesOfAFatFile)
{
    // Two thin images for the fat file, and a third whose only section starts past the end of its
    // own image.
    const Bytes thin32 = MachoFixture::withCode(false, {0xE8, 0, 0, 0, 0, 0x90}, 0x1000).build();
    const Bytes thin64 = MachoFixture::withCode(true, {0xE8, 0, 0, 0, 0, 0x90}, 0x100000000).build();
    MachoFixture broken = MachoFixture::withCode(true, {0x90}, 0x100000000);
    broken.segments[0].sections[0].offset = 0x10000; // past the end of the image
    TempDir dir;
    writeFile(dir.file("fat"), fatMacho({thin32, thin64}));
    const Result fat = runTool("disasm " + dir.file("fat"));
    EXPECT_EQ(fat.status, 0) << fat.output;
    // The fat file is expected to place architecture 0 at offset 4096 and architecture 1 at 8192,
    // each line giving its thin image's size.
    const size_t first = fat.output.find("architecture 0: offset 4096, " + std::to_string(thin32.size()) + " bytes\n");
    const size_t second = fat.output.find("architecture 1: offset 8192, " + std::to_string(thin64.size()) + " bytes\n");
    // The fat header line must be the very first output, at position 0.
    ASSERT_EQ(fat.output.find("fat file: 2 architectures\n"), 0u) << fat.output;
    ASSERT_NE(first, std::string::npos) << fat.output;
    ASSERT_NE(second, std::string::npos) << fat.output;
    EXPECT_NE(fat.output.find("kind: MACHO_X86\n", first), std::string::npos) << fat.output;
    // Searching from each architecture's header and comparing against the next header's position
    // ties each kind and reassembly line to its own architecture.
    EXPECT_LT(fat.output.find("kind: MACHO_X86\n", first), second) << fat.output;
    EXPECT_NE(fat.output.find("kind: MACHO_X64\n", second), std::string::npos) << fat.output;
    EXPECT_LT(fat.output.find("reassembly: identical\n", first), second) << fat.output;
    EXPECT_NE(fat.output.find("reassembly: identical\n", second), std::string::npos) << fat.output;

    writeFile(dir.file("fat"), fatMacho({thin32, broken.build()}));
    const Result partly = runTool("disasm " + dir.file("fat"));
    // With the broken image second, the command exits 1 yet still prints architecture 1's header
    // and architecture 0's reassembly, so the walk does not stop at the failure.
    EXPECT_EQ(partly.status, 1) << partly.output;
    EXPECT_NE(partly.output.find("architecture 1: "), std::string::npos) << partly.output;
    EXPECT_NE(partly.output.find("reassembly: identical\n"), std::string::npos) << partly.output;
}

TEST(MvpatchTool, PackPreprocessRoundTripsAnExecutable)
{
    TempDir dir;
    // Packing the tool itself with --preprocess must still unpack to the exact original bytes.
    EXPECT_EQ(runTool("pack --preprocess " + std::string(ToolPaths::mvpatchTool()) + " " + dir.file("t.pk")).status, 0);
    EXPECT_EQ(runTool("unpack " + dir.file("t.pk") + " " + dir.file("t")).status, 0);
    EXPECT_EQ(readFile(dir.file("t")), readFile(ToolPaths::mvpatchTool()));
    // An unknown option is a usage error, exit 2.
    EXPECT_EQ(runTool("pack --preprocess --bogus a b").status, 2);
}

TEST(MvpatchTool, FailureLogsEngineEntryAndExitsOne)
{
    TempDir dir;
    writeFile(dir.file("junk"), {1, 2, 3, 4, 5, 6, 7, 8});
    const Result result = runTool("unpack " + dir.file("junk") + " " + dir.file("out"));
    EXPECT_EQ(result.status, 1);
    // The failure output carries an error log line and names the reason the input was refused.
    EXPECT_NE(result.output.find("|ERROR   |"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("not lzma file"), std::string::npos) << result.output;
    // A failed unpack leaves no output file.
    EXPECT_FALSE(fileExists(dir.file("out")));
    // A missing input is a run failure (1), not a usage error (2).
    EXPECT_EQ(runTool("crc " + dir.file("missing")).status, 1);
}

TEST(MvpatchTool, UsageErrorsExitTwo)
{
    // No command, an unknown command, or the wrong number of arguments for a command each exit 2.
    for (const char *args : {"", "frobnicate", "pack onlyone", "crc a b", "ensemble a b", "patch a b c d"})
        EXPECT_EQ(runTool(args).status, 2) << args;
    const Result help = runTool("--help");
    EXPECT_EQ(help.status, 0);
    // --help succeeds and lists the unpack form.
    EXPECT_NE(help.output.find("unpack IN OUT"), std::string::npos);
}

TEST(MvpatchTool, DiffAndApplyRoundTripWithEveryMethod)
{
    TempDir dir;
    const Bytes old = compressibleBytes(200000, 3);
    Bytes neu = old;
    // new is old with the 4000 bytes at 5000..8999 also inserted at 1000, then one byte inverted
    // at 150000 (counted in new), so the patch needs both a copy from elsewhere and a local
    // change.
    neu.insert(neu.begin() + 1000, old.begin() + 5000, old.begin() + 9000);
    neu[150000] ^= 0xFF;
    writeFile(dir.file("old"), old);
    writeFile(dir.file("new"), neu);
    for (const std::string options :
         {"", "--method 0", "--method 1 --header", "--header --method 2", "--bare", "--method 0 --bare"}) {
        EXPECT_EQ(
            runTool("diff " + dir.file("old") + " " + dir.file("new") + " " + dir.file("p") + " " + options).status, 0)
            << options;
        const std::string header = options.find("--bare") != std::string::npos ? " --bare" : "";
        EXPECT_EQ(runTool("apply " + dir.file("old") + " " + dir.file("p") + " " + dir.file("out") + header).status, 0)
            << options;
        // Each case's output is checked, then removed, so the next case cannot pass on a stale
        // file.
        EXPECT_EQ(readFile(dir.file("out")), neu) << options;
        ::unlink(dir.file("out").c_str());
    }
    // Empty files are valid inputs on both sides.
    writeFile(dir.file("empty"), {});
    EXPECT_EQ(runTool("diff " + dir.file("empty") + " " + dir.file("new") + " " + dir.file("p")).status, 0);
    // Empty old file: every byte of new must come from the patch.
    EXPECT_EQ(runTool("apply " + dir.file("empty") + " " + dir.file("p") + " " + dir.file("out")).status, 0);
    EXPECT_EQ(readFile(dir.file("out")), neu);
    EXPECT_EQ(runTool("diff " + dir.file("old") + " " + dir.file("empty") + " " + dir.file("p")).status, 0);
    EXPECT_EQ(runTool("apply " + dir.file("old") + " " + dir.file("p") + " " + dir.file("out2")).status, 0);
    // An empty new file still yields an output file, zero bytes long.
    EXPECT_TRUE(fileExists(dir.file("out2")));
    EXPECT_TRUE(readFile(dir.file("out2")).empty());
}

TEST(MvpatchTool, FailedApplyLeavesNoOutputBehind)
{
    TempDir dir;
    writeFile(dir.file("old"), compressibleBytes(5000, 4));
    writeFile(dir.file("new"), compressibleBytes(6000, 5));
    // A patch with a header, so a byte of it can be changed.
    ASSERT_EQ(runTool("diff " + dir.file("old") + " " + dir.file("new") + " " + dir.file("p") + " --header").status, 0);
    Bytes patch = readFile(dir.file("p"));
    patch[7] = '1'; // "MVDIFF11"
    writeFile(dir.file("bad"), patch);
    const Result result =
        runTool("apply " + dir.file("old") + " " + dir.file("bad") + " " + dir.file("out") + " --header");
    EXPECT_EQ(result.status, 1);
    // The changed byte is refused with a message naming the header.
    EXPECT_NE(result.output.find("Corrupt patch header"), std::string::npos) << result.output;
    // Applied as a bare patch the same bytes are misread and fail as well.
    EXPECT_EQ(runTool("apply " + dir.file("old") + " " + dir.file("p") + " " + dir.file("out") + " --bare").status, 1);
    // Neither failed apply leaves the output file.
    EXPECT_FALSE(fileExists(dir.file("out")));
    // Nor does any file with "part" in its name remain in the directory.
    EXPECT_EQ(::system(("test -z \"$(ls " + dir.path() + " | grep part)\"").c_str()), 0) << "no temporary file left";
    // Argument errors exit 2: too few arguments, method 3, --method given to apply, an unknown
    // option, and --bare with --header together.
    for (const char *args : {"diff a b", "diff a b c --method 3", "apply a b c --method 1", "apply a b c --frob",
                             "diff a b c --bare --header"})
        EXPECT_EQ(runTool(args).status, 2) << args;
}

TEST(MvpatchTool, DefaultPatchRefusesTheWrongOldFile)
{
    TempDir dir;
    writeFile(dir.file("old"), compressibleBytes(8000, 6));
    writeFile(dir.file("other"), compressibleBytes(8000, 7));
    writeFile(dir.file("new"), compressibleBytes(9000, 8));
    ASSERT_EQ(runTool("diff " + dir.file("old") + " " + dir.file("new") + " " + dir.file("p")).status, 0);
    // A default patch applied to a different old file of the same size exits 1 and writes no
    // output.
    const Result wrong = runTool("apply " + dir.file("other") + " " + dir.file("p") + " " + dir.file("out"));
    EXPECT_EQ(wrong.status, 1) << wrong.output;
    EXPECT_FALSE(fileExists(dir.file("out")));
}

TEST(MvpatchTool, OverwrittenOutputKeepsItsMode)
{
    TempDir dir;
    writeFile(dir.file("in"), compressibleBytes(3000, 9));
    ASSERT_EQ(runTool("pack " + dir.file("in") + " " + dir.file("pk")).status, 0);
    writeFile(dir.file("out"), {'o', 'l', 'd'});
    // A non-default mode on the file about to be replaced.
    ASSERT_EQ(::chmod(dir.file("out").c_str(), 0750), 0);
    ASSERT_EQ(runTool("unpack " + dir.file("pk") + " " + dir.file("out")).status, 0);
    EXPECT_EQ(readFile(dir.file("out")), compressibleBytes(3000, 9));
    struct stat status;
    ASSERT_EQ(::stat(dir.file("out").c_str(), &status), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
    // type.
    EXPECT_EQ(status.st_mode & 07777, 0750u);
}

// Each of these would wait forever or read without end if opened as a file.
TEST(MvpatchTool, RefusesInputsThatAreNotRegularFiles)
{
    TempDir dir;
    // The inputs put a fifo in each input position, plus /dev/zero, a directory and a missing
    // path; each must exit 1 with the same message.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    writeFile(dir.file("plain"), compressibleBytes(100, 1));
    for (const std::string &args : std::vector<std::string>{
             "unpack " + dir.file("fifo") + " " + dir.file("out"), "pack " + dir.file("fifo") + " " + dir.file("out"),
             "crc " + dir.file("fifo"), "crc /dev/zero", "unpack " + dir.path() + " " + dir.file("out"),
             "apply " + dir.file("fifo") + " " + dir.file("plain") + " " + dir.file("out"),
             "diff " + dir.file("plain") + " " + dir.file("fifo") + " " + dir.file("out"),
             "diff " + dir.file("missing") + " " + dir.file("plain") + " " + dir.file("out"),
             "diff " + dir.path() + " " + dir.file("plain") + " " + dir.file("out")}) {
        const Result result = runTool(args);
        EXPECT_EQ(result.status, 1) << args << "\n" << result.output;
        EXPECT_NE(result.output.find("not a readable regular file"), std::string::npos) << args;
    }
    // None of the refused runs creates the output.
    EXPECT_FALSE(fileExists(dir.file("out")));
}

// A sparse file of 2 GiB costs no disk; the generator must refuse it before touching its bytes.
// A new file needs a 32-bit size; the old file may be of any size.
TEST(MvpatchTool, DiffRefusesNewFilesOf4GiBCleanly)
{
    TempDir dir;
    writeFile(dir.file("plain"), compressibleBytes(100, 2));
    writeFile(dir.file("huge"), compressibleBytes(100, 3));
    // truncate extends the file to 1 << 32 = 4294967296 bytes, one more than the largest 32-bit
    // value, without writing data.
    ASSERT_EQ(::truncate(dir.file("huge").c_str(), off_t(1) << 32), 0);
    for (const std::string &args : {"diff " + dir.file("plain") + " " + dir.file("huge") + " " + dir.file("out"),
                                    "diff " + dir.file("huge") + " " + dir.file("huge") + " " + dir.file("out")}) {
        const Result result = runTool(args);
        EXPECT_EQ(result.status, 1) << args << "\n" << result.output;
        // Both runs, whether the huge file is new alone or old and new, fail with "stream too
        // large" and write no output.
        EXPECT_NE(result.output.find("stream too large"), std::string::npos) << result.output;
        EXPECT_FALSE(fileExists(dir.file("out")));
    }
}

TEST(MvpatchTool, EnsembleAndPatchRoundTripThisMachinesBinaries)
{
    TempDir dir;
    // Pairs of related system binaries, plus the tool against ls; a pair with a missing file is
    // skipped, so the test runs on hosts without them.
    const std::pair<std::string, std::string> pairs[] = {
        {"/usr/bin/ls", "/usr/bin/dir"}, {"/usr/bin/cp", "/usr/bin/mv"}, {ToolPaths::mvpatchTool(), "/usr/bin/ls"}};
    for (const auto &[oldPath, newPath] : pairs) {
        if (!fileExists(oldPath) || !fileExists(newPath))
            continue;
        const std::string patch = dir.file("p"), out = dir.file("out");
        ASSERT_EQ(runTool("ensemble " + oldPath + " " + newPath + " " + patch).status, 0) << oldPath;
        const Result applied = runTool("patch " + oldPath + " " + patch + " " + out);
        ASSERT_EQ(applied.status, 0) << oldPath << ": " << applied.output;
        // The patched old file must equal the new file byte for byte.
        EXPECT_EQ(readFile(out), readFile(newPath)) << oldPath << " -> " << newPath;
        ::unlink(out.c_str());
    }
}

TEST(MvpatchTool, FailedPatchNamesStatusAndKeepsNewFile)
{
    TempDir dir;
    writeFile(dir.file("old"), compressibleBytes(8000, 6));
    writeFile(dir.file("new"), compressibleBytes(9000, 7));
    writeFile(dir.file("other"), compressibleBytes(8000, 8));
    ASSERT_EQ(runTool("ensemble " + dir.file("old") + " " + dir.file("new") + " " + dir.file("p")).status, 0);
    // Output contents both failed patches must leave in place.
    const Bytes previous = {'k', 'e', 'e', 'p'};
    writeFile(dir.file("out"), previous);

    // other is not the old file the patch was made from, so the patch's check fails and the
    // message carries status 8.
    Result result = runTool("patch " + dir.file("other") + " " + dir.file("p") + " " + dir.file("out"));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("checksum mismatch"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("(status 8)"), std::string::npos) << result.output;

    // The old path is missing and the patch argument is a plain file; the failure reported is the
    // patch's, status 5.
    result = runTool("patch " + dir.file("missing") + " " + dir.file("new") + " " + dir.file("out"));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("not an ensemble patch (status 5)"), std::string::npos) << result.output;
    EXPECT_EQ(readFile(dir.file("out")), previous);
    // No temporary file with "part" in its name is left after either failure.
    EXPECT_EQ(::system(("test -z \"$(ls " + dir.path() + " | grep part)\"").c_str()), 0) << "no temporary file left";
}

} // namespace
