// Fuzzes applying an ensemble patch in memory against a small old file carried in the input.
#include "crc.h"
#include "ensemble.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Input layout: two bytes giving the old file's length (little endian), the old file, then the
// patch. Carrying the old file lets the fuzzer reach past the source checksum.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t oldLength = data[0] | size_t(data[1]) << 8;
    data += 2;
    size -= 2;
    if (oldLength > size)
        oldLength = size;

    mvpatch::WriteStream out;
    const mvpatch::PatchStatus status =
        mvpatch::ApplyEnsemblePatch(data, oldLength, data + oldLength, size - oldLength, &out);
    if (status == mvpatch::PATCH_OK) {
        // Success promises the target checksum; the patch carries it right after the source one.
        mvpatch::ReadStream header(data + oldLength, size - oldLength);
        uint32_t field, target = 0;
        for (int i = 0; i < 4; ++i)
            if (!header.ReadVarint32(i == 3 ? &target : &field))
                std::abort();
        if (mvpatch::CalculateCrc(out.Buffer(), out.Length()) != target)
            std::abort();
    }
    // The last stream's runs read by forks of the decoder instead of held: the same verdict on
    // success (other failures may be met in another order) and the same output.
    mvpatch::WriteStream forked;
    const mvpatch::PatchStatus forkedStatus =
        mvpatch::ApplyEnsemblePatch(data, oldLength, data + oldLength, size - oldLength, &forked, 0);
    if ((forkedStatus == mvpatch::PATCH_OK) != (status == mvpatch::PATCH_OK) ||
        (status == mvpatch::PATCH_OK &&
         (forked.Length() != out.Length() ||
          (out.Length() != 0 && std::memcmp(forked.Buffer(), out.Buffer(), out.Length()) != 0))))
        std::abort();
    return 0;
}
