// Defines PatcherX86_32: the base range of an element and its transformation steps.
#include "transformationpatcher.h"

#include "encodedprogram.h"

namespace mvpatch {

PatcherX86_32::PatcherX86_32(const uint8_t *region, size_t region_length, const Lzma2InputRelease &release)
    : region_(region), regionLength_(region_length), release_(release)
{
}

PatchStatus PatcherX86_32::ReadBaseParameters(ReadStream *parameters)
{
    if (!parameters->ReadVarint32(&baseOffset_) || !parameters->ReadVarint32(&baseLength_))
        return PATCH_BAD_BASE;
    if (baseOffset_ > regionLength_ || baseLength_ > regionLength_ - baseOffset_)
        return PATCH_BAD_BASE;
    return PATCH_OK;
}

PatchStatus PatcherX86_32::PredictParameters(WriteStreamSet *)
{
    // Elements carry no parameters of their own, so the prediction is an empty set.
    return PATCH_OK;
}

PatchStatus PatcherX86_32::TransformElement(ReadStreamSet *corrected_parameters, WriteStreamSet *transformed)
{
    if (!corrected_parameters->Empty())
        return PATCH_GENERAL_ERROR;
    // The element is recognised afresh from its bytes; the kind in the patch does not choose.
    return EncodeElement(region_ + baseOffset_, baseLength_, transformed, release_);
}

PatchStatus PatcherX86_32::ReformElement(ReadStreamSet *transformed, WriteStream *output)
{
    return AssembleElement(transformed, output);
}

} // namespace mvpatch
