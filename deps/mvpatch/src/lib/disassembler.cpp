// Defines the Disassembler base and executable recognition.
#include "disassembler.h"

#include "disassembler_elf32arm.h"
#include "disassembler_elf32x86.h"
#include "disassembler_elf64x64.h"
#include "disassembler_macho.h"
#include "disassembler_win32.h"

#include <algorithm>
#include <new>

namespace mvpatch {

namespace {

using Factory = Disassembler *(*)(const uint8_t *data, size_t length);

// Builds a candidate over the whole input; the nothrow form yields null instead of throwing when
// memory runs out.
template <typename T> Disassembler *make(const uint8_t *data, size_t length)
{
    return new (std::nothrow) T(data, length);
}

// The order decides between formats that could both accept the same bytes.
const Factory kFactories[] = {
    make<DisassemblerWin32X86>, make<DisassemblerWin32X64>, make<DisassemblerElf32X86>,
    make<DisassemblerElf64X64>, make<DisassemblerElf32ARM>, make<DisassemblerMacho>,
};

// Each candidate gets its header check in the table's order; one that fails is freed by its
// unique_ptr before the next is made, and the first that passes is returned with its length
// already settled.
std::unique_ptr<Disassembler> detect(const uint8_t *data, size_t length)
{
    for (Factory factory : kFactories) {
        std::unique_ptr<Disassembler> disassembler(factory(data, length));
        if (disassembler && disassembler->ParseHeader())
            return disassembler;
    }
    return nullptr;
}

} // namespace

Disassembler::Disassembler(const uint8_t *start, size_t length) : input_(start, length), length_(length) {}

Disassembler::~Disassembler() = default;

bool Disassembler::Good()
{
    // A passed check clears the reason, so failure_reason() reads empty after success.
    failureReason_ = "";
    return true;
}

bool Disassembler::Bad(const char *reason)
{
    failureReason_ = reason;
    return false;
}

bool Disassembler::EmitInputBytes(uint64_t from, uint64_t to, DisassembledProgram *program) const
{
    // A Bytes instruction holds at most a 32-bit length.
    constexpr uint64_t kMaxRun = 0xFFFFFFFF;
    // The range is checked against the input once; a run longer than a Bytes instruction can hold
    // is then split, so 0x100000005 bytes become one run of 0xFFFFFFFF and one of 6.
    ReadStream run;
    if (from > to || !input_.View(from, to - from, &run))
        return false;
    while (!run.Empty()) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(run.Remaining(), kMaxRun));
        if (!program->EmitBytes(run.Take(count), static_cast<uint32_t>(count)))
            return false;
    }
    return true;
}

bool ReadLittleEndian(const ReadStream &view, uint64_t offset, size_t width, uint64_t *out)
{
    ReadStream field;
    if (width > 8 || !view.View(offset, width, &field))
        return false;
    const uint8_t *bytes = field.Take(width);
    uint64_t value = 0;
    // Bytes are folded from the last one down, so {0x34, 0x12} at width 2 gives 0x1234 whatever
    // the host's byte order.
    for (size_t i = width; i-- > 0;)
        value = value << 8 | bytes[i];
    *out = value;
    return true;
}

PatchStatus DetectExecutableType(const uint8_t *data, size_t length, ExecutableType *kind, size_t *detected_length)
{
    std::unique_ptr<Disassembler> disassembler = detect(data, length);
    // Both outputs are set even when nothing matches, so a caller does not read stale values.
    if (!disassembler) {
        *kind = EXE_UNKNOWN;
        *detected_length = 0;
        return PATCH_UNSUPPORTED_ELEMENT;
    }
    *kind = disassembler->kind();
    *detected_length = disassembler->length();
    return PATCH_OK;
}

PatchStatus ParseDetectedExecutable(const uint8_t *data, size_t length, std::unique_ptr<DisassembledProgram> *program,
                                    const Lzma2InputRelease &release)
{
    // Emptied first so that every failure below leaves *program null; the release hook is handed
    // over before Disassemble, during which it may be called.
    program->reset();
    std::unique_ptr<Disassembler> disassembler = detect(data, length);
    if (!disassembler)
        return PATCH_UNSUPPORTED_ELEMENT;
    disassembler->set_input_release(release);
    std::unique_ptr<DisassembledProgram> made(new (std::nothrow) DisassembledProgram(disassembler->kind()));
    if (!made || !disassembler->Disassemble(made.get()))
        return PATCH_DISASSEMBLY_FAILED;
    *program = std::move(made);
    return PATCH_OK;
}

} // namespace mvpatch
