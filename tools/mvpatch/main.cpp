// The mvpatch command-line tool: packs, unpacks, checksums and differences files with the patch engine.
#include "container.h"
#include "crc.h"
#include "diff.h"
#include "disassembler.h"
#include "encodedprogram.h"
#include "ensemble.h"
#include "executableelements.h"
#include "files.h"
#include "filesink.h"
#include "log.h"
#include "memorysource.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Engine entries go to standard error, one formatted entry per line.
class StderrLog : public LogBase
{
public:
    void flush(bool) override { std::fflush(stderr); }
    void close() override {}
    bool write(const std::string &, LogLevel, const std::string &, int, const std::string &,
               const std::string &entry) override
    {
        return std::fprintf(stderr, "%s\n", entry.c_str()) >= 0;
    }
};

using Arguments = std::vector<std::string>;

struct Command {
    const char *name;
    const char *usage;
    const char *summary;
    int (*run)(const Arguments &args); // returns an exit status, or kExitUsage for bad arguments
};

// Maps an input file; an empty file cannot be mapped but is a valid input all the same. Only
// regular files are inputs: a FIFO or a device would block or never end.
bool openInput(const std::string &path, const mvpatch::MappedInputFile &file)
{
    if (file.IsMapped() || file.IsRegularFile())
        return true;
    std::fprintf(stderr, "mvpatch: cannot read %s (not a readable regular file)\n", path.c_str());
    return false;
}

int runPack(const Arguments &args)
{
    Arguments paths;
    bool preprocess = false;
    for (const std::string &arg : args) {
        if (arg == "--preprocess")
            preprocess = true;
        else if (arg.rfind("--", 0) == 0)
            return kExitUsage;
        else
            paths.push_back(arg);
    }
    if (paths.size() != 2)
        return kExitUsage;
    if (!openInput(paths[0], mvpatch::MappedInputFile(paths[0])))
        return kExitFailure;
    return mvpatch::PackContainerFile(paths[0], paths[1], preprocess) ? kExitSuccess : kExitFailure;
}

int runUnpack(const Arguments &args)
{
    if (args.size() != 2)
        return kExitUsage;
    if (!openInput(args[0], mvpatch::MappedInputFile(args[0])))
        return kExitFailure;
    return mvpatch::UnpackContainerFile(args[0], args[1]) ? kExitSuccess : kExitFailure;
}

int runCrc(const Arguments &args)
{
    if (args.size() != 1)
        return kExitUsage;
    mvpatch::MappedInputFile file(args[0]);
    if (!openInput(args[0], file))
        return kExitFailure;
    std::printf("%08x\n", mvpatch::CalculateCrc(file.data(), file.length()));
    return kExitSuccess;
}

// Splits the positional arguments from "--header", "--bare" and "--method N". Patches carry their
// header unless "--bare" asks for the form the container formats embed: only the header lets apply
// notice the wrong old file.
bool parseDiffOptions(const Arguments &args, Arguments *paths, bool *header, int *method)
{
    bool headerGiven = false, bareGiven = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--header") {
            headerGiven = true;
        } else if (args[i] == "--bare") {
            bareGiven = true;
        } else if (args[i] == "--method" && method && i + 1 < args.size() && args[i + 1].size() == 1 &&
                   args[i + 1][0] >= '0' && args[i + 1][0] <= '2') {
            *method = args[++i][0] - '0';
        } else if (args[i].rfind("--", 0) == 0) {
            return false;
        } else {
            paths->push_back(args[i]);
        }
    }
    *header = !bareGiven;
    return paths->size() == 3 && !(headerGiven && bareGiven);
}

// Writes the result beside its destination and moves it into place only when complete.
int writeOutput(const std::string &path, const mvpatch::WriteStream &bytes)
{
    mvpatch::ReplacementFile output(path);
    if (!output.IsOpen() || !output.Write(bytes.Buffer(), bytes.Length()) || !output.Commit()) {
        std::fprintf(stderr, "mvpatch: cannot write %s\n", path.c_str());
        return kExitFailure;
    }
    return kExitSuccess;
}

