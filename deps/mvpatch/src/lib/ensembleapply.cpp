// Defines the apply side of the ensemble patch.
//
// The body (one LZMA2 block holding a stream-set image) is read as it is decoded and never held
// whole: the image's header and streams 0 and 1 (the parameters and their corrections, a few bytes)
// are read into memory first; stream 2, the corrections of the elements (as large as their encoded
// programs, and mostly zeros), only once the elements are transformed and their disassembly is
// gone, held without its long zero runs and read through forks of that; and stream 3,
// the difference to the new file and most of the body, is applied straight from the decoder (the
// streamed ApplyDiff: control and diff runs up to a limit in memory, beyond it read by forks of the
// decoder). Each stage of an element's transformation lets go of its input as the next takes
// over, so at most two of its forms are held at once. The ensemble base is read
// in place as two parts: the old file as given (the path form maps it), then the reassembled
// elements. The new file goes to a sink: the caller's WriteStream, or for the path form a FileSink
// that writes it in chunks beside new_path and checksums it on the way; it is put in place only
// when the checksum is the target's. The path form also lets go of the old file's pages as it
// goes, so that a file of gigabytes does not stay resident in the process.
#include "ensemble.h"

#include "crc.h"
#include "diff.h"
#include "files.h"
#include "filesink.h"
#include "lzma2source.h"
#include "memorysource.h"
#include "releasingsink.h"
#include "sourcereader.h"
#include "transformationpatcher.h"
#include "writestreamsink.h"
#include "zerorunsource.h"

#include <algorithm>
#include <functional>
#include <malloc.h>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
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

using Patchers = std::vector<std::unique_ptr<PatcherX86_32>>;

PatchStatus readParameters(ReadStream *parameters, const uint8_t *old_data, size_t old_length,
                           const Lzma2InputRelease &release, Patchers *patchers)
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
            patchers->push_back(std::make_unique<PatcherX86_32>(old_data, old_length, release));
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

// Lets go of the bytes of image (header, then the streams of set) below below, which are not read
// again: a stream wholly below is freed, the whole pages of one that straddles it are given back.
void releaseImage(WriteStreamSet *set, const ReadStream *image, uint64_t below)
{
    static const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    uint64_t start = image[0].Length();
    for (size_t i = 0; i < set->count() && start < below; ++i) {
        const ReadStream &part = image[1 + i];
        if (start + part.Length() <= below) {
            set->stream(i)->Retire();
        } else {
            const uintptr_t from = (uintptr_t(part.Start()) + page - 1) & ~(page - 1);
            const uintptr_t to = (uintptr_t(part.Start()) + size_t(below - start)) & ~(page - 1);
            if (from < to)
                ::madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
        }
        start += part.Length();
    }
}

// Applies correction (length bytes) to the image of set and parses the result into corrected,
// which borrows the bytes of storage. The image is read in place (its header, then each stream);
// its bytes are let go of as the correction passes them for the last time, so that the image and
// its corrected form are not both held whole, and the rest afterwards. The correction is read
// through forks of its source rather than held again: the sources here hold their bytes already.
PatchStatus correctSet(WriteStreamSet *set, ByteSource *correction, uint64_t length, WriteStream *storage,
                       ReadStreamSet *corrected)
{
    WriteStream header;
    if (!set->CopyHeaderTo(&header))
        return PATCH_STREAM_ERROR;
    ReadStream image[1 + kMaxStreams];
    image[0].Init(header);
    size_t imageLength = header.Length();
    for (size_t i = 0; i < set->count(); ++i) {
        image[1 + i].Init(*set->stream(i));
        imageLength += image[1 + i].Length();
    }
    // A correction changes a few bytes of the image: room for as many, so that the output does not
    // grow by copies beside the image. The image is held already; the patch claims no size here.
    if (!storage->Reserve(imageLength))
        return PATCH_GENERAL_ERROR;
    WriteStreamSink sink(storage);
    ReleasingSink releasing(&sink, [set, &image](uint64_t below) { releaseImage(set, image, below); });
    releasing.Plan(*correction, length, imageLength);
    const bool applied = ApplyDiff(image, 1 + set->count(), correction, length, &releasing, false, 0);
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

// Whether the stages of the elements free enough for a trim of the heap to be worth it. What a
// stage frees grows with the elements it transforms; a data file has none. A trim walks every
// arena and gives back each free page range with a call that flushes the TLB of every core: for a
// small element that costs more than the pages it returns, once or twice per patch applied.
bool worthTrimming(const Patchers &patchers)
{
    uint64_t elements = 0;
    for (const auto &patcher : patchers)
        elements += patcher->baseLength();
    return elements >= kTrimAfterElementsOf;
}

// The ensemble base is the old file followed by the reformed elements; base receives the latter.
PatchStatus reformElements(Patchers *patchers, ReadStreamSet *correctedElements, size_t old_length, uint32_t prediction,
                           size_t correctedLength, WriteStream *base)
{
    // The prediction comes from the patch and only saves reallocations: never reserve more than the
    // corrected elements could become, and grow as needed after that.
    const size_t predicted = prediction > old_length ? prediction - old_length : 0;
    if (!base->Reserve(std::min(predicted, correctedLength)))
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

// The body's stream-set image as far as it is held: its header and the parameter streams in
// memory, the element corrections and the last stream still in the decoder.
struct BodyHead {
    WriteStream bytes;
    ReadStream parameters;
    ReadStream parameterCorrection;
    uint32_t elementCorrectionLength = 0;
    uint64_t lastLength = 0;
};

// Reads the image's header and streams 0 and 1 from body, which then stands at stream 2.
PatchStatus readBodyHead(Lzma2Source *body, BodyHead *head)
{
    // A malformed image is corrupt, unless the block itself is: that is a stream error.
    const auto malformed = [body] { return body->Drain() ? PATCH_CORRUPT : PATCH_STREAM_ERROR; };
    // One byte at a time, so the decoder stands right behind the header once it is read.
    SourceReader reader(body, body->Size(), 1);
    uint32_t version, count;
    uint32_t lengths[kMaxStreams];
    if (!reader.ReadVarint32(&version) || version != kStreamSetVersion || !reader.ReadVarint32(&count) ||
        count > kMaxStreams)
        return malformed();
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!reader.ReadVarint32(&lengths[i]))
            return malformed();
        total += lengths[i];
    }
    if (total != body->Size() - reader.Consumed() || count < kEnsembleStreamCount)
        return malformed();

    const uint64_t held = uint64_t(lengths[0]) + lengths[1];
    SourceReader streams(body, held);
    if (!streams.CopyTo(&head->bytes, held))
        return body->Failed() || head->bytes.Failed() ? PATCH_STREAM_ERROR : malformed();
    head->parameters.Init(head->bytes.Buffer(), lengths[0]);
    head->parameterCorrection.Init(head->bytes.Buffer() + lengths[0], lengths[1]);
    head->elementCorrectionLength = lengths[2];
    head->lastLength = lengths[3];
    return PATCH_OK;
}

