// Fuzzes the difference patch's apply side, with and without header, against a small old input.
#include "diff.h"
#include "memorysource.h"
#include "writestreamsink.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Input layout: one flag byte (bit 0: header; bits 1-2: the piece size the streamed apply reads
// in; bit 3: its runs read by forks instead of held), one byte giving the old input's length, the
// old input, then the patch. Keeping the old input in the data lets the fuzzer learn copies.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const bool header = data[0] & 1;
    static const size_t kPieces[] = {~size_t(0), 1, 3, 64};
    const size_t piece = kPieces[(data[0] >> 1) & 3];
    const uint64_t held = data[0] & 8 ? 0 : mvpatch::kHeldRunsLimit;
    size_t oldLength = data[1];
    data += 2;
    size -= 2;
    if (oldLength > size)
        oldLength = size;

    mvpatch::ReadStream old(data, oldLength);
    mvpatch::ReadStream patch(data + oldLength, size - oldLength);
    mvpatch::WriteStream out;
    const uint8_t *patchStart = patch.Current();
    const bool ok = mvpatch::ApplyDiff(&old, &patch, &out, header);
    if (old.Current() != data)
        std::abort(); // the old input is read in place
    if (ok) {
        if (patch.Current() < patchStart || patch.Current() > patch.End())
            std::abort();
    } else if (patch.Current() != patchStart) {
        std::abort(); // a failed apply leaves the patch cursor where it was
    }

    // Read as a source, piece by piece, the same patch gives the same result.
    mvpatch::MemorySource source(mvpatch::ReadStream(patchStart, size - oldLength), piece);
    mvpatch::WriteStream streamed;
    mvpatch::WriteStreamSink sink(&streamed);
    const bool streamedOk = mvpatch::ApplyDiff(&old, 1, &source, size - oldLength, &sink, header, held);
    if (streamedOk != ok ||
        (ok && (streamed.Length() != out.Length() ||
                (out.Length() != 0 && std::memcmp(streamed.Buffer(), out.Buffer(), out.Length()) != 0))))
        std::abort();
    return 0;
}