// Maps the inputs paths[0] and paths[1], lets produce turn them into bytes, and writes those to paths[2].
// A producer may let go of input pages through dropPages: the files' pages come back when read again.
using Producer = std::function<bool(mvpatch::ReadStream *, mvpatch::ReadStream *, mvpatch::WriteStream *,
                                    const mvpatch::DiffInputRelease &dropPages)>;
int produceFromInputs(const Arguments &paths, const Producer &produce)
{
    mvpatch::MappedInputFile first(paths[0]), second(paths[1]);
    if (!openInput(paths[0], first) || !openInput(paths[1], second))
        return kExitFailure;
    mvpatch::ReadStream firstStream(first.data(), first.length());
    mvpatch::ReadStream secondStream(second.data(), second.length());
    mvpatch::WriteStream output;
    const mvpatch::DiffInputRelease dropPages = [&first, &second](const uint8_t *data, size_t length) {
        first.DropPages(data, length);
        second.DropPages(data, length);
    };
    if (!produce(&firstStream, &secondStream, &output, dropPages))
        return kExitFailure;
    return writeOutput(paths[2], output);
}

// Multi-gigabyte inputs would otherwise stay resident in whole once read: the generator reads
// the new file in order and the old one at random, and says when their pages can go.
int runDiff(const Arguments &args)
{
    Arguments paths;
    bool header = false;
    int method = 2;
    if (!parseDiffOptions(args, &paths, &header, &method))
        return kExitUsage;
    return produceFromInputs(paths, [&](auto *oldStream, auto *newStream, auto *patch, const auto &dropPages) {
        return mvpatch::GenerateDiff(oldStream, newStream, patch, header, method, mvpatch::DiffInput::Files, dropPages);
    });
}

// The new file goes out in chunks as it is made; the old file is read at random, so its pages are
// let go of every kResidentOldBytes of output and come back from the page cache when read again.
// A compressed patch is held as a copy, so its mapped pages can go as well.
constexpr uint64_t kResidentOldBytes = 64 << 20;

int runApply(const Arguments &args)
{
    Arguments paths;
    bool header = false;
    if (!parseDiffOptions(args, &paths, &header, nullptr))
        return kExitUsage;
    mvpatch::MappedInputFile old(paths[0]), patch(paths[1]);
    if (!openInput(paths[0], old) || !openInput(paths[1], patch))
        return kExitFailure;
    mvpatch::FileSink output(paths[2]);
    output.SetWrittenHook([&old, &patch](uint64_t before, uint64_t after) {
        if (before / kResidentOldBytes != after / kResidentOldBytes) {
            old.DropPages(old.data(), old.length());
            patch.DropPages(patch.data(), patch.length());
        }
    });
    const mvpatch::ReadStream oldStream(old.data(), old.length());
    mvpatch::MemorySource source(mvpatch::ReadStream(patch.data(), patch.length()));
    const bool applied = output.IsOpen() && mvpatch::ApplyDiff(&oldStream, 1, &source, patch.length(), &output, header);
    if (!output.IsOpen() || output.Failed() || (applied && !output.Finish())) {
        std::fprintf(stderr, "mvpatch: cannot write %s\n", paths[2].c_str());
        return kExitFailure;
    }
    if (!applied)
        return kExitFailure;
    return kExitSuccess;
}

int runEnsemble(const Arguments &args)
{
    Arguments paths;
    mvpatch::EnsembleElements elements = mvpatch::EnsembleElements::Best;
    bool formGiven = false;
    for (const std::string &arg : args) {
        if ((arg == "--plain" || arg == "--transformed") && !formGiven) {
            elements = arg == "--plain" ? mvpatch::EnsembleElements::Plain : mvpatch::EnsembleElements::Transformed;
            formGiven = true;
        } else if (arg.rfind("--", 0) == 0) {
            return kExitUsage;
        } else {
            paths.push_back(arg);
        }
    }
    if (paths.size() != 3)
        return kExitUsage;
    return produceFromInputs(paths, [&](auto *oldStream, auto *newStream, auto *patch, const auto &) {
        size_t transformations = 0;
        // Both inputs are file mappings, whose pages may be dropped while the generator does not need them.
        if (!mvpatch::GenerateEnsemblePatch(oldStream, newStream, patch, elements, &transformations,
                                            mvpatch::DropMappedPages))
            return false;
        std::printf("transformations: %zu\n", transformations);
        return true;
    });
}

