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

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace mvpatch {

namespace {

void logError(const std::string &message)
{
    Log(message, LogLevel_ERROR);
}

// Restores a dis_and_diff body: assembles every encoded program onto one buffer, then applies the
// final difference to it.
bool restoreDisAndDiff(ReadStream *body, WriteStream *output)
{
    WriteStream decompressed;
    if (!ReadLzma2(body, &decompressed)) {
        logError("could not decompress file");
        return false;
    }
    ReadStreamSet set;
    if (!set.Init(decompressed.Buffer(), decompressed.Length())) {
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

// Drops mapped input pages that packing or unpacking is done with, so that the input costs no
// resident memory beyond the part at work, however long it is. The pages come back from the file if needed.
void dropPages(const uint8_t *data, size_t length)
{
    static const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + length + page - 1) & ~(page - 1);
    ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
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
        dropPages);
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
    constexpr size_t kStep = 8 << 20;
    uint32_t crc = CalculateCrc(nullptr, 0);
    for (size_t at = 0; at < length; at += kStep) {
        const size_t step = std::min(kStep, length - at);
        crc = UpdateCrc(crc, data + at, step);
        dropPages(data + at, step);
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
    const bool encoded = writeHeader(crc, kDirectivePlainLzma2, &header) && emit(header.Buffer(), header.Length()) &&
                         WriteLzma2Streamed(data, length, emit, dropPages);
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

// Writes the dis_and_diff form of the elements; false (with the reason logged) when any step fails.
bool writeDisAndDiff(const uint8_t *data, size_t length, uint32_t crc, const std::vector<ExecutableElement> &elements,
                     WriteStream *out)
{
    if (!writeHeader(crc, kDirectiveDisAndDiff, out))
        return false;
    WriteStreamSet set(elements.size() + 1);
    WriteStream assembly;
    for (size_t j = 0; j < elements.size(); ++j) {
        WriteStreamSet programSet;
        const PatchStatus status = EncodeElement(data + elements[j].offset, elements[j].length, &programSet);
        if (status != PATCH_OK) {
            LogLevel level;
            const char *message = encodeFailure(status, &level);
            Log(message, level);
            return false;
        }
        if (!programSet.CopyTo(set.stream(j))) {
            logError("could not combine streams");
            return false;
        }
        // Assemble from the serialised image, exactly as the reader will.
        ReadStreamSet image;
        if (!image.Init(set.stream(j)->Buffer(), set.stream(j)->Length()) ||
            AssembleElement(&image, &assembly) != PATCH_OK) {
            logError("could not assemble program");
            return false;
        }
    }
    ReadStream old(assembly);
    ReadStream target(data, length);
    if (!GenerateDiff(&old, &target, set.stream(elements.size()), false, 0)) {
        logError("could not generate diff");
        return false;
    }
    assembly.Retire();
    WriteStream whole;
    if (!set.CopyTo(&whole)) {
        logError("could not combine dis and dif");
        return false;
    }
    if (!WriteLzma2(whole.Buffer(), whole.Length(), out)) {
        logError("could not compress file");
        return false;
    }
    return true;
}

// Unpacks a dis_and_diff container in memory and compares it with what it was made from.
bool restoresExactly(const WriteStream &container, const uint8_t *data, size_t length)
{
    ReadStream stream(container);
    uint32_t magic, crc, directive;
    if (!stream.ReadVarint32(&magic) || !stream.ReadVarint32(&crc) || !stream.ReadVarint32(&directive))
        return false;
    WriteStream restored;
    return restoreDisAndDiff(&stream, &restored) && restored.Length() == length &&
           (length == 0 || std::memcmp(restored.Buffer(), data, length) == 0) &&
           CalculateCrc(restored.Buffer(), restored.Length()) == crc;
}

// The dis_and_diff form when it restores the input exactly and is smaller than the default form.
bool choosePreprocessed(const uint8_t *data, size_t length, uint32_t crc, size_t defaultLength, WriteStream *out)
{
    std::vector<ExecutableElement> elements;
    if (!FindExecutableElements(data, length, &elements) || elements.empty())
        return false;
    for (const ExecutableElement &element : elements)
        Log(std::string("detected ") + ExecutableTypeName(element.kind), LogLevel_DEBUG);
    if (!writeDisAndDiff(data, length, crc, elements, out)) {
        Log("falling back to default compression", LogLevel_WARNING);
        return false;
    }
    if (!restoresExactly(*out, data, length)) {
        logError("dis_and_diff form does not restore the input");
        Log("falling back to default compression", LogLevel_WARNING);
        return false;
    }
    if (out->Length() >= defaultLength) {
        Log("dis_and_diff form is not smaller than default compression (" + std::to_string(out->Length()) +
                " >= " + std::to_string(defaultLength) + " bytes)",
            LogLevel_WARNING);
        Log("falling back to default compression", LogLevel_WARNING);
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

bool PackContainerFile(const std::string &input_path, const std::string &output_path, bool preprocess)
{
    MappedInputFile input(input_path);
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

    // The default form goes straight to the file as it is coded; an executable's preprocessed form
    // (tens of megabytes at most) is built in memory and replaces it when smaller.
    ReplacementFile plain(output_path);
    uint64_t plainLength = 0;
    if (!writeDefaultForm(data, length, crc, &plain, &plainLength))
        return false;
    WriteStream preprocessed;
    if (preprocess && choosePreprocessed(data, length, crc, plainLength, &preprocessed)) {
        ReplacementFile output(output_path);
        if (!output.Write(preprocessed.Buffer(), preprocessed.Length()) || !output.Commit()) {
            logError("could not write output file");
            return false;
        }
        return true;
    }
    if (!plain.Commit()) {
        logError("could not write output file");
        return false;
    }
    return true;
}

} // namespace mvpatch
