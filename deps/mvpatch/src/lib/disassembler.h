// Declares the Disassembler interface and the recognition of executables among the known disassemblers.
#pragma once

#include "disassembledprogram.h"
#include "executabletype.h"
#include "patchstatus.h"
#include "streams.h"

#include <boost/noncopyable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace mvpatch {

// Turns one kind of executable into a DisassembledProgram. Every read of the executable's bytes goes
// through input(), a bounds-checked view of them.
class Disassembler : private boost::noncopyable
{
public:
    Disassembler(const uint8_t *start, size_t length);
    virtual ~Disassembler();

    virtual ExecutableType kind() const = 0;
    // Checks the header; on success length() is the extent the header describes (never more than given).
    virtual bool ParseHeader() = 0;
    // Needs a passed header check.
    virtual bool Disassemble(DisassembledProgram *program) = 0;

    size_t length() const { return length_; }
    // Why the last check failed, for diagnosis; empty once a check passed.
    const char *failure_reason() const { return failureReason_; }

protected:
    bool Good();
    bool Bad(const char *reason);
    const ReadStream &input() const { return input_; }
    // Emits bytes [from, to) of the input as literal runs; false when the range passes its end.
    bool EmitInputBytes(uint64_t from, uint64_t to, DisassembledProgram *program) const;
    const uint8_t *start() const { return input_.Start(); }
    void set_length(size_t length) { length_ = length; }

private:
    ReadStream input_;
    size_t length_;
    const char *failureReason_ = "uninitialized";
};

// Reads an unsigned little-endian field of width bytes (at most 8) at offset of view's region; false
// when it passes the end.
bool ReadLittleEndian(const ReadStream &view, uint64_t offset, size_t width, uint64_t *out);

// Where the 32-bit displacement of an x86 branch or call (E8, E9, 0F 80 to 0F 8F but 8A and 8B) starting at
// bytes[p] lies, with x64 also FF 15, FF 25 and 48/49 8B or 8D with a RIP-relative operand (those set
// *rip_relative); end when no such instruction starts there.
uint64_t FindX86Displacement(const uint8_t *bytes, uint64_t p, uint64_t end, bool x64, bool *rip_relative);

// The first position from p on (or end) whose byte can open an instruction FindX86Displacement
// takes; scans skip the rest, most of the code, without a call per byte.
inline uint64_t SkipToX86Candidate(const uint8_t *bytes, uint64_t p, uint64_t end, bool x64)
{
    struct Openers {
        bool x86[256] = {}, x64[256] = {};
        constexpr Openers()
        {
            for (uint8_t b : {0xE8, 0xE9, 0x0F})
                x86[b] = x64[b] = true;
            for (uint8_t b : {0xFF, 0x48, 0x49})
                x64[b] = true;
        }
    };
    static constexpr Openers kOpeners;
    const bool *opens = x64 ? kOpeners.x64 : kOpeners.x86;
    while (p < end && !opens[bytes[p]])
        ++p;
    return p;
}

// Tries the disassemblers in their fixed order and reports the first kind whose header check passes,
// with the length it settled on; 24 when none accepts the bytes.
PatchStatus DetectExecutableType(const uint8_t *data, size_t length, ExecutableType *kind, size_t *detected_length);

// Recognises the bytes and disassembles them: 1, 24 when unrecognised, 25 when disassembly fails.
PatchStatus ParseDetectedExecutable(const uint8_t *data, size_t length, std::unique_ptr<DisassembledProgram> *program);

} // namespace mvpatch
