// Defines PatcherX86_32: the base range of an element and its transformation steps.
#include "transformationpatcher.h"

namespace mvpatch {

PatcherX86_32::PatcherX86_32(const uint8_t *region, size_t region_length)
    : region_(region), regionLength_(region_length)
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

PatchStatus PatcherX86_32::TransformElement(ReadStreamSet *corrected_parameters, WriteStreamSet *)
{
    if (!corrected_parameters->Empty())
        return PATCH_GENERAL_ERROR;
    // TODO: the disassemblers plug in here: recognise and disassemble
    // [region_ + baseOffset_, + baseLength_) (24, 25), trim its labels (28), encode it (2) and
    // write the encoded program into the transformed set (20). Until then no element is recognised.
    (void)region_;
    return PATCH_UNSUPPORTED_ELEMENT;
}

PatchStatus PatcherX86_32::ReformElement(ReadStreamSet *, WriteStream *)
{
    // TODO: read the encoded program from the transformed set (23) and assemble it onto the
    // output (26). Unreachable until TransformElement can succeed.
    return PATCH_READ_PROGRAM_FAILED;
}

} // namespace mvpatch
