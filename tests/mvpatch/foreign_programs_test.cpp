// Tests on real ARM ELF, PE and Mach-O programs fetched by scripts/fetch-foreign-binaries.sh; skipped when absent.
#include "container.h"
#include "disassembler.h"
#include "files.h"
#include "programtext.h"
#include "testfiles.h"
#include "toolpaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace mvpatch {
namespace {

std::string foreignPath(const std::string &name)
{
    const char *dir = std::getenv("MV3_FOREIGN_BINARIES");
    return std::string(dir ? dir : ToolPaths::foreignDir()) + "/" + name;
}

struct ForeignFile {
    const char *name;
    const char *file;
    ExecutableType kind;
    // A relocation table whose comparison fails leaves entries out of the program; the container's
    // final difference restores them.
    bool programExact = true;
    // Small enough for a container round trip in the unit tests; the big ones are in the benchmark.
    bool container = false;
};

class ForeignProgram : public ::testing::TestWithParam<ForeignFile>
{
};

TEST_P(ForeignProgram, ReassemblesExactly)
{
    const ForeignFile &c = GetParam();
    const std::string path = foreignPath(c.file);
    MappedInputFile file(path);
    if (!file.IsMapped())
        GTEST_SKIP() << path << " is absent; scripts/fetch-foreign-binaries.sh fetches it";
    expectRealProgram(file.data(), file.length(), c.kind, 1000, c.programExact);
    if (!c.container)
        return;
    TempDir dir;
    ASSERT_TRUE(PackContainerFile(path, dir.file("packed"), true));
    ASSERT_TRUE(UnpackContainerFile(dir.file("packed"), dir.file("restored")));
    EXPECT_TRUE(readFile(dir.file("restored")) == Bytes(file.data(), file.data() + file.length()));
}

INSTANTIATE_TEST_SUITE_P(
    Fetched, ForeignProgram,
    ::testing::Values(ForeignFile{"ArmLibc", "arm-libc.so.6", EXE_ELF_32_ARM, false, true},
                      ForeignFile{"ArmLibstdcxx", "arm-libstdc++.so.6", EXE_ELF_32_ARM},
                      // Its last no-bits section starts past the end; the string table after it
                      // moves the cursor back, so its bytes are emitted twice.
                      ForeignFile{"ArmEsbuild", "arm-esbuild-0.28.2", EXE_ELF_32_ARM, false},
                      ForeignFile{"Pe32Zlib", "pe32-zlib1.dll", EXE_WIN_32_X86, true, true},
                      ForeignFile{"Pe32Libstdcxx", "pe32-libstdc++-6.dll", EXE_WIN_32_X86},
                      ForeignFile{"Pe32Esbuild", "pe32-esbuild-0.28.2.exe", EXE_WIN_32_X86},
                      ForeignFile{"Pe32PlusZlib", "pe32plus-zlib1.dll", EXE_WIN_32_X64, true, true},
                      ForeignFile{"Pe32PlusLibstdcxx", "pe32plus-libstdc++-6.dll", EXE_WIN_32_X64},
                      ForeignFile{"Pe32PlusEsbuild", "pe32plus-esbuild-0.28.2.exe", EXE_WIN_32_X64},
                      ForeignFile{"MachoX64Esbuild", "macho-x64-esbuild-0.28.2", EXE_MACHO_X64}),
    [](const ::testing::TestParamInfo<ForeignFile> &info) { return info.param.name; });

} // namespace
} // namespace mvpatch