int runPatch(const Arguments &args)
{
    if (args.size() != 3)
        return kExitUsage;
    const mvpatch::PatchStatus status = mvpatch::ApplyEnsemblePatch(args[0], args[1], args[2]);
    if (status == mvpatch::PATCH_OK)
        return kExitSuccess;
    std::fprintf(stderr, "mvpatch: %s (status %d)\n", mvpatch::PatchStatusText(status), static_cast<int>(status));
    return kExitFailure;
}

const char *insnName(mvpatch::InsnOp op)
{
    switch (op) {
    case mvpatch::InsnOp::SetOrigin: return "origin";
    case mvpatch::InsnOp::PeRelocTable: return "pe-reloc-table";
    case mvpatch::InsnOp::ElfRelocTable: return "elf-reloc-table";
    case mvpatch::InsnOp::Byte: return "byte";
    case mvpatch::InsnOp::Rel32: return "rel32";
    case mvpatch::InsnOp::Abs32: return "abs32";
    case mvpatch::InsnOp::Rel32Arm: return "rel32-arm";
    case mvpatch::InsnOp::ElfArmRelocTable: return "elf-arm-reloc-table";
    case mvpatch::InsnOp::Bytes: return "bytes";
    }
    return "?";
}

// Reassembles the element through its serialised form and says where the result first differs.
void printRoundTrip(const uint8_t *data, size_t length)
{
    mvpatch::WriteStreamSet set;
    mvpatch::WriteStream image, assembled;
    mvpatch::ReadStreamSet readSet;
    mvpatch::PatchStatus status = mvpatch::EncodeElement(data, length, &set);
    if (status == mvpatch::PATCH_OK && (!set.CopyTo(&image) || !readSet.Init(image.Buffer(), image.Length())))
        status = mvpatch::PATCH_STREAM_ERROR;
    if (status == mvpatch::PATCH_OK)
        status = mvpatch::AssembleElement(&readSet, &assembled);
    std::printf("encoded program: %zu bytes\n", image.Length());
    if (status != mvpatch::PATCH_OK) {
        std::printf("reassembly: failed with status %d\n", static_cast<int>(status));
        return;
    }
    size_t same = 0;
    const size_t common = std::min(length, assembled.Length());
    while (same < common && data[same] == assembled.Buffer()[same])
        ++same;
    if (same == length && assembled.Length() == length)
        std::printf("reassembly: identical\n");
    else
        std::printf("reassembly: %zu bytes, first difference at offset %zu\n", assembled.Length(), same);
}

// Prints the kind, extent and program counts of one executable and whether it reassembles;
// false when it is not recognised or does not disassemble.
bool describeExecutable(const uint8_t *data, size_t length)
{
    mvpatch::ExecutableType kind;
    size_t extent;
    if (mvpatch::DetectExecutableType(data, length, &kind, &extent) != mvpatch::PATCH_OK) {
        std::printf("kind: %s\n", mvpatch::ExecutableTypeName(mvpatch::EXE_UNKNOWN));
        return false;
    }
    std::printf("kind: %s\nextent: 0 to %zu of %zu bytes\n", mvpatch::ExecutableTypeName(kind), extent, length);
    std::unique_ptr<mvpatch::DisassembledProgram> program;
    const mvpatch::PatchStatus status = mvpatch::ParseDetectedExecutable(data, length, &program);
    if (status != mvpatch::PATCH_OK) {
        std::printf("disassembly: failed with status %d\n", static_cast<int>(status));
        return false;
    }
    size_t counts[16] = {};
    size_t literal = 0;
    for (size_t i = 0; i < program->InsnCount(); ++i) {
        const mvpatch::Insn &insn = *program->InsnAt(i);
        ++counts[static_cast<size_t>(insn.op())];
        if (insn.op() == mvpatch::InsnOp::Bytes)
            literal += insn.value;
        else if (insn.op() == mvpatch::InsnOp::Byte)
            ++literal;
    }
    std::printf("instructions: %zu\n", program->InsnCount());
    for (size_t op = 0; op < 16; ++op) {
        if (counts[op] != 0)
            std::printf("  %-20s %zu\n", insnName(static_cast<mvpatch::InsnOp>(op)), counts[op]);
    }
    std::printf("labels: %zu rel32, %zu abs32\nliteral bytes: %zu\n", program->rel32_labels().size(),
                program->abs32_labels().size(), literal);
    program.reset();
    printRoundTrip(data, extent);
    return true;
}