// Reads stream 2 from body, which then stands at stream 3, and corrects the transformed elements
// with it. It is read only once the elements are transformed, so that it and their disassembly are
// never held at the same time, and it is held without its long zero runs.
PatchStatus correctElements(Lzma2Source *body, uint32_t length, WriteStreamSet *transformed, WriteStream *storage,
                            ReadStreamSet *corrected)
{
    ZeroRunSource correction;
    SourceReader reader(body, length);
    if (!correction.ReadFrom(&reader, length))
        return body->Failed() || correction.OutOfMemory() ? PATCH_STREAM_ERROR : PATCH_CORRUPT;
    return correctSet(transformed, &correction, length, storage, corrected);
}

// Steps after the header: checks the old file, corrects and reforms the elements, applies the last
// stream to sink. The header has been read from patch already. sinkFailure: the status of a sink
// that cannot take the output. release, when given, may let go of the old file's pages: the
// transformation calls it as it passes over an element, and it is called once the elements are
// transformed, when the old file is not read again until the last stream copies from it.
PatchStatus applyBody(const uint8_t *old_data, size_t old_length, const EnsembleHeader &header, ReadStream *patch,
                      OutputSink *sink, PatchStatus sinkFailure, uint64_t held_limit,
                      const Lzma2InputRelease &release = {})
{
    Lzma2Source body(*patch);
    if (!body.Open())
        return PATCH_STREAM_ERROR;
    BodyHead head;
    PatchStatus status = readBodyHead(&body, &head);
    if (status != PATCH_OK)
        return status;

    Patchers patchers;
    if ((status = readParameters(&head.parameters, old_data, old_length, release, &patchers)) != PATCH_OK)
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
    MemorySource parameterCorrection(head.parameterCorrection);
    if ((status = correctSet(&predicted, &parameterCorrection, head.parameterCorrection.Remaining(),
                             &correctedParametersBytes, &correctedParameters)) != PATCH_OK)
        return status;

    WriteStreamSet transformed;
    if ((status = transformElements(&patchers, &correctedParameters, &transformed)) != PATCH_OK)
        return status;
    correctedParametersBytes.Retire();
    head.bytes.Retire();
    // The disassembly was freed a piece at a time, among the growing encoding: give its pages back
    // before the corrections take new ones.
    const bool trim = worthTrimming(patchers);
    if (trim)
        ::malloc_trim(0);
    if (release)
        release(old_data, old_length);

    WriteStream correctedElementsBytes;
    ReadStreamSet correctedElements;
    if ((status = correctElements(&body, head.elementCorrectionLength, &transformed, &correctedElementsBytes,
                                  &correctedElements)) != PATCH_OK)
        return status;
    // The corrections' holder and the transformed element are gone, among the heap: give their
    // pages back before the reassembly takes new ones.
    if (trim)
        ::malloc_trim(0);
    WriteStream elements;
    if ((status = reformElements(&patchers, &correctedElements, old_length, header.basePrediction,
                                 correctedElementsBytes.Length(), &elements)) != PATCH_OK)
        return status;
    correctedElementsBytes.Retire();

    // The base is read in place: the old file, then the reformed elements.
    const ReadStream base[2] = {ReadStream(old_data, old_length), ReadStream(elements)};
    if (!ApplyDiff(base, 2, &body, head.lastLength, sink, false, held_limit)) {
        if (body.FamilyFailed())
            return PATCH_STREAM_ERROR;
        return sink->Failed() ? sinkFailure : PATCH_GENERAL_ERROR;
    }
    return sink->Crc() == header.targetCrc ? PATCH_OK : PATCH_CRC_MISMATCH;
}

