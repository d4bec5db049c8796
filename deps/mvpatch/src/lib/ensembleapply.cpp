// Defines the apply side of the ensemble patch.
#include "ensemble.h"

#include "crc.h"
#include "diff.h"
#include "files.h"
#include "lzmaio.h"
#include "transformationpatcher.h"

#include <memory>
#include <new>
#include <vector>

namespace mvpatch {

namespace {

struct EnsembleHeader {
    uint32_t sourceCrc = 0;
    uint32_t targetCrc = 0;
    uint32_t basePrediction = 0;
};

// On success patch points at the body.
PatchStatus readHeader(ReadStream *patch, EnsembleHeader *header)
{
    uint32_t magic, version;
    if (!patch->ReadVarint32(&magic) || magic != kEnsembleMagic)
        return PATCH_BAD_MAGIC;
    if (!patch->ReadVarint32(&version) || version != kEnsembleVersion)
        return PATCH_BAD_VERSION;
    if (!patch->ReadVarint32(&header->sourceCrc) || !patch->ReadVarint32(&header->targetCrc) ||
        !patch->ReadVarint32(&header->basePrediction))
        return PATCH_CORRUPT;
    return PATCH_OK;
}

using Patchers = std::vector<std::unique_ptr<TransformationPatcher>>;

PatchStatus readParameters(ReadStream *parameters, const uint8_t *old_data, size_t old_length, Patchers *patchers)
{
    uint32_t count;
    if (!parameters->ReadVarint32(&count))
        return PATCH_CORRUPT;
    // Every kind takes at least one byte: a larger count is missing kinds, and must not size an allocation.
    if (count > parameters->Remaining())
        return PATCH_CORRUPT;
    try {
        patchers->reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t kind;
            if (!parameters->ReadVarint32(&kind) || kind < 1 || kind > 7)
                return PATCH_CORRUPT;
            // Every kind gets the same transformation; the element's bytes decide the disassembler.
            patchers->push_back(std::make_unique<PatcherX86_32>(old_data, old_length));
        }
    } catch (const std::bad_alloc &) {
        return PATCH_STREAM_ERROR;
    }
    for (auto &patcher : *patchers) {
        const PatchStatus status = patcher->ReadBaseParameters(parameters);
        if (status != PATCH_OK)
            return status;
    }
    return parameters->Empty() ? PATCH_OK : PATCH_CORRUPT;
}

// Applies correction to the image of set and parses the result into corrected, which borrows the
// bytes of storage. The image is read in place (its header, then each stream) and the streams are
// freed afterwards.
PatchStatus correctSet(WriteStreamSet *set, ReadStream *correction, WriteStream *storage, ReadStreamSet *corrected)
{
    WriteStream header;
    if (!set->CopyHeaderTo(&header))
        return PATCH_STREAM_ERROR;
    ReadStream image[1 + kMaxStreams];
    image[0].Init(header);
    for (size_t i = 0; i < set->count(); ++i)
        image[1 + i].Init(*set->stream(i));
    const bool applied = ApplyDiff(image, 1 + set->count(), correction, storage, false);
    for (size_t i = 0; i < set->count(); ++i)
        set->stream(i)->Retire();
    if (!applied)
        return PATCH_GENERAL_ERROR;
    return corrected->Init(storage->Buffer(), storage->Length()) ? PATCH_OK : PATCH_STREAM_ERROR;
}

PatchStatus transformElements(Patchers *patchers, ReadStreamSet *correctedParameters, WriteStreamSet *transformed)
{
    for (auto &patcher : *patchers) {
        ReadStreamSet parameters;
        if (!correctedParameters->ReadSet(&parameters))
            return PATCH_STREAM_ERROR;
        WriteStreamSet element;
        const PatchStatus status = patcher->TransformElement(&parameters, &element);
        if (status != PATCH_OK)
            return status;
        if (!parameters.Empty())
            return PATCH_STREAM_NOT_CONSUMED;
        if (!transformed->WriteSet(&element))
            return PATCH_STREAM_ERROR;
    }
    return correctedParameters->Empty() ? PATCH_OK : PATCH_STREAM_NOT_CONSUMED;
}

// The ensemble base is the old file followed by the reformed elements; base receives the latter.
PatchStatus reformElements(Patchers *patchers, ReadStreamSet *correctedElements, size_t old_length, uint32_t prediction,
                           size_t correctedLength, WriteStream *base)
{
    // The prediction comes from the patch and only saves reallocations: never reserve more than the
    // corrected elements could become, and grow as needed after that.
    const size_t predicted = prediction > old_length ? prediction - old_length : 0;
    if (!base->Reserve(predicted < correctedLength ? predicted : correctedLength))
        return PATCH_STREAM_ERROR;
    for (auto &patcher : *patchers) {
        ReadStreamSet element;
        if (!correctedElements->ReadSet(&element))
            return PATCH_STREAM_ERROR;
        const PatchStatus status = patcher->ReformElement(&element, base);
        if (status != PATCH_OK)
            return status;
        if (!element.Empty())
            return PATCH_STREAM_NOT_CONSUMED;
    }
    return correctedElements->Empty() ? PATCH_OK : PATCH_STREAM_NOT_CONSUMED;
}

// Steps after the header: checks the old file, corrects and reforms the elements, applies the last
// stream. The header has been read from patch already.
PatchStatus applyBody(const uint8_t *old_data, size_t old_length, const EnsembleHeader &header, ReadStream *patch,
                      WriteStream *new_file)
{
    if (CalculateCrc(old_data, old_length) != header.sourceCrc)
        return PATCH_CRC_MISMATCH;

    WriteStream body;
    if (!ReadLzma2(patch, &body))
        return PATCH_STREAM_ERROR;
    ReadStreamSet streams;
    if (!streams.Init(body.Buffer(), body.Length()) || streams.count() < kEnsembleStreamCount)
        return PATCH_CORRUPT;

    Patchers patchers;
    PatchStatus status = readParameters(streams.stream(0), old_data, old_length, &patchers);
    if (status != PATCH_OK)
        return status;

    WriteStreamSet predicted;
    for (auto &patcher : patchers) {
        WriteStreamSet parameters;
        if ((status = patcher->PredictParameters(&parameters)) != PATCH_OK)
            return status;
        if (!predicted.WriteSet(&parameters))
            return PATCH_STREAM_ERROR;
    }
    WriteStream correctedParametersBytes;
    ReadStreamSet correctedParameters;
    if ((status = correctSet(&predicted, streams.stream(1), &correctedParametersBytes, &correctedParameters)) !=
        PATCH_OK)
        return status;

    WriteStreamSet transformed;
    if ((status = transformElements(&patchers, &correctedParameters, &transformed)) != PATCH_OK)
        return status;
    correctedParametersBytes.Retire();

    WriteStream correctedElementsBytes;
    ReadStreamSet correctedElements;
    if ((status = correctSet(&transformed, streams.stream(2), &correctedElementsBytes, &correctedElements)) != PATCH_OK)
        return status;

    // The base is read in place: the old file, then the reformed elements.
    ReadStream base[2] = {ReadStream(old_data, old_length), ReadStream()};
    ReadStream *lastStream = streams.stream(3);
    ReadStream lastStreamKept;
    if (!patchers.empty()) {
        // Only the last stream is still needed from the body: it moves to the front, and the
        // elements are reassembled behind it, into memory the body already occupies.
        const size_t lastLength = lastStream->Remaining();
        if (!body.Narrow(static_cast<size_t>(lastStream->Current() - body.Buffer()), lastLength))
            return PATCH_STREAM_ERROR;
        if ((status = reformElements(&patchers, &correctedElements, old_length, header.basePrediction,
                                     correctedElementsBytes.Length(), &body)) != PATCH_OK)
            return status;
        // Reassembly may have moved the buffer: both views are taken afterwards.
        lastStreamKept.Init(body.Buffer(), lastLength);
        lastStream = &lastStreamKept;
        base[1].Init(body.Buffer() + lastLength, body.Length() - lastLength);
    } else if (!correctedElements.Empty()) {
        return PATCH_STREAM_NOT_CONSUMED;
    }
    // An empty output takes over the corrected elements' buffer instead of fresh memory.
    if (!new_file->Recycle(&correctedElementsBytes))
        correctedElementsBytes.Retire();

    if (!ApplyDiff(base, 2, lastStream, new_file, false))
        return PATCH_GENERAL_ERROR;
    if (CalculateCrc(new_file->Buffer(), new_file->Length()) != header.targetCrc)
        return PATCH_CRC_MISMATCH;
    return PATCH_OK;
}

} // namespace

