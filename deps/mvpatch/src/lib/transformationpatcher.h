// Declares TransformationPatcher, the per-element step of an ensemble patch, and PatcherX86_32.
#pragma once

#include "lzmaio.h"
#include "patchstatus.h"
#include "streams.h"

#include <boost/noncopyable.hpp>
#include <cstddef>
#include <cstdint>

namespace mvpatch {

// One executable element of the old file: its parameters are predicted and corrected, the element
// is transformed into streams that the patch corrects, and the corrected streams are reformed into
// bytes that the final difference may copy from.
class TransformationPatcher : private boost::noncopyable
{
public:
    virtual ~TransformationPatcher() = default;
    virtual PatchStatus ReadBaseParameters(ReadStream *parameters) = 0;
    virtual PatchStatus PredictParameters(WriteStreamSet *predicted) = 0;
    virtual PatchStatus TransformElement(ReadStreamSet *corrected_parameters, WriteStreamSet *transformed) = 0;
    virtual PatchStatus ReformElement(ReadStreamSet *transformed, WriteStream *output) = 0;
};

// The transformation of every executable kind: disassemble, encode, and assemble again.
class PatcherX86_32 : public TransformationPatcher
{
public:
    // region is the whole old file; the element's range within it comes from the base parameters.
    // release, when given, hears of the element's bytes once the transformation has read them.
    PatcherX86_32(const uint8_t *region, size_t region_length, const Lzma2InputRelease &release = {});

    PatchStatus ReadBaseParameters(ReadStream *parameters) override;
    PatchStatus PredictParameters(WriteStreamSet *predicted) override;
    PatchStatus TransformElement(ReadStreamSet *corrected_parameters, WriteStreamSet *transformed) override;
    PatchStatus ReformElement(ReadStreamSet *transformed, WriteStream *output) override;

    uint32_t baseOffset() const { return baseOffset_; }
    uint32_t baseLength() const { return baseLength_; }

private:
    const uint8_t *region_;
    size_t regionLength_;
    Lzma2InputRelease release_;
    uint32_t baseOffset_ = 0;
    uint32_t baseLength_ = 0;
};

} // namespace mvpatch