// Pages of the old file read this long ago are let go of, so that its mapping does not stay
// resident in whole; they come back from the page cache when read again.
constexpr size_t kResidentOldBytes = 64 << 20;

// CalculateCrc of a mapped file, letting go of its pages behind the reading when it is larger
// than the pages it may keep (a smaller one would only be read back in).
uint32_t mappedCrc(const MappedInputFile &file)
{
    uint32_t crc = CalculateCrc(nullptr, 0);
    const size_t length = file.length();
    for (size_t done = 0; done < length;) {
        const size_t piece = std::min(kResidentOldBytes, length - done);
        crc = UpdateCrc(crc, file.data() + done, piece);
        if (length > kResidentOldBytes)
            file.DropPages(file.data() + done, piece);
        done += piece;
    }
    return crc;
}

} // namespace

PatchStatus ApplyEnsemblePatch(const uint8_t *old_data, size_t old_length, const uint8_t *patch_data,
                               size_t patch_length, OutputSink *new_file, uint64_t held_limit)
{
    ReadStream patch(patch_data, patch_length);
    EnsembleHeader header;
    PatchStatus status = readHeader(&patch, &header);
    if (status != PATCH_OK)
        return status;
    if (CalculateCrc(old_data, old_length) != header.sourceCrc)
        return PATCH_CRC_MISMATCH;
    return applyBody(old_data, old_length, header, &patch, new_file, PATCH_STREAM_ERROR, held_limit);
}

PatchStatus ApplyEnsemblePatch(const uint8_t *old_data, size_t old_length, const uint8_t *patch_data,
                               size_t patch_length, WriteStream *new_file, uint64_t held_limit)
{
    WriteStreamSink sink(new_file);
    return ApplyEnsemblePatch(old_data, old_length, patch_data, patch_length, &sink, held_limit);
}

PatchStatus ApplyEnsemblePatch(const std::string &old_path, const std::string &patch_path, const std::string &new_path,
                               uint64_t held_limit, Durability durability)
{
    // Small inputs are read: unmapping them would flush every core's TLB, twice per patch.
    MappedInputFile patchFile(patch_path, kReadInputsBelow);
    if (!patchFile.IsMapped())
        return PATCH_CANNOT_OPEN_PATCH;
    // The header is judged before the old file is opened, so a stray file is named as such.
    ReadStream patch(patchFile.data(), patchFile.length());
    EnsembleHeader header;
    PatchStatus status = readHeader(&patch, &header);
    if (status != PATCH_OK)
        return status;

    MappedInputFile oldFile(old_path, kReadInputsBelow);
    // An empty file cannot be mapped but is a valid old file.
    if (!oldFile.IsMapped() && !IsEmptyRegularFile(old_path))
        return PATCH_FILE_IO_ERROR;
    if (mappedCrc(oldFile) != header.sourceCrc)
        return PATCH_CRC_MISMATCH;

    FileSink output(new_path, FileSink::kDefaultChunk, durability);
    if (!output.IsOpen())
        return PATCH_FILE_IO_ERROR;
    // Whatever range is named, the whole file is let go of: madvise takes whole pages, and a page
    // read again comes back from the page cache. A file that was read, not mapped, is never let
    // go of (DropPages passes over it).
    const auto dropOld = [&oldFile] { oldFile.DropPages(oldFile.data(), oldFile.length()); };
    output.SetWrittenHook([dropOld](uint64_t before, uint64_t after) {
        if (before / kResidentOldBytes != after / kResidentOldBytes)
            dropOld();
    });
    // The transformed elements are corrected and reformed without the old file; its pages come back
    // from the page cache when the last stream copies from it. A small old file keeps them: each
    // drop costs a TLB flush of every core, more than reading a few pages again.
    Lzma2InputRelease release;
    if (oldFile.length() >= kDropPagesFrom)
        release = [dropOld](const uint8_t *, size_t) { dropOld(); };
    status =
        applyBody(oldFile.data(), oldFile.length(), header, &patch, &output, PATCH_FILE_IO_ERROR, held_limit, release);
    if (status != PATCH_OK)
        return status;
    return output.Finish() ? PATCH_OK : PATCH_FILE_IO_ERROR;
}

} // namespace mvpatch
