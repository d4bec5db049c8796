// Defines packing and unpacking of the compressed file container.
#include "container.h"

#include "crc.h"
#include "diff.h"
#include "disassembler.h"
#include "encodedprogram.h"
#include "executableelements.h"
#include "files.h"
#include "log.h"
#include "lzmaio.h"
#include "streams.h"
#include "zeropages.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace mvpatch {

namespace {

void logError(const std::string &message)
{
    Log(message, LogLevel_ERROR);
}

// Restores the file from a dis_and_diff set image: assembles every encoded program onto one
// buffer, then applies the final difference to it.
bool restoreSet(const uint8_t *image, size_t length, WriteStream *output)
{
    ReadStreamSet set;
    if (!set.Init(image, length)) {
        logError("could not init dif_and_dis set");
        return false;
    }
    if (set.count() < 2) {
        logError("dis_and_diff too small");
        return false;
    }
    WriteStream assembly;
    for (size_t i = 0; i + 1 < set.count(); ++i) {
        ReadStream *program = set.stream(i);
        ReadStreamSet programSource;
        if (!programSource.Init(program->Current(), program->Remaining())) {
            logError("could not init program_source set");
            return false;
        }
        EncodedProgram encoded;
        if (ReadEncodedProgram(&programSource, &encoded) != PATCH_OK) {
            logError("could not read encoded program");
            return false;
        }
        if (Assemble(encoded, &assembly) != PATCH_OK) {
            logError("could not assemble program");
            return false;
        }
    }
    ReadStream old(assembly);
    if (!ApplyDiff(&old, set.stream(set.count() - 1), output, false)) {
        logError("could not apply diff");
        return false;
    }
    return true;
}

// Restores a dis_and_diff body.
bool restoreDisAndDiff(ReadStream *body, WriteStream *output)
{
    WriteStream decompressed;
    if (!ReadLzma2(body, &decompressed)) {
        logError("could not decompress file");
        return false;
    }
    return restoreSet(decompressed.Buffer(), decompressed.Length(), output);
}

bool unpackDisAndDiff(ReadStream *body, uint32_t expectedCrc, const std::string &output_path, uint64_t maxOutput,
                      bool *overLimit, Durability durability)
{
    WriteStream output;
    if (!restoreDisAndDiff(body, &output))
        return false;
    if (output.Length() > maxOutput) {
        logError("restored file larger than " + std::to_string(maxOutput) + " bytes");
        *overLimit = true;
        return false;
    }
    if (CalculateCrc(output.Buffer(), output.Length()) != expectedCrc) {
        logError("crc mismatch");
        return false;
    }
    ReplacementFile file(output_path, ReplacementFile::kKeepMode, durability);
    if (!file.IsOpen() || !file.Write(output.Buffer(), output.Length()) || !file.Commit()) {
        logError("could not write output file");
        return false;
    }
    return true;
}

bool unpackPlain(ReadStream *body, uint32_t expectedCrc, const std::string &output_path, uint64_t maxOutput,
                 bool *overLimit, Durability durability)
{
    // Decoding straight to a file beside the target keeps memory at the decoder's window
    // instead of the whole restored file, and leaves the target untouched on failure.
    ReplacementFile output(output_path, ReplacementFile::kKeepMode, durability);
    bool writeFailed = !output.IsOpen();
    uint32_t crc = CalculateCrc(nullptr, 0);
    uint64_t written = 0;
    const bool decoded = ReadLzma2Chunked(
        body,
        [&](const uint8_t *data, size_t length) {
            if (length > maxOutput - written) {
                *overLimit = true;
                return false;
            }
            written += length;
            crc = UpdateCrc(crc, data, length);
            // A full disk ends the decoding: the rest could not be kept anyway.
            writeFailed = writeFailed || !output.Write(data, length);
            return !writeFailed;
        },
        body->Remaining() >= kDropPagesFrom ? DropMappedPages : Lzma2InputRelease());
    if (*overLimit) {
        logError("restored file larger than " + std::to_string(maxOutput) + " bytes");
        return false;
    }
    if (writeFailed) {
        logError("could not write output file");
        return false;
    }
    if (!decoded) {
        logError("could not decompress file");
        return false;
    }
    if (crc != expectedCrc) {
        logError("crc mismatch");
        return false;
    }
    if (!output.Commit()) {
        logError("could not write output file");
        return false;
    }
    return true;
}

bool writeHeader(uint32_t crc, uint32_t directive, WriteStream *out)
{
    if (!out->WriteVarint32(kContainerMagic)) {
        logError("could not write magic");
        return false;
    }
    if (!out->WriteVarint32(crc)) {
        logError("could not write crc");
        return false;
    }
    if (!out->WriteVarint32(directive)) {
        logError("could not write preprocess directive");
        return false;
    }
    return true;
}

uint32_t crcDroppingPages(const uint8_t *data, size_t length)
{
    constexpr size_t kStep = kDropPagesFrom;
    uint32_t crc = CalculateCrc(nullptr, 0);
    for (size_t at = 0; at < length; at += kStep) {
        const size_t step = std::min(kStep, length - at);
        crc = UpdateCrc(crc, data + at, step);
        if (length >= kDropPagesFrom)
            DropMappedPages(data + at, step);
    }
    return crc;
}

// Writes the default form to file as the block's chunks finish; *written counts its bytes.
bool writeDefaultForm(const uint8_t *data, size_t length, uint32_t crc, ReplacementFile *file, uint64_t *written)
{
    bool writeFailed = !file->IsOpen();
    const Lzma2OutputSink emit = [&](const uint8_t *bytes, size_t count) {
        writeFailed = writeFailed || !file->Write(bytes, count);
        *written += count;
        return !writeFailed;
    };
    WriteStream header;
    const bool encoded =
        writeHeader(crc, kDirectivePlainLzma2, &header) && emit(header.Buffer(), header.Length()) &&
        WriteLzma2Streamed(data, length, emit, length >= kDropPagesFrom ? DropMappedPages : Lzma2InputRelease());
    if (writeFailed) {
        logError("could not write output file");
        return false;
    }
    if (!encoded) {
        logError("could not compress file");
        return false;
    }
    return true;
}

const char *encodeFailure(PatchStatus status, LogLevel *level)
{
    *level = LogLevel_ERROR;
    switch (status) {
    case PATCH_UNSUPPORTED_ELEMENT:
    case PATCH_DISASSEMBLY_FAILED: *level = LogLevel_WARNING; return "could not parse file";
    case PATCH_TRIM_FAILED: return "could not trim labels";
    case PATCH_STREAM_ERROR: return "could not write encode program";
    default: return "could not encode program";
    }
}

// Where an element's bytes lie in the input and where its reassembly lies in the assembly buffer.
struct Placement {
    size_t fileOffset;
    size_t assemblyOffset;
    size_t length;
};

// Encodes every element into its stream of set and reassembles it from the serialised image onto
// assembly, exactly as the reader will; placements receives where each landed.
bool encodeElements(const uint8_t *data, const std::vector<ExecutableElement> &elements, WriteStreamSet *set,
                    WriteStream *assembly, std::vector<Placement> *placements)
{
    for (size_t j = 0; j < elements.size(); ++j) {
        WriteStreamSet programSet;
        const PatchStatus status = EncodeElement(data + elements[j].offset, elements[j].length, &programSet);
        if (status != PATCH_OK) {
            LogLevel level;
            const char *message = encodeFailure(status, &level);
            Log(message, level);
            return false;
        }
        if (!programSet.CopyTo(set->stream(j))) {
            logError("could not combine streams");
            return false;
        }
        const size_t before = assembly->Length();
        ReadStreamSet image;
        if (!image.Init(set->stream(j)->Buffer(), set->stream(j)->Length()) ||
            AssembleElement(&image, assembly) != PATCH_OK) {
            logError("could not assemble program");
            return false;
        }
        placements->push_back(Placement{elements[j].offset, before, assembly->Length() - before});
    }
    return true;
}

bool fitsTripleField(int64_t value)
{
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// The triples of a difference that copies every element from its reassembly and inserts the bytes
// between elements: the search finds no better one when each reassembly has its element's length.
// False when an element was reassembled to another length, or a field leaves 32 bits.
bool placedTriples(std::vector<Placement> placements, const std::vector<ExecutableElement> &elements, size_t length,
                   WriteStream *control, uint64_t *copied)
{
    for (size_t j = 0; j < placements.size(); ++j) {
        if (placements[j].length != elements[j].length)
            return false;
    }
    std::sort(placements.begin(), placements.end(),
              [](const Placement &a, const Placement &b) { return a.fileOffset < b.fileOffset; });
    const auto triple = [control](int64_t copy, int64_t extra, int64_t seek) {
        return fitsTripleField(copy) && fitsTripleField(extra) && fitsTripleField(seek) &&
               control->WriteVarint32Signed(int32_t(copy)) && control->WriteVarint32Signed(int32_t(extra)) &&
               control->WriteVarint32Signed(int32_t(seek));
    };
    const Placement &first = placements.front();
    if ((first.fileOffset > 0 || first.assemblyOffset > 0) &&
        !triple(0, int64_t(first.fileOffset), int64_t(first.assemblyOffset)))
        return false;
    *copied = 0;
    for (size_t k = 0; k < placements.size(); ++k) {
        const Placement &p = placements[k];
        const bool last = k + 1 == placements.size();
        const size_t nextFile = last ? length : placements[k + 1].fileOffset;
        const size_t oldAfter = p.assemblyOffset + p.length;
        const size_t nextOld = last ? oldAfter : placements[k + 1].assemblyOffset;
        if (nextFile < p.fileOffset + p.length ||
            !triple(int64_t(p.length), int64_t(nextFile - p.fileOffset - p.length),
                    int64_t(nextOld) - int64_t(oldAfter)))
            return false;
        *copied += p.length;
    }
    return true;
}

// Lays the programs and the placed difference out in zero pages: only the diff bytes where a
// reassembly differs from its element are written, so the difference's copied bytes cost no memory.
bool layOutImage(const uint8_t *data, size_t length, const std::vector<Placement> &placements,
                 const WriteStream &control, uint64_t copied, const WriteStream &assembly, WriteStreamSet *set,
                 std::unique_ptr<ZeroPages> *image)
{
    WriteStream *diffHead = set->stream(set->count() - 1);
    const uint8_t method = 0;
    if (!diffHead->Write(&method, 1) || !diffHead->WriteSizeVarint32(length) ||
        !diffHead->WriteSizeVarint32(control.Length()) || !diffHead->WriteSizeVarint32(copied) ||
        !diffHead->WriteSizeVarint32(length - copied) || !diffHead->Write(control.Buffer(), control.Length()))
        return false;
    *image = LayOutStreamSet(set, length);
    if (!*image)
        return false;
    // The diff bytes in the order of the copies, then the bytes around the elements.
    uint8_t *diff = (*image)->data() + (*image)->length() - length;
    uint8_t *extra = diff + copied;
    std::vector<Placement> inFileOrder = placements;
    std::sort(inFileOrder.begin(), inFileOrder.end(),
              [](const Placement &a, const Placement &b) { return a.fileOffset < b.fileOffset; });
    size_t fileAt = 0;
    for (const Placement &p : inFileOrder) {
        std::memcpy(extra, data + fileAt, p.fileOffset - fileAt);
        extra += p.fileOffset - fileAt;
        const uint8_t *from = assembly.Buffer() + p.assemblyOffset;
        const uint8_t *to = data + p.fileOffset;
        for (size_t i = 0; i < p.length; ++i) {
            const uint8_t byte = uint8_t(to[i] - from[i]);
            if (byte != 0)
                diff[i] = byte;
        }
        diff += p.length;
        fileAt = p.fileOffset + p.length;
    }
    std::memcpy(extra, data + fileAt, length - fileAt);
    return true;
}

// Builds the image of the dis_and_diff body; false (with the reason logged) when any step fails.
bool buildSetImage(const uint8_t *data, size_t length, const std::vector<ExecutableElement> &elements,
                   std::unique_ptr<ZeroPages> *image)
{
    WriteStreamSet set(elements.size() + 1);
    WriteStream assembly;
    std::vector<Placement> placements;
    if (!encodeElements(data, elements, &set, &assembly, &placements))
        return false;
    WriteStream control;
    uint64_t copied = 0;
    if (placedTriples(placements, elements, length, &control, &copied)) {
        if (layOutImage(data, length, placements, control, copied, assembly, &set, image))
            return true;
        logError("could not combine dis and dif");
        return false;
    }
    // A reassembly that differs in length from its element needs the searched difference.
    ReadStream old(assembly);
    ReadStream target(data, length);
    if (!GenerateDiff(&old, &target, set.stream(elements.size()), false, 0)) {
        logError("could not generate diff");
        return false;
    }
    assembly.Retire();
    *image = LayOutStreamSet(&set, 0);
    if (!*image) {
        logError("could not combine dis and dif");
        return false;
    }
    return true;
}

// The window of the body's encoder, which needs about twelve times it. A seventh of the image
// keeps it coded as one chunk up to the writer's longest chunk, beyond which two chunks are coded
// at once; the cap keeps two encoders within about four bytes per input byte there. Executables
// lose about 1% against a window of the whole input.
uint32_t bodyDictionary(size_t image_length)
{
    constexpr size_t kLeast = 64 << 10;
    constexpr size_t kMost = 5 << 20;
    return uint32_t(std::min(std::max(image_length / 7, kLeast), kMost));
}

// Whether the body decodes to the image whose checksum and length are given, in bounded memory.
bool decodesTo(const WriteStream &body, uint32_t crc, size_t length)
{
    ReadStream stream(body);
    uint32_t decodedCrc = CalculateCrc(nullptr, 0);
    uint64_t decoded = 0;
    const bool ok = ReadLzma2Chunked(&stream, [&](const uint8_t *bytes, size_t count) {
        decodedCrc = UpdateCrc(decodedCrc, bytes, count);
        decoded += count;
        return true;
    });
    return ok && decoded == length && decodedCrc == crc;
}

// The dis_and_diff form of the input when it restores the input exactly; *clearly_smaller tells
// whether a quick coding of both forms shows it smaller than the default form by a margin no full
// coding has closed. False when the form cannot be made (the reason logged).
bool writeDisAndDiff(const uint8_t *data, size_t length, uint32_t crc, const std::vector<ExecutableElement> &elements,
                     WriteStream *out, bool *clearly_smaller)
{
    std::unique_ptr<ZeroPages> image;
    if (!buildSetImage(data, length, elements, &image))
        return false;
    // The set is the programs and a difference made of the input's bytes: the input's pages are
    // not needed while it is coded.
    DropMappedPages(data, length);
    WriteStream restored;
    const bool restores = restoreSet(image->data(), image->length(), &restored) && restored.Length() == length &&
                          (length == 0 || std::memcmp(restored.Buffer(), data, length) == 0);
    restored.Retire();
    DropMappedPages(data, length);
    if (!restores) {
        logError("dis_and_diff form does not restore the input");
        return false;
    }
    const uint32_t dictionary = bodyDictionary(image->length());
    constexpr double kClearMargin = 0.97;
    size_t imageEstimate = 0, inputEstimate = 0;
    *clearly_smaller =
        EstimateLzma2Length(image->data(), image->length(), dictionary, Lzma2Content::General, &imageEstimate) &&
        EstimateLzma2Length(data, length, dictionary, Lzma2Content::General, &inputEstimate) &&
        double(imageEstimate) < kClearMargin * double(inputEstimate);
    DropMappedPages(data, length);
    const uint32_t imageCrc = CalculateCrc(image->data(), image->length());
    const size_t imageLength = image->length();
    if (!writeHeader(crc, kDirectiveDisAndDiff, out))
        return false;
    WriteStream body;
    if (!WriteLzma2(image->data(), image->length(), &body, dictionary)) {
        logError("could not compress file");
        return false;
    }
    image.reset();
    if (!decodesTo(body, imageCrc, imageLength)) {
        logError("dis_and_diff form does not restore the input");
        return false;
    }
    if (!out->Append(&body)) {
        logError("could not compress file");
        return false;
    }
    return true;
}

// The dis_and_diff form when the input holds executables and the form restores it exactly.
bool choosePreprocessed(const uint8_t *data, size_t length, uint32_t crc, WriteStream *out, bool *clearly_smaller)
{
    std::vector<ExecutableElement> elements;
    if (!FindExecutableElements(data, length, &elements) || elements.empty())
        return false;
    for (const ExecutableElement &element : elements)
        Log(std::string("detected ") + ExecutableTypeName(element.kind), LogLevel_DEBUG);
    bool written = false;
    try {
        written = writeDisAndDiff(data, length, crc, elements, out, clearly_smaller);
    } catch (const std::bad_alloc &) {
        logError("could not combine dis and dif");
    }
    if (!written) {
        Log("falling back to default compression", LogLevel_WARNING);
        return false;
    }
    return true;
}

bool writePreprocessed(const WriteStream &container, const std::string &output_path, Durability durability)
{
    ReplacementFile output(output_path, ReplacementFile::kKeepMode, durability);
    if (!output.Write(container.Buffer(), container.Length()) || !output.Commit()) {
        logError("could not write output file");
        return false;
    }
    return true;
}

} // namespace

const char *ExecutableTypeName(int type)
{
    switch (type) {
    case EXE_WIN_32_X86: return "WIN_32_X86";
    case EXE_ELF_32_X86: return "EXE_ELF_32_X86";
    case EXE_ELF_32_ARM: return "ELF_32_ARM";
    case EXE_WIN_32_X64: return "WIN_32_X64";
    case EXE_ELF_64_X64: return "ELF_64_X64";
    case EXE_MACHO_X86: return "MACHO_X86";
    case EXE_MACHO_X64: return "MACHO_X64";
    default: return "UNKNOWN";
    }
}

bool UnpackContainerFile(const std::string &input_path, const std::string &output_path)
{
    return UnpackContainerFile(input_path, output_path, UINT64_MAX, nullptr);
}

bool UnpackContainerFile(const std::string &input_path, const std::string &output_path, uint64_t max_output_size,
                         bool *over_limit, Durability durability)
{
    bool overLimit = false;
    if (over_limit)
        *over_limit = false;
    MappedInputFile input(input_path);
    if (!input.IsMapped()) {
        logError("could not open lzma file");
        return false;
    }
    ReadStream stream(input.data(), input.length());
    uint32_t magic, crc, directive;
    if (!stream.ReadVarint32(&magic) || !stream.ReadVarint32(&crc) || !stream.ReadVarint32(&directive)) {
        logError("could not read lzma header");
        return false;
    }
    if (magic != kContainerMagic) {
        logError("not lzma file");
        return false;
    }
    switch (directive) {
    case kDirectivePlainLzma2: break;
    case kDirectiveDisAndDiff: break;
    default: logError("Unknown preprocessing dirrective"); return false;
    }
    const bool ok = directive == kDirectivePlainLzma2
                        ? unpackPlain(&stream, crc, output_path, max_output_size, &overLimit, durability)
                        : unpackDisAndDiff(&stream, crc, output_path, max_output_size, &overLimit, durability);
    if (over_limit)
        *over_limit = overLimit;
    return ok;
}

bool PackContainerFile(const std::string &input_path, const std::string &output_path, bool preprocess,
                       Durability durability)
{
    // The preprocessed form drops the input's pages while it works, which only a mapping allows.
    MappedInputFile input(input_path, preprocess ? 0 : kReadInputsBelow);
    // A release may hold empty files; they cannot be mapped but still pack into a valid container.
    if (!input.IsMapped() && !IsEmptyRegularFile(input_path)) {
        logError("could not open file");
        return false;
    }
    const uint8_t *data = input.data();
    const size_t length = input.length();
    // Sizes inside the container are 32-bit.
    if (length > 0xFFFFFFFFu) {
        logError("could not pack file of " + std::to_string(length) + " bytes: 4 GiB or more");
        return false;
    }
    const uint32_t crc = crcDroppingPages(data, length);

    // The default form goes straight to the file as it is coded. An executable's preprocessed form
    // (tens of megabytes at most) is built in memory first; when a quick coding of both shows it
    // clearly smaller, the default form is not coded at all, otherwise the smaller of the two is kept.
    WriteStream preprocessed;
    bool clearlySmaller = false;
    if (preprocess && choosePreprocessed(data, length, crc, &preprocessed, &clearlySmaller) && clearlySmaller)
        return writePreprocessed(preprocessed, output_path, durability);
    ReplacementFile plain(output_path, ReplacementFile::kKeepMode, durability);
    uint64_t plainLength = 0;
    if (!writeDefaultForm(data, length, crc, &plain, &plainLength))
        return false;
    if (preprocessed.Length() != 0) {
        if (preprocessed.Length() < plainLength)
            return writePreprocessed(preprocessed, output_path, durability);
        Log("dis_and_diff form is not smaller than default compression (" + std::to_string(preprocessed.Length()) +
                " >= " + std::to_string(plainLength) + " bytes)",
            LogLevel_WARNING);
        Log("falling back to default compression", LogLevel_WARNING);
    }
    if (!plain.Commit()) {
        logError("could not write output file");
        return false;
    }
    return true;
}

} // namespace mvpatch