// A fat file is described one recognised architecture at a time, as the container finds them.
int runDisasm(const Arguments &args)
{
    if (args.size() != 1)
        return kExitUsage;
    mvpatch::MappedInputFile file(args[0]);
    if (!openInput(args[0], file))
        return kExitFailure;
    std::vector<mvpatch::ExecutableElement> elements;
    if (!mvpatch::FindExecutableElements(file.data(), file.length(), &elements)) {
        std::fprintf(stderr, "mvpatch: out of memory\n");
        return kExitFailure;
    }
    if (elements.empty() || (elements.size() == 1 && elements[0].offset == 0))
        return describeExecutable(file.data(), file.length()) ? kExitSuccess : kExitFailure;
    std::printf("fat file: %zu architectures\n", elements.size());
    bool allGood = true;
    for (size_t i = 0; i < elements.size(); ++i) {
        const mvpatch::ExecutableElement &element = elements[i];
        std::printf("\narchitecture %zu: offset %zu, %zu bytes\n", i, element.offset, element.length);
        allGood = describeExecutable(file.data() + element.offset, element.length) && allGood;
    }
    return allGood ? kExitSuccess : kExitFailure;
}

const Command kCommands[] = {
    {"pack", "pack IN OUT [--preprocess]",
     "pack IN into the container file OUT; --preprocess disassembles executables first", runPack},
    {"unpack", "unpack IN OUT", "restore the file held by the container IN into OUT", runUnpack},
    {"crc", "crc FILE", "print the engine checksum of FILE as 8 hex digits", runCrc},
    {"diff", "diff OLD NEW PATCH [--method 0|1|2] [--bare]",
     "write a difference patch turning OLD into NEW (default method 2; --bare: without the checked header)", runDiff},
    {"apply", "apply OLD PATCH NEW [--bare]", "apply a difference patch to OLD, writing NEW", runApply},
    {"disasm", "disasm FILE",
     "print the executable kind, extent and program counts of FILE, and whether it reassembles", runDisasm},
    {"ensemble", "ensemble OLD NEW PATCH [--plain|--transformed]",
     "write an ensemble patch turning OLD into NEW, transforming executables when that makes it smaller "
     "(--plain: never; --transformed: whenever possible)",
     runEnsemble},
    {"patch", "patch OLD PATCH NEW", "apply an ensemble patch to OLD, writing NEW", runPatch},
};

void printUsage(std::FILE *to)
{
    std::fprintf(to, "usage: mvpatch COMMAND ARGS...\n\ncommands:\n");
    for (const Command &command : kCommands)
        std::fprintf(to, "  %-34s %s\n", command.usage, command.summary);
    std::fprintf(to, "\nexit status: 0 success, 1 failure, 2 usage error\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        printUsage(stderr);
        return kExitUsage;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        printUsage(stdout);
        return kExitSuccess;
    }
    for (const Command &command : kCommands) {
        if (name != command.name)
            continue;
        const Arguments args(argv + 2, argv + argc);
        for (const std::string &arg : args) {
            if (arg == "--help" || arg == "-h") {
                std::printf("usage: mvpatch %s\n%s\n", command.usage, command.summary);
                return kExitSuccess;
            }
        }
        StderrLog log;
        const int status = command.run(args);
        if (status == kExitUsage)
            std::fprintf(stderr, "usage: mvpatch %s\n", command.usage);
        return status;
    }
    std::fprintf(stderr, "mvpatch: unknown command '%s'\n", name.c_str());
    printUsage(stderr);
    return kExitUsage;
}