PatchStatus ApplyEnsemblePatch(const uint8_t *old_data, size_t old_length, const uint8_t *patch_data,
                               size_t patch_length, WriteStream *new_file)
{
    ReadStream patch(patch_data, patch_length);
    EnsembleHeader header;
    const PatchStatus status = readHeader(&patch, &header);
    if (status != PATCH_OK)
        return status;
    return applyBody(old_data, old_length, header, &patch, new_file);
}

PatchStatus ApplyEnsemblePatch(const std::string &old_path, const std::string &patch_path, const std::string &new_path)
{
    MappedInputFile patchFile(patch_path);
    if (!patchFile.IsMapped())
        return PATCH_CANNOT_OPEN_PATCH;
    // The header is judged before the old file is opened, so a stray file is named as such.
    ReadStream patch(patchFile.data(), patchFile.length());
    EnsembleHeader header;
    PatchStatus status = readHeader(&patch, &header);
    if (status != PATCH_OK)
        return status;

    MappedInputFile oldFile(old_path);
    // An empty file cannot be mapped but is a valid old file.
    if (!oldFile.IsMapped() && !IsEmptyRegularFile(old_path))
        return PATCH_FILE_IO_ERROR;

    WriteStream result;
    status = ApplyEnsemblePatch(oldFile.data(), oldFile.length(), patchFile.data(), patchFile.length(), &result);
    if (status != PATCH_OK)
        return status;

    ReplacementFile output(new_path);
    if (!output.IsOpen() || !output.Write(result.Buffer(), result.Length()) || !output.Commit())
        return PATCH_FILE_IO_ERROR;
    return PATCH_OK;
}

} // namespace mvpatch
