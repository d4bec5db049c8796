// Fuzzes unpacking a dis_and_diff container: the fuzzer's bytes become the decompressed body.
#include "container.h"
#include "crc.h"
#include "lzmaio.h"
#include "streams.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string dir = [] {
        char pattern[] = "/tmp/mvpatch-fuzz-XXXXXX";
        return std::string(::mkdtemp(pattern));
    }();
    // Wrapping the bytes in a valid header and LZMA2 block lets the fuzzer reach the programs.
    mvpatch::WriteStream container;
    if (!container.WriteVarint32(mvpatch::kContainerMagic) || !container.WriteVarint32(0) ||
        !container.WriteVarint32(mvpatch::kDirectiveDisAndDiff) || !mvpatch::WriteLzma2(data, size, &container, 4096))
        return 0;
    const std::string input = dir + "/in";
    const std::string output = dir + "/out";
    FILE *file = std::fopen(input.c_str(), "wb");
    if (!file)
        return 0;
    std::fwrite(container.Buffer(), 1, container.Length(), file);
    std::fclose(file);
    (void)mvpatch::UnpackContainerFile(input, output);
    ::unlink(output.c_str());
    return 0;
}
