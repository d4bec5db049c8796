// Declares EncodedProgram, the serialisable form of a disassembled program, and its encode, write, read and assemble.
#pragma once

#include "disassembledprogram.h"
#include "nothrowarray.h"
#include "lzmaio.h"
#include "patchstatus.h"
#include "streams.h"

#include <boost/noncopyable.hpp>
#include <cstdint>

namespace mvpatch {

// Encoded opcodes. Values 0x1000 to 0x5FFF are compressed ARM branches.
enum EncodedOp : uint32_t {
    EncOrigin = 0,
    EncCopy = 1,
    EncCopy1 = 2,
    EncRel32 = 3,
    EncAbs32 = 4,
    EncPeRelocs = 5,
    EncElfRelocs = 6,
    EncElfArmRelocs = 7,
    EncPe64Relocs = 8,
};

using U32Array = NoThrowArray<uint32_t, 64>;

class EncodedProgram : private boost::noncopyable
{
public:
    uint64_t image_base = 0;
    U32Array abs32_rvas;
    U32Array rel32_rvas;
    U32Array ops;
    U32Array origins;
    U32Array copy_counts;
    WriteStream copy_bytes;
    U32Array abs32_ix;
    U32Array rel32_ix;

    void Clear();
};

// Fills encoded, which must be fresh, from program: status 1, or 2 when memory runs out.
PatchStatus Encode(const DisassembledProgram &program, EncodedProgram *encoded);
// Serialises into the first nine streams of set (whose count must be 10): status 1 or 20.
PatchStatus WriteEncodedProgram(const EncodedProgram &encoded, WriteStreamSet *set);
// Reads what WriteEncodedProgram wrote, consuming streams 0 to 8 exactly: status 1, or 23 with encoded cleared.
PatchStatus ReadEncodedProgram(ReadStreamSet *set, EncodedProgram *encoded);
// Appends the executable's bytes to target: status 1, or 26 when the program is inconsistent.
PatchStatus Assemble(const EncodedProgram &encoded, WriteStream *target);

// The two halves of an executable element's life in a patch or container, for callers that only
// see bytes and stream sets. EncodeElement recognises and disassembles bytes [data, data + length)
// and writes the encoded program into program_set (count 10): 1, or 24, 25, 28, 2, 20 from the
// step that failed; release, when given, hears of input that is read and passed, for a mapped
// input to let go of its pages. AssembleElement reads an encoded program from program_set and appends its
// bytes to target: 1, 23 or 26.
PatchStatus EncodeElement(const uint8_t *data, size_t length, WriteStreamSet *program_set,
                          const Lzma2InputRelease &release = {});
PatchStatus AssembleElement(ReadStreamSet *program_set, WriteStream *target);

} // namespace mvpatch
