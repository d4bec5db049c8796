// Defines the generator of ensemble patches, with or without transformations of executable elements.
#include "ensemble.h"

#include "comparingsink.h"
#include "crc.h"
#include "diff.h"
#include "disassembler.h"
#include "encodedprogram.h"
#include "executableelements.h"
#include "labelalignment.h"
#include "log.h"
#include "lzma2blockwriter.h"
#include "lzmaio.h"
#include "zeropages.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <malloc.h>

namespace mvpatch {

namespace {

// The body is mostly difference payloads, which compress as well in a small window, and the
// encoder needs about twelve times its window.
constexpr uint32_t kBodyDictionary = 256 << 10;
// The suffix array of a transformed patch's difference cannot take an ensemble base of 2 GiB or more.
constexpr size_t kMaxInput = size_t(1) << 31;
// A stream-set image and an LZMA2 block record their lengths in 32 bits.
constexpr uint64_t kMaxImage = uint64_t(0xFFFFFFFF);

void logError(const std::string &message)
{
    Log(message, LogLevel_ERROR);
}

struct Input {
    const uint8_t *data;
    size_t length;
};

// An old element and the new element it turns into.
struct ElementPair {
    ExecutableElement old;
    ExecutableElement next;
};

// The correction of a stream-set image into another: a difference without header, method 0,
// since the whole body is compressed once, matched as encoded programs (the last stream, a
// difference between files, is not: the same rule costs about 9% there).
bool writeCorrection(const WriteStream &from, const WriteStream &to, WriteStream *out)
{
    ReadStream fromStream(from), toStream(to);
    return GenerateDiff(&fromStream, &toStream, out, false, 0, DiffInput::EncodedPrograms);
}

// The parameters of elements: one empty nested set each, predicted and corrected alike.
bool writeParameterSets(size_t count, WriteStream *image)
{
    WriteStreamSet parameters;
    for (size_t i = 0; i < count; ++i) {
        WriteStreamSet none;
        if (!parameters.WriteSet(&none))
            return false;
    }
    return parameters.CopyTo(image);
}

// Whether a body whose streams take streams_length bytes fits an image, logged when not.
bool fitsImage(uint64_t streams_length)
{
    // Room for the image's version, count and lengths.
    const uint64_t length = 64 + streams_length;
    if (length > kMaxImage) {
        logError("ensemble body of " + std::to_string(length) + " bytes too large");
        return false;
    }
    return true;
}

// The stream-set image of a body, logged on failure.
bool combine(WriteStreamSet *body, WriteStream *image)
{
    uint64_t length = 0;
    for (size_t i = 0; i < body->count(); ++i)
        length += body->stream(i)->Length();
    if (!fitsImage(length))
        return false;
    if (body->CopyTo(image))
        return true;
    logError("could not combine streams");
    return false;
}

// The header; base_length is the size of the ensemble base the apply will build, a hint for its
// memory only, so an old file of 4 GiB or more is recorded as 4 GiB - 1.
bool writeHeader(uint32_t old_crc, uint32_t new_crc, size_t base_length, WriteStream *patch)
{
    if (!patch->WriteVarint32(kEnsembleMagic) || !patch->WriteVarint32(kEnsembleVersion) ||
        !patch->WriteVarint32(old_crc) || !patch->WriteVarint32(new_crc) ||
        !patch->WriteSizeVarint32(std::min<uint64_t>(base_length, kMaxImage))) {
        logError("could not write ensemble header");
        return false;
    }
    return true;
}

// Header and compressed body.
bool writePatch(const Input &old_file, const Input &new_file, size_t base_length, const uint8_t *body_image,
                size_t body_length, WriteStream *patch)
{
    if (!writeHeader(CalculateCrc(old_file.data, old_file.length), CalculateCrc(new_file.data, new_file.length),
                     base_length, patch))
        return false;
    if (!WriteLzma2(body_image, body_length, patch, kBodyDictionary, Lzma2Content::EnsembleBody)) {
        logError("could not compress ensemble body");
        return false;
    }
    return true;
}

// Streams 0 to 2 of a body without transformations: no parameters and empty corrections.
bool writeNoTransformations(WriteStreamSet *body)
{
    WriteStream noParameters;
    if (!body->stream(0)->WriteVarint32(0) || !writeParameterSets(0, &noParameters) ||
        !writeCorrection(noParameters, noParameters, body->stream(1)) ||
        !writeCorrection(noParameters, noParameters, body->stream(2))) {
        logError("could not write transformation streams");
        return false;
    }
    return true;
}

// Without transformations the ensemble base is the old file alone and the last stream a
// difference from it to the new file. Writes the uncompressed body.
bool writePlainBody(const Input &old_file, const Input &new_file, WriteStream *body_image)
{
    WriteStreamSet body(kEnsembleStreamCount);
    if (!writeNoTransformations(&body))
        return false;
    ReadStream oldStream(old_file.data, old_file.length), newStream(new_file.data, new_file.length);
    if (!GenerateDiff(&oldStream, &newStream, body.stream(3), false, 0)) {
        logError("could not generate diff");
        return false;
    }
    return combine(&body, body_image);
}

// Beyond the large-input threshold: pages of the inputs not read for this long are let go of, and
// runs of the verifying apply are held up to a sixteenth of the new file (longer ones are decoded
// again by forks), so that neither the inputs nor the payload are ever resident whole.
constexpr size_t kResidentBytes = 64 << 20;

// CalculateCrc of an input, letting its pages go behind the reading.
uint32_t releasingCrc(const Input &input, const Lzma2InputRelease &release)
{
    uint32_t crc = CalculateCrc(nullptr, 0);
    for (size_t done = 0; done < input.length;) {
        const size_t piece = std::min(kResidentBytes, input.length - done);
        crc = UpdateCrc(crc, input.data + done, piece);
        if (release)
            release(input.data + done, piece);
        done += piece;
    }
    return crc;
}

// The plain form written as it is made: the body's image header and streams 0 to 2 once the last
// stream's length is known, then the last stream's runs straight into the compressor. The same
// bytes as writePlainBody and writePatch give, without the difference or the body held whole.
bool writeLargePlain(const Input &old_file, const Input &new_file, const Lzma2InputRelease &release, WriteStream *patch)
{
    WriteStreamSet body(kEnsembleStreamCount);
    if (!writeNoTransformations(&body) ||
        !writeHeader(releasingCrc(old_file, release), releasingCrc(new_file, release), old_file.length, patch))
        return false;
    std::unique_ptr<Lzma2BlockWriter> writer;
    const auto start = [&](uint64_t last_length) {
        uint64_t streams = last_length;
        for (size_t i = 0; i + 1 < kEnsembleStreamCount; ++i)
            streams += body.stream(i)->Length();
        if (!fitsImage(streams))
            return false;
        WriteStream head;
        if (!head.WriteVarint32(kStreamSetVersion) || !head.WriteSizeVarint32(kEnsembleStreamCount))
            return false;
        for (size_t i = 0; i + 1 < kEnsembleStreamCount; ++i) {
            if (!head.WriteSizeVarint32(body.stream(i)->Length()))
                return false;
        }
        if (!head.WriteSizeVarint32(size_t(last_length)))
            return false;
        for (size_t i = 0; i + 1 < kEnsembleStreamCount; ++i) {
            if (!head.Append(body.stream(i)))
                return false;
        }
        writer.reset(new (std::nothrow) Lzma2BlockWriter(
            size_t(head.Length() + last_length),
            [patch](const uint8_t *data, size_t length) { return patch->Write(data, length); }, kBodyDictionary,
            Lzma2Content::EnsembleBody));
        return writer && writer->Append(head.Buffer(), head.Length());
    };
    const auto sink = [&writer](const uint8_t *data, size_t length) { return writer->Append(data, length); };
    ReadStream oldStream(old_file.data, old_file.length), newStream(new_file.data, new_file.length);
    if (!GenerateRawDiff(&oldStream, &newStream, start, sink, DiffInput::Files, release)) {
        logError("could not generate diff");
        return false;
    }
    if (!writer->Finish()) {
        logError("could not compress ensemble body");
        return false;
    }
    return true;
}

// Applies the patch as it is decoded and compares the result with the new file on the way.
bool restoresExactlyStreamed(const Input &old_file, const Input &new_file, const WriteStream &patch,
                             const Lzma2InputRelease &release)
{
    ComparingSink sink(new_file.data, new_file.length);
    sink.SetComparedHook([&](uint64_t before, uint64_t after) {
        if (release && before / kResidentBytes != after / kResidentBytes) {
            release(old_file.data, old_file.length);
            release(new_file.data, size_t(after));
        }
    });
    const uint64_t held = std::min<uint64_t>(kHeldRunsLimit, new_file.length / 16);
    const PatchStatus status =
        ApplyEnsemblePatch(old_file.data, old_file.length, patch.Buffer(), patch.Length(), &sink, held);
    if (status != PATCH_OK && !sink.Failed()) {
        logError(std::string("generated ensemble patch does not apply: ") + PatchStatusText(status));
        return false;
    }
    if (!sink.Matches()) {
        logError("generated ensemble patch does not restore the new file");
        return false;
    }
    return true;
}

// Old and new elements are paired in order while their kinds agree: the programs of a fat file
// keep their order between versions.
bool pairElements(const Input &old_file, const Input &new_file, std::vector<ElementPair> *pairs)
{
    std::vector<ExecutableElement> oldElements, newElements;
    if (!FindExecutableElements(old_file.data, old_file.length, &oldElements) ||
        !FindExecutableElements(new_file.data, new_file.length, &newElements))
        return false;
    try {
        for (size_t i = 0; i < oldElements.size() && i < newElements.size(); ++i) {
            if (oldElements[i].kind == newElements[i].kind)
                pairs->push_back(ElementPair{oldElements[i], newElements[i]});
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Disassembles, trims and encodes one element the way the apply does.
PatchStatus disassemble(const uint8_t *data, size_t length, std::unique_ptr<DisassembledProgram> *program)
{
    const PatchStatus status = ParseDetectedExecutable(data, length, program);
    return status != PATCH_OK ? status : TrimLabels(program->get());
}

PatchStatus encode(const DisassembledProgram &program, std::unique_ptr<EncodedProgram> *encoded)
{
    encoded->reset(new (std::nothrow) EncodedProgram);
    return *encoded ? Encode(program, encoded->get()) : PATCH_GENERAL_ERROR;
}

// The old element is encoded as the apply encodes it, with default label indexes; the new one with
// its labels lined up with the old one's, which is ours to choose since its encoding travels in
// the patch. Each element's pages are let go of once its program is encoded: the new side's
// disassembly and alignment are the peak of this phase.
PatchStatus encodePair(const uint8_t *old_data, size_t old_length, const uint8_t *new_data, size_t new_length,
                       const Lzma2InputRelease &release, WriteStreamSet *old_set, WriteStreamSet *new_set)
{
    // One disassembled program at a time: they are the largest structures here.
    std::unique_ptr<DisassembledProgram> oldProgram, newProgram;
    std::unique_ptr<EncodedProgram> oldEncoded, newEncoded;
    ProgramOutline oldOutline;
    PatchStatus status = disassemble(old_data, old_length, &oldProgram);
    if (status == PATCH_OK && !OutlineProgram(*oldProgram, &oldOutline))
        status = PATCH_GENERAL_ERROR;
    if (status == PATCH_OK)
        status = encode(*oldProgram, &oldEncoded);
    oldProgram.reset();
    if (release)
        release(old_data, old_length);
    if (status == PATCH_OK)
        status = disassemble(new_data, new_length, &newProgram);
    if (status == PATCH_OK && !AlignLabels(oldOutline, newProgram.get()))
        status = PATCH_GENERAL_ERROR;
    oldOutline = ProgramOutline();
    if (status == PATCH_OK)
        status = encode(*newProgram, &newEncoded);
    if (status != PATCH_OK)
        return status;
    FillUnusedRvas(*oldEncoded, *newProgram, newEncoded.get());
    newProgram.reset();
    if (release)
        release(new_data, new_length);
    status = WriteEncodedProgram(*oldEncoded, old_set);
    return status != PATCH_OK ? status : WriteEncodedProgram(*newEncoded, new_set);
}

// Encodes both elements of every pair but those marked in omit. A pair that fails on either side
// is dropped: its bytes still reach the new file through the last stream. Nests the programs into
// transformed and corrected in the order of the kept pairs.
bool encodePairs(const Input &old_file, const Input &new_file, const std::vector<bool> &omit,
                 const Lzma2InputRelease &release, std::vector<ElementPair> *pairs, WriteStreamSet *transformed,
                 WriteStreamSet *corrected)
{
    std::vector<ElementPair> kept;
    for (size_t i = 0; i < pairs->size(); ++i) {
        if (i < omit.size() && omit[i])
            continue;
        const ElementPair &pair = (*pairs)[i];
        WriteStreamSet oldProgram, newProgram;
        const PatchStatus status =
            encodePair(old_file.data + pair.old.offset, pair.old.length, new_file.data + pair.next.offset,
                       pair.next.length, release, &oldProgram, &newProgram);
        if (status != PATCH_OK) {
            Log(std::string("element of kind ") + ExecutableTypeName(pair.old.kind) + " at offset " +
                    std::to_string(pair.old.offset) + " not transformed: " + PatchStatusText(status),
                LogLevel_DEBUG);
            continue;
        }
        if (!transformed->WriteSet(&oldProgram) || !corrected->WriteSet(&newProgram))
            return false;
        try {
            kept.push_back(pair);
        } catch (const std::bad_alloc &) {
            return false;
        }
    }
    pairs->swap(kept);
    return true;
}

// The corrected programs assembled in order, which the apply appends to the old file to make the
// ensemble base. Reserved at the new file's length, which it usually is.
bool assembleCorrected(const WriteStream &corrected_image, size_t count, size_t new_length, WriteStream *assembly)
{
    ReadStreamSet corrected;
    if (!corrected.Init(corrected_image.Buffer(), corrected_image.Length()) || !assembly->Reserve(new_length))
        return false;
    for (size_t i = 0; i < count; ++i) {
        ReadStreamSet program;
        if (!corrected.ReadSet(&program) || AssembleElement(&program, assembly) != PATCH_OK)
            return false;
    }
    return true;
}

// The head of a difference without header, method 0, whose output is the base's bytes from
// old_length on: when the only element is the whole new file, nothing needs to be searched. Its
// new_length diff bytes, all 0 since every copied byte is the same in both, follow it.
bool writeCopyOfBaseTailHead(size_t old_length, size_t new_length, WriteStream *out)
{
    const uint8_t method = 0;
    WriteStream control;
    return control.WriteVarint32Signed(0) && control.WriteVarint32Signed(0) &&
           control.WriteVarint32Signed(static_cast<int32_t>(old_length)) &&
           control.WriteVarint32Signed(static_cast<int32_t>(new_length)) && control.WriteVarint32Signed(0) &&
           control.WriteVarint32Signed(0) && out->Write(&method, 1) && out->WriteSizeVarint32(new_length) &&
           out->WriteSizeVarint32(control.Length()) && out->WriteSizeVarint32(new_length) &&
           out->WriteSizeVarint32(0) && out->Write(control.Buffer(), control.Length());
}

// The last stream and the body's image: a copy of the assembly when it is the new file (its zero
// diff bytes stay zero pages, costing no memory), otherwise the difference searched from the
// ensemble base, the old file followed by the assembly.
bool writeLastStream(const Input &old_file, const Input &new_file, size_t pairs, WriteStream *assembly,
                     WriteStreamSet *body, std::unique_ptr<ZeroPages> *image)
{
    WriteStream *last = body->stream(kEnsembleStreamCount - 1);
    const bool copyOnly = pairs == 1 && assembly->Length() == new_file.length &&
                          std::memcmp(assembly->Buffer(), new_file.data, new_file.length) == 0;
    if (copyOnly) {
        assembly->Retire();
        if (!writeCopyOfBaseTailHead(old_file.length, new_file.length, last)) {
            logError("could not generate diff");
            return false;
        }
        *image = LayOutStreamSet(body, new_file.length);
    } else {
        WriteStream base;
        if (!base.Reserve(old_file.length + assembly->Length()) || !base.Write(old_file.data, old_file.length) ||
            !base.Append(assembly)) {
            logError("could not assemble elements");
            return false;
        }
        ReadStream baseStream(base), newStream(new_file.data, new_file.length);
        if (!GenerateDiff(&baseStream, &newStream, last, false, 0)) {
            logError("could not generate diff");
            return false;
        }
        base.Retire();
        *image = LayOutStreamSet(body, 0);
    }
    if (!*image)
        logError("could not combine streams");
    return *image != nullptr;
}

// With transformations: stream 2 turns the old elements' encoded programs into the new elements'
// ones, whose assembly the apply appends to the ensemble base, so the last stream mostly copies
// from there. False when no element pair can be transformed, or on failure (logged).
// Pairs marked in omit are left to the last stream; found receives the number of element pairs.
bool generateTransformed(const Input &old_file, const Input &new_file, const std::vector<bool> &omit,
                         const Lzma2InputRelease &release, WriteStream *patch, size_t *transformations, size_t *found)
{
    std::vector<ElementPair> pairs;
    WriteStreamSet transformed, corrected;
    if (!pairElements(old_file, new_file, &pairs)) {
        logError("could not encode elements");
        return false;
    }
    *found = pairs.size();
    if (!encodePairs(old_file, new_file, omit, release, &pairs, &transformed, &corrected)) {
        logError("could not encode elements");
        return false;
    }
    if (pairs.empty())
        return false;
    // Disassembly leaves the heap strewn with freed programs and labels, and the search that follows
    // maps its own buffers, so would not reuse them: their whole free pages go back now.
    malloc_trim(0);
    // The programs are encoded: the inputs are not read again until the last stream.
    if (release) {
        release(old_file.data, old_file.length);
        release(new_file.data, new_file.length);
    }

    WriteStreamSet body(kEnsembleStreamCount);
    WriteStream *parameters = body.stream(0);
    bool written = parameters->WriteSizeVarint32(pairs.size());
    for (const ElementPair &pair : pairs)
        written = written && parameters->WriteVarint32(pair.old.kind);
    for (const ElementPair &pair : pairs)
        written =
            written && parameters->WriteSizeVarint32(pair.old.offset) && parameters->WriteSizeVarint32(pair.old.length);
    WriteStream parameterImage, transformedImage, correctedImage;
    written = written && writeParameterSets(pairs.size(), &parameterImage) &&
              writeCorrection(parameterImage, parameterImage, body.stream(1)) &&
              transformed.CopyTo(&transformedImage) && corrected.CopyTo(&correctedImage) &&
              writeCorrection(transformedImage, correctedImage, body.stream(2));
    if (!written) {
        logError("could not write transformation streams");
        return false;
    }
    transformedImage.Retire();

    WriteStream assembly;
    if (!assembleCorrected(correctedImage, pairs.size(), new_file.length, &assembly)) {
        logError("could not assemble elements");
        return false;
    }
    correctedImage.Retire();
    const uint64_t baseLength = uint64_t(old_file.length) + assembly.Length();
    if (baseLength >= kMaxInput) {
        logError("ensemble base too large");
        return false;
    }
    std::unique_ptr<ZeroPages> bodyImage;
    if (!writeLastStream(old_file, new_file, pairs.size(), &assembly, &body, &bodyImage) ||
        !writePatch(old_file, new_file, size_t(baseLength), bodyImage->data(), bodyImage->length(), patch))
        return false;
    *transformations = pairs.size();
    return true;
}

// Applies the patch in memory and compares the result with the new file.
bool restoresExactly(const Input &old_file, const Input &new_file, const WriteStream &patch)
{
    WriteStream result;
    const PatchStatus status =
        ApplyEnsemblePatch(old_file.data, old_file.length, patch.Buffer(), patch.Length(), &result);
    if (status != PATCH_OK) {
        logError(std::string("generated ensemble patch does not apply: ") + PatchStatusText(status));
        return false;
    }
    if (result.Length() != new_file.length ||
        (new_file.length != 0 && std::memcmp(result.Buffer(), new_file.data, new_file.length) != 0)) {
        logError("generated ensemble patch does not restore the new file");
        return false;
    }
    return true;
}

// Tries the patch without each element pair's transformation in turn and keeps every omission that
// makes it smaller. patch and count hold the best patch so far. False when memory runs out.
bool omitUnprofitable(const Input &old_file, const Input &new_file, size_t found, const Lzma2InputRelease &release,
                      WriteStream *patch, size_t *count)
{
    std::vector<bool> omit;
    try {
        omit.assign(found, false);
    } catch (const std::bad_alloc &) {
        return false;
    }
    for (size_t i = 0; i < found && 1 < *count; ++i) {
        omit[i] = true;
        WriteStream candidate;
        size_t candidateCount = 0, ignored = 0;
        if (generateTransformed(old_file, new_file, omit, release, &candidate, &candidateCount, &ignored) &&
            candidate.Length() < patch->Length() && restoresExactly(old_file, new_file, candidate)) {
            Log("element pair " + std::to_string(i) + " left untransformed (" + std::to_string(candidate.Length()) +
                    " < " + std::to_string(patch->Length()) + " bytes)",
                LogLevel_INFO);
            patch->Retire();
            if (!patch->Append(&candidate))
                return false;
            *count = candidateCount;
        } else {
            omit[i] = false;
        }
    }
    return true;
}

// Whether a patch of transformed_length bytes is smaller than the plain form with plain_body would
// be, judged from a quick encoding of that body; compressing it fully takes about as long as the
// rest of the generation. The full parse saves at most about a quarter on the quick one's length, so
// below kFarBelowEstimate of it the transformed patch wins by a wide margin.
bool farBelowPlainEstimate(size_t transformed_length, const WriteStream &plain_body)
{
    constexpr double kFarBelowEstimate = 0.65;
    size_t estimate = 0;
    return EstimateLzma2Length(plain_body.Buffer(), plain_body.Length(), kBodyDictionary, Lzma2Content::EnsembleBody,
                               &estimate) &&
           double(transformed_length) < kFarBelowEstimate * double(estimate);
}

std::string transformationCount(size_t count)
{
    return std::to_string(count) + (count == 1 ? " transformation" : " transformations");
}

} // namespace

bool GenerateEnsemblePatch(ReadStream *old_file, ReadStream *new_file, WriteStream *patch, EnsembleElements elements,
                           size_t *transformations, const Lzma2InputRelease &release)
{
    const Input oldInput{old_file->Current(), old_file->Remaining()};
    const Input newInput{new_file->Current(), new_file->Remaining()};
    if (transformations)
        *transformations = 0;
    // Large inputs take the plain form, matched through the sampled index: disassembling and
    // encoding takes many times an element's size in memory, and gigabyte files are data archives.
    // It is made, compressed and checked in pieces, never held whole.
    if (oldInput.length > LargeDiffThreshold() || newInput.length > LargeDiffThreshold()) {
        WriteStream plain;
        if (!writeLargePlain(oldInput, newInput, release, &plain) ||
            !restoresExactlyStreamed(oldInput, newInput, plain, release))
            return false;
        if (!patch->Append(&plain)) {
            logError("could not write ensemble patch");
            return false;
        }
        return old_file->Skip(oldInput.length) && new_file->Skip(newInput.length);
    }

    WriteStream withElements;
    size_t count = 0;
    if (elements != EnsembleElements::Plain) {
        size_t found = 0;
        std::vector<bool> omit;
        if (!generateTransformed(oldInput, newInput, omit, release, &withElements, &count, &found) ||
            !restoresExactly(oldInput, newInput, withElements)) {
            if (count != 0)
                Log("falling back to an ensemble patch without transformations", LogLevel_WARNING);
            withElements.Retire();
            count = 0;
        }
        // With several elements, each transformation is kept only if the patch without it is not
        // smaller: an element whose encoded programs cost more to correct than its bytes is left
        // to the last stream.
        if (elements == EnsembleElements::Best && count > 1 &&
            !omitUnprofitable(oldInput, newInput, found, release, &withElements, &count))
            return false;
    }

    WriteStream plain;
    if (count == 0 || elements == EnsembleElements::Best) {
        // The plain form's difference is searched after the transformed form is made, not beside
        // it: two suffix arrays at once would double the peak.
        // The suffix array of the old file is built before the new file is read: its pages need not
        // be held meanwhile.
        if (release) {
            release(oldInput.data, oldInput.length);
            release(newInput.data, newInput.length);
        }
        WriteStream plainBody;
        if (!writePlainBody(oldInput, newInput, &plainBody))
            return false;
        if (count != 0 && farBelowPlainEstimate(withElements.Length(), plainBody)) {
            Log("ensemble patch with " + transformationCount(count) +
                    " is far below the estimate of the plain form; the plain form is not compressed",
                LogLevel_INFO);
        } else {
            if (!writePatch(oldInput, newInput, oldInput.length, plainBody.Buffer(), plainBody.Length(), &plain) ||
                !restoresExactly(oldInput, newInput, plain))
                return false;
            if (count != 0 && withElements.Length() >= plain.Length()) {
                Log("ensemble patch with " + transformationCount(count) + " is not smaller than without (" +
                        std::to_string(withElements.Length()) + " >= " + std::to_string(plain.Length()) + " bytes)",
                    LogLevel_INFO);
                count = 0;
            }
        }
    }

    if (!patch->Append(count != 0 ? &withElements : &plain)) {
        logError("could not write ensemble patch");
        return false;
    }
    if (transformations)
        *transformations = count;
    // Both inputs are taken whole.
    return old_file->Skip(oldInput.length) && new_file->Skip(newInput.length);
}

} // namespace mvpatch
