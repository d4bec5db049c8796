// Declares the Disassembler interface and the recognition of executables among the known disassemblers.
#pragma once

#include "disassembledprogram.h"
#include "executabletype.h"
#include "lzmaio.h"
#include "patchstatus.h"
#include "streams.h"

#include <boost/noncopyable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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
    // Hears when the disassembly is done scanning the input and only passes over it from then on,
    // so that a mapped input may let go of its pages (they are read back when touched again).
    void set_input_release(const Lzma2InputRelease &release) { release_ = release; }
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
    void ReleaseInput() const
    {
        if (release_)
            release_(input_.Start(), input_.Length());
    }

private:
    ReadStream input_;
    size_t length_;
    const char *failureReason_ = "uninitialized";
    Lzma2InputRelease release_;
};

// Reads an unsigned little-endian field of width bytes (at most 8) at offset of view's region; false
// when it passes the end.
bool ReadLittleEndian(const ReadStream &view, uint64_t offset, size_t width, uint64_t *out);

// Where the 32-bit displacement of an x86 branch or call (E8, E9, 0F 80 to 0F 8F but 8A and 8B) starting at
// bytes[p] lies, with x64 also FF 15, FF 25 and 48/49 8B or 8D with a RIP-relative operand (those set
// *rip_relative); end when no such instruction starts there.
inline uint64_t FindX86Displacement(const uint8_t *bytes, uint64_t p, uint64_t end, bool x64, bool *rip_relative)
{
    *rip_relative = false;
    const uint8_t b0 = bytes[p];
    const uint8_t b1 = p + 1 < end ? bytes[p + 1] : 0;
    if (end - p >= 5 && (b0 == 0xE8 || b0 == 0xE9))
        return p + 1;
    if (end - p >= 6 && b0 == 0x0F && b1 >= 0x80 && b1 <= 0x8F && b1 != 0x8A && b1 != 0x8B)
        return p + 2;
    if (!x64)
        return end;
    *rip_relative = true;
    if (end - p >= 6 && b0 == 0xFF && (b1 == 0x15 || b1 == 0x25))
        return p + 2;
    if (end - p >= 7 && (b0 == 0x48 || b0 == 0x49) && (b1 == 0x8B || b1 == 0x8D) && (bytes[p + 2] & 0xC7) == 0x05)
        return p + 3;
    *rip_relative = false;
    return end;
}

// The first position from p on (or end) whose byte can open an instruction FindX86Displacement
// takes; scans skip the rest, most of the code, without a call per byte.
inline uint64_t SkipToX86Candidate(const uint8_t *bytes, uint64_t p, uint64_t end, bool x64)
{
#ifdef __SSE2__
    // Sixteen bytes per step: E8/E9 and 48/49 differ only in their lowest bit.
    const __m128i lowBitOff = _mm_set1_epi8(static_cast<char>(0xFE));
    const __m128i call = _mm_set1_epi8(static_cast<char>(0xE8));
    const __m128i twoByte = _mm_set1_epi8(0x0F);
    const __m128i group5 = _mm_set1_epi8(static_cast<char>(x64 ? 0xFF : 0xE8));
    const __m128i rex = _mm_set1_epi8(static_cast<char>(x64 ? 0x48 : 0xE8));
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + p));
        const __m128i paired = _mm_and_si128(v, lowBitOff);
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(paired, call), _mm_cmpeq_epi8(v, twoByte)),
                                          _mm_or_si128(_mm_cmpeq_epi8(v, group5), _mm_cmpeq_epi8(paired, rex)));
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0)
            return p + static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask)));
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        const uint8_t b = bytes[p];
        if ((b & 0xFE) == 0xE8 || b == 0x0F || (x64 && (b == 0xFF || (b & 0xFE) == 0x48)))
            return p;
    }
    return end;
}

// Tries the disassemblers in their fixed order and reports the first kind whose header check passes,
// with the length it settled on; 24 when none accepts the bytes.
PatchStatus DetectExecutableType(const uint8_t *data, size_t length, ExecutableType *kind, size_t *detected_length);

// Recognises the bytes and disassembles them: 1, 24 when unrecognised, 25 when disassembly fails.
// release, when given, goes to the disassembler (set_input_release).
PatchStatus ParseDetectedExecutable(const uint8_t *data, size_t length, std::unique_ptr<DisassembledProgram> *program,
                                    const Lzma2InputRelease &release = {});

} // namespace mvpatch
