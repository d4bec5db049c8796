// Defines the generator of ensemble patches without transformations.
#include "ensemble.h"

#include "crc.h"
#include "diff.h"
#include "log.h"
#include "lzmaio.h"

namespace mvpatch {

namespace {

// The body is mostly a raw difference payload, which compresses as well in a small window, and
// the encoder needs about twelve times its window.
constexpr uint32_t kBodyDictionary = 256 << 10;
// The difference patch cannot take inputs of 2 GiB or more.
constexpr size_t kMaxInput = size_t(1) << 31;

void logError(const char *message)
{
    Log(message, LogLevel_ERROR);
}

// Without transformations the predicted and the corrected sets are both empty, so their
// correction is a difference from the empty set's image to itself.
bool writeEmptySetCorrection(WriteStream *out)
{
    WriteStreamSet empty;
    WriteStream image;
    if (!empty.CopyTo(&image))
        return false;
    ReadStream from(image), to(image);
    return GenerateDiff(&from, &to, out, false, 0);
}

} // namespace

bool GenerateEnsemblePatch(ReadStream *old_file, ReadStream *new_file, WriteStream *patch)
{
    const uint8_t *oldData = old_file->Current();
    const size_t oldLength = old_file->Remaining();
    const uint8_t *newData = new_file->Current();
    const size_t newLength = new_file->Remaining();
    if (oldLength >= kMaxInput || newLength >= kMaxInput) {
        logError("ensemble input too large");
        return false;
    }

    WriteStreamSet body(kEnsembleStreamCount);
    if (!body.stream(0)->WriteVarint32(0) || !writeEmptySetCorrection(body.stream(1)) ||
        !writeEmptySetCorrection(body.stream(2))) {
        logError("could not write transformation streams");
        return false;
    }
    // Method 0: the whole body is compressed once below.
    if (!GenerateDiff(old_file, new_file, body.stream(3), false, 0)) {
        logError("could not generate diff");
        return false;
    }
    WriteStream bodyImage;
    if (!body.CopyTo(&bodyImage)) {
        logError("could not combine streams");
        return false;
    }

    if (!patch->WriteVarint32(kEnsembleMagic) || !patch->WriteVarint32(kEnsembleVersion) ||
        !patch->WriteVarint32(CalculateCrc(oldData, oldLength)) ||
        !patch->WriteVarint32(CalculateCrc(newData, newLength)) || !patch->WriteSizeVarint32(oldLength)) {
        logError("could not write ensemble header");
        return false;
    }
    if (!WriteLzma2(bodyImage.Buffer(), bodyImage.Length(), patch, kBodyDictionary)) {
        logError("could not compress ensemble body");
        return false;
    }
    return true;
}

} // namespace mvpatch
